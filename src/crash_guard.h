// Steps: every call into plugin or UI code (and the lilv work that reads a
// plugin's own data, which hostile metadata can crash too) is a step, marked
// before it is entered with plain stores in memory that the parent process
// can read after the child has died. Nothing jumps out of a crash: the
// process that crashed is never trusted again. The parent checks the URI
// again in a fresh child told which steps crashed; there a marked step that
// crashed before is skipped, and the host goes on as after a crash.
//
// The host is the only user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vetter {

inline constexpr std::size_t STEP_TEXT = 480;

// Shared between a child and its parent: written by the child only.
struct StepBoard {
    volatile uint32_t entered;    // steps entered so far, the current one included
    volatile uint32_t inside;     // 1 while the current step runs
    volatile uint32_t exited;     // plugin code called exit() inside the step
    volatile uint32_t finished;   // the check ran to its end and its record is written
    volatile uint32_t breach;     // 1 + the fence's code when plugin code reached for vetter's processes
    volatile int32_t lost;        // the errno of a failed write of the record
    volatile uint64_t began_ns;   // when the current step began (CLOCK_MONOTONIC)
    volatile uint64_t inside_ns;  // the time spent in the steps that returned
    char subject[STEP_TEXT];      // "Plugin <uri>" or "UI <uri>"
    char step[STEP_TEXT];         // "instantiation", "extension_data(<uri>)", ...
};

// A step that ended the process before: its number among the steps of the
// URI's check, and how it ended ("crashed with SIGSEGV").
struct SkippedStep {
    uint32_t number = 0;
    // A fixed buffer: the parent notes a skip between forks, where an
    // allocation would change the heap the next children inherit.
    char how[64] = {};
};

// CLOCK_MONOTONIC in nanoseconds, the clock of began_ns.
uint64_t monotonic_ns();

// Where this process marks its steps, and the steps it skips. In a process
// that runs every URI itself (--in-process) the board is its own and nothing
// is skipped.
void steps_begin(StepBoard* board, std::vector<SkippedStep> skips);

// Catches the crash signals from now on: the handler names the subject and
// the step on standard error, then lets the signal end the process. Plugin
// code that calls exit() ends the process with a failure status.
void install_crash_handler(bool in_process);

// Whether the crash signals are still caught by the handler installed above.
bool crash_handlers_intact();

// Runs fn as the next step, or skips it when it ended the process before:
// returns null when it ran, else how it ended.
const char* run_step_call(const char* subject, const char* step, void (*fn)(void*), void* arg);

template <class F>
const char* run_step(const char* subject, const char* step, F& fn) {
    return run_step_call(
        subject, step, [](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

// Ends the process with the status: standard output flushed, then exit(),
// whose library destructors are a step of their own.
[[noreturn]] void exit_after_steps(int status);

}  // namespace vetter
