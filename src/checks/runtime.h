// The runtime table (--run): the plugin run over audio, watched for what
// hurts in a host: bad output, writes outside its buffers, calls that block
// in real time, state that does not come back, output that does not follow
// from the input alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "run_observer.h"

namespace vetter {

// The first sign of a fault: what it was, and where in the runs.
struct RunSighting {
    std::string text;
    RunPlace place;
};
using Sighting = std::optional<RunSighting>;

// What the runs showed, kept while the host runs the plugin: each sighting is
// the first sign of its fault. The runtime checks judge it afterwards.
class RunObservations final : public RunObserver {
public:
    std::vector<double> refused_rates;
    uint32_t refused_seed = 0;  // the seed in force at the first refusal
    Sighting unwritten;
    Sighting non_finite;
    Sighting denormal;
    Sighting outside;
    Sighting control_overrun;  // a control port written past its value
    Sighting input_modified;
    uint64_t rt_calls = 0;
    const char* rt_first = nullptr;
    std::string rt_from;   // the plugin's function that made the first call
    RunPlace rt_place;     // the block of the first call
    std::string rt_block;  // that block, as the details of other findings name one
    std::optional<StateRoundTrip> state;
    Sighting not_deterministic;  // the replays
    Sighting not_reset;
    Sighting threads_differ;

    void instantiation_failed(double rate, uint32_t seed) override;
    void block(const RunBlock& block) override;
    void state_round_trip(const StateRoundTrip& trip) override { state = trip; }
    void replays(const RunReplays& seen) override;

private:
    void look_at_output(const RunBlock& block, const RunPortView& port);
    void look_at_input(const RunBlock& block, const RunPortView& port);
    void look_at_guards(const RunBlock& block, const RunPortView& port);
};

}  // namespace vetter
