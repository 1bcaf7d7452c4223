// How --run plays a plugin: the sample rates, the block lengths, the seed of
// everything random it feeds the plugin, how many seeds in turn, and the one
// phase to play when the command line narrows the run to it. The command line
// fills it (--run-rates, --run-blocks, --seed, --repeat, --run-phase); the
// host's runner reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vetter {

inline constexpr std::array<double, 3> DEFAULT_RUN_RATES = {44100.0, 48000.0, 96000.0};
// Every length a plugin allows among these.
inline constexpr std::array<uint32_t, 4> DEFAULT_RUN_LENGTHS = {1, 17, 64, 256};
inline constexpr uint32_t MAX_RUN_LENGTH = 256;  // the host's longest block
inline constexpr uint32_t DEFAULT_SEED = 0;
inline constexpr uint32_t MAX_RUN_RATE = 1536000;
inline constexpr uint32_t MAX_REPEAT = 1000;

// A part of the run of one instance, named so that a run can be narrowed to
// it. Each rate plays them in this order, each in every block length it
// concerns.
struct RunPhase {
    const char* name;
    const char* what;  // for --help and the manual
};

inline constexpr const char* PHASE_NOISE = "noise";
inline constexpr const char* PHASE_SILENCE = "silence";
inline constexpr const char* PHASE_IN_PLACE = "in-place";
inline constexpr const char* PHASE_TAIL = "tail";
inline constexpr const char* PHASE_NOTES = "notes";
inline constexpr const char* PHASE_EXTREMES = "extremes";
inline constexpr const char* PHASE_AUTOMATION = "automation";
inline constexpr const char* PHASE_STATE = "state";
inline constexpr const char* PHASE_REPLAYS = "replays";

inline constexpr std::array<RunPhase, 9> RUN_PHASES = {{
    {PHASE_NOISE, "noise on every input, in each block length"},
    {PHASE_SILENCE, "silence after noise, in each block length"},
    {PHASE_IN_PLACE, "noise, each output sharing an input's buffer"},
    {PHASE_TAIL, "0.25 s of silence after noise, longest blocks"},
    {PHASE_NOTES, "notes, transport and patch:Set, then 0.25 s"},
    {PHASE_EXTREMES, "controls at their minimum and maximum"},
    {PHASE_AUTOMATION, "random control values, new in every block"},
    {PHASE_STATE, "the state saved, restored and saved again"},
    {PHASE_REPLAYS, "noise again: second instance, two threads"},
}};

// The phase of this name, or null.
constexpr const RunPhase* find_run_phase(std::string_view name) {
    for (const RunPhase& phase : RUN_PHASES) {
        if (name == phase.name) return &phase;
    }
    return nullptr;
}

struct RunPlan {
    std::vector<double> rates{DEFAULT_RUN_RATES.begin(), DEFAULT_RUN_RATES.end()};
    // What each plugin is offered, less the lengths it rules out.
    std::vector<uint32_t> lengths{DEFAULT_RUN_LENGTHS.begin(), DEFAULT_RUN_LENGTHS.end()};
    uint32_t seed = DEFAULT_SEED;
    uint32_t repeat = 1;              // seeds in turn: seed, seed + 1, ...
    const RunPhase* phase = nullptr;  // null: every phase

    bool plays(std::string_view name) const { return phase == nullptr || name == phase->name; }
};

}  // namespace vetter
