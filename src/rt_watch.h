// Watching the thread that runs a plugin for calls that may block in real
// time: memory allocation and release, and waiting for a lock. The same
// module fills fresh allocations with a pattern, so that code reading memory
// it never wrote reads the same in every run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vetter {

inline constexpr uint32_t RT_FRAMES = 24;

// What the watched thread called since counting began.
struct RtTally {
    uint64_t calls = 0;
    const char* first = nullptr;  // the function of the first call, when there was one
    // The return addresses at the first call, innermost first (the watch's
    // own function among them).
    std::array<void*, RT_FRAMES> frames{};
    uint32_t depth = 0;
};

// The functions of the module that interposes the allocator and the locks.
// Only the vetter binary links that module; it installs itself before main.
// Each function acts on the calling thread only.
struct RtWatch {
    void (*begin)();   // counting starts
    RtTally (*end)();  // counting stops; what was counted since begin
    bool (*pause)();   // host code inside run() that is not the plugin's: not counted; returns whether it was counting
    void (*resume)();  // counting goes on after pause returned true
    // For every thread: from now on every fresh allocation that does not come
    // zeroed is filled with the byte (a negative one: left as the allocator
    // gives it). Returns the byte before. Blocks of RT_FILL_MMAP bytes and
    // more are mapped fresh, zeroed, while the filling is on.
    int (*fill)(int byte);
};

inline constexpr std::size_t RT_FILL_MMAP = std::size_t{128} << 10;  // glibc's first threshold

// Null in binaries without the module, where nothing is counted.
extern const RtWatch* rt_watch;

}  // namespace vetter
