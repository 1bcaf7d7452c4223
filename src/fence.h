// What plugin code in a child may not do to the processes of the run: signal
// them, trace them, reach into their memory or take a handle on them. The
// process that prints the report, the thread that reads the children's
// records and a library's server are out of reach of everything their
// children run, and of whatever those fork.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vetter {

// The processes (and threads) a child is fenced off from, and the process
// groups it may not signal as a whole. Fixed room: a child fills it between
// fork and the check without allocating.
struct Fenced {
    static constexpr std::size_t ROOM = 4;
    pid_t ids[ROOM] = {};
    std::size_t n_ids = 0;
    pid_t groups[ROOM] = {};
    std::size_t n_groups = 0;

    void add_id(pid_t id) {
        if (n_ids < ROOM) ids[n_ids++] = id;
    }
    void add_group(pid_t group) {
        if (n_groups < ROOM) groups[n_groups++] = group;
    }
};

// Installs the fence in this process, for it and everything it forks from
// now on: a system call that reaches for a fenced process raises SIGSYS in
// the caller, with the code of what it tried as the signal's si_errno. False
// where the kernel refuses filters (the child then goes on unfenced).
bool fence_off(const Fenced& fenced);

// How the report words a call the fence stopped: "sent a signal to vetter".
const char* fence_breach_text(uint32_t code);

}  // namespace vetter
