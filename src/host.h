// The minimal host in which each plugin is instantiated, and the one layer
// through which vetter calls into plugin and UI code.
#pragma once

#include "vetter.h"

#include <lv2/ui/ui.h>

#include <cstdint>
#include <span>
#include <vector>

#include "rt_watch.h"

namespace vetter {

// Builds the host feature records and option values, once per run.
void host_init(RunState& st);

// Features and options from the plugin's requirements, the plugin header,
// instantiation at 48000 Hz, the four interfaces and the default state.
void host_prepare(RunState& st);

// Frees the instance and clears it, its descriptor and its interfaces.
void host_release(RunState& st);

// The instance's extension_data for a URI; null without an instance or
// without the function.
const void* host_extension_data(RunState& st, const char* uri);

// UI shared objects. Every call runs under the crash recovery point; after a
// crash of the UI under test (st.ui_crashed) its code is not called again and
// its library is never closed.
struct UiLibrary {
    void* handle = nullptr;
};
// dlopen with RTLD_NOW after clearing dlerror; on failure *error gets the
// loader's text (nothing when the library crashed while it was opened).
bool host_ui_open(RunState& st, UiLibrary& lib, const char* path, std::string* error);
// The lv2ui_descriptor entry point, or null.
LV2UI_DescriptorFunction host_ui_entry(const UiLibrary& lib);
const LV2UI_Descriptor* host_ui_descriptor(RunState& st, LV2UI_DescriptorFunction entry, uint32_t index);
const void* host_ui_extension_data(RunState& st, const LV2UI_Descriptor* desc, const char* uri);
void host_ui_close(RunState& st, UiLibrary& lib);

// Frees the world and the rest of the run's state after the last report;
// standard output is flushed first. Returns false when a plugin's damage made
// it crash.
bool host_guarded_teardown(void (*teardown)(void*), void* arg);

// ---- Running the plugin (--run)

// Two NaNs with payloads of their own: what output samples hold until the
// plugin writes them, and what the guard samples around every buffer hold.
inline constexpr uint32_t RUN_UNWRITTEN_BITS = 0x7fc0dea1;
inline constexpr uint32_t RUN_GUARD_BITS = 0x7fc0b10c;

enum class RunPortKind { AUDIO, CV, CONTROL, ATOM, OTHER };
enum class RunSignal { SILENCE, NOISE };

// One port's buffer as a run() call left it.
struct RunPortView {
    const char* symbol;
    RunPortKind kind;
    bool output;
    bool in_place;                      // an audio port sharing its buffer with one of the other direction
    std::span<const float> block;       // audio, CV: the block's samples; control: the value; else the buffer
    std::span<const float> sent;        // inputs: what the block held before run()
    std::span<const float> guard_before;
    std::span<const float> guard_after; // includes the buffer's samples past the block
};

struct RunBlock {
    double rate;
    uint32_t length;
    RunSignal signal;
    bool in_place;
    RtTally rt;  // what run() called on its thread
    std::span<const RunPortView> ports;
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
    std::vector<StateProperty> first;
    std::vector<StateProperty> second;
};

class RunObserver {
public:
    virtual void instantiation_failed(double rate) = 0;
    virtual void block(const RunBlock& block) = 0;
    virtual void state_round_trip(const StateRoundTrip& trip) = 0;

protected:
    ~RunObserver() = default;
};

// Runs fresh instances of the plugin (made like the one under test, with the
// sample rate of each run) over silence and noise at every block length it
// accepts, shows every run() call to the observer, and takes the state of an
// instance that ran through a save and restore. Stops at a crash. Returns
// the cost of run() in nanoseconds per sample, or a negative number when it
// was not measured.
double host_run_plugin(RunState& st, RunObserver& observer);

}  // namespace vetter
