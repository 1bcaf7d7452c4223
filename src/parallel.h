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

// Runs in the child: checks the URI, handing its results over through the
// stream; returns whether it passed.
using CheckInChild = std::function<bool(const char* uri, std::FILE* records)>;

// Receives what a child handed over and its standard output, both rewound
// (null when there is none).
using TakeOutput = std::function<void(const char* uri, std::FILE* records, std::FILE* out, const ChildEnd& end)>;

// Checks every URI in a child, at most `jobs` at a time, and hands what each
// child handed over to take_output and prints its standard error, whole and in
// argument order. A child that runs longer than timeout_s seconds is
// killed. Returns the number of URIs that failed: those whose check returned
// false, that timed out or whose child died from a signal.
int check_in_children(std::span<char* const> uris, unsigned jobs, unsigned timeout_s, const CheckInChild& check,
                      const TakeOutput& take_output);

}  // namespace vetter
