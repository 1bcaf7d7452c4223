// Checking plugin URIs in child processes forked from the loaded world, so a
// plugin that hangs or corrupts memory costs only its own report.
#pragma once

#include <cstdio>
#include <functional>
#include <span>

namespace vetter {

// How the child that checked one URI ended.
struct ChildEnd {
    bool started;    // a child ran
    bool timed_out;  // it was stopped after the time limit
    int signal;      // the signal that ended it, or 0
    bool failed;     // the URI counts as failed
};

// Receives a child's standard output, rewound (null when there is none).
using TakeOutput = std::function<void(const char* uri, std::FILE* out, const ChildEnd& end)>;

// Checks every URI in a child, at most `jobs` at a time, and hands each
// child's standard output to take_output and prints its standard error, whole
// and in argument order. A child that runs longer than timeout_s seconds is
// killed. Returns the number of URIs that failed: those whose check returned
// false, that timed out or whose child died from a signal.
int check_in_children(std::span<char* const> uris, unsigned jobs, unsigned timeout_s,
                      const std::function<bool(const char*)>& check, const TakeOutput& take_output);

}  // namespace vetter
