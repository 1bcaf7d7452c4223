// What running a plugin shows (--run): every run() call's buffers as the call
// left them, the rates the plugin refused, a state round trip, and the
// outputs of the same input played again. The host
// runs the plugin and shows each to an observer; the runtime checks observe.
#pragma once

#include <lv2/state/state.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rt_watch.h"

namespace vetter {

// Two NaNs with payloads of their own: what output samples hold until the
// plugin writes them, and what the guard samples around every buffer hold.
inline constexpr uint32_t RUN_UNWRITTEN_BITS = 0x7fc0dea1;
inline constexpr uint32_t RUN_GUARD_BITS = 0x7fc0b10c;

// What the floats after a control port's value hold until the plugin writes
// them (its buffer has room for the longest block, which plugins that take
// the port for an audio buffer write): a NaN whose payload names the port,
// so that a value copied there from another port's buffer counts as written.
constexpr uint32_t run_spare_bits(uint32_t port) { return 0x7fc0a000U | (port & 0xfffU); }

enum class RunPortKind { AUDIO, CV, CONTROL, ATOM, OTHER };
enum class RunSignal { SILENCE, NOISE };

// One port's buffer as a run() call left it.
struct RunPortView {
    const char* symbol;
    RunPortKind kind;
    bool output;
    bool in_place;                 // an audio port sharing its buffer with one of the other direction
    std::span<const float> block;  // audio, CV: the block's samples; control: the value; else the buffer
    std::span<const float> sent;   // inputs: what the block held before run()
    std::span<const float> guard_before;
    std::span<const float> guard_after;  // includes the buffer's samples past the block
    uint32_t spare = 0;                  // control ports: the first floats of guard_after hold run_spare_bits
    uint32_t spare_bits = RUN_GUARD_BITS;
};

struct RunBlock {
    double rate;
    uint32_t length;
    RunSignal signal;
    bool in_place;
    const char* phase;  // the name of the phase played (run_plan.h)
    uint32_t seed;      // the seed in force
    RtTally rt;         // what run() called on its thread
    // The function its first call came from: the nearest frame in the
    // plugin's library ("run (amp.so)", "amp.so+0x1a2b"); given for the
    // first block of a run with calls, empty otherwise and when unknown.
    std::string_view rt_from;
    std::span<const RunPortView> ports;
    // In the phases that move controls and send events: the phase and the
    // values in force, as a finding names them ("extremes, gain at its
    // maximum 24"); else empty.
    std::string_view setting;
};

struct StateProperty {
    uint32_t key;
    uint32_t type;
    uint32_t flags;
    std::vector<unsigned char> value;
};

// State saved from an instance that ran, restored into a fresh one, saved
// again. A step that could not happen leaves its status at
// LV2_STATE_ERR_UNKNOWN and the steps after it undone.
struct StateRoundTrip {
    LV2_State_Status saved = LV2_STATE_ERR_UNKNOWN;
    LV2_State_Status restored = LV2_STATE_ERR_UNKNOWN;
    LV2_State_Status saved_again = LV2_STATE_ERR_UNKNOWN;
    bool fresh_instance = false;  // the second instance was made
    double rate = 0.0;
    uint32_t seed = 0;  // the seed in force
    std::vector<StateProperty> first;
    std::vector<StateProperty> second;
};

// One audio, CV or control output in the takes of the replays: the floats
// of each block it adds (the block's samples, or the control's value).
struct RunTakeOutput {
    const char* symbol;
    uint32_t floats;
};

// A pass of blocks kept: for every block in turn, every output of the
// replays' list with its floats.
using RunTake = std::vector<float>;

// The same input played again, in blocks of one length, to see whether the
// output follows from the input alone: through a fresh instance, through it
// again after deactivate() and activate(), through a second fresh instance,
// and through both at once on two threads, each fed a signal of its own
// (which the second instance also played alone before, after a deactivate()
// and activate()). A pass that a crash cut short leaves its take short or
// empty.
struct RunReplays {
    double rate = 0.0;
    uint32_t length = 0;
    uint32_t blocks = 0;
    uint32_t seed = 0;  // the seed in force
    RunSignal signal = RunSignal::NOISE;
    bool notes = false;  // notes were played too
    std::vector<RunTakeOutput> outputs;
    RunTake first;
    RunTake reactivated;
    RunTake second;
    RunTake second_alone;
    RunTake first_together;
    RunTake second_together;
};

class RunObserver {
public:
    virtual void instantiation_failed(double rate, uint32_t seed) = 0;
    virtual void block(const RunBlock& block) = 0;
    virtual void state_round_trip(const StateRoundTrip& trip) = 0;
    virtual void replays(const RunReplays& replays) = 0;

protected:
    ~RunObserver() = default;
};

}  // namespace vetter
