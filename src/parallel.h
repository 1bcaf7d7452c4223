// Checking plugin URIs in child processes forked from the loaded world, so a
// plugin that crashes, hangs or corrupts memory costs only its own child.
// A child that ends inside a marked step is replaced by a fresh one told to
// skip that step, until the URI's record is complete.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "crash_guard.h"

namespace vetter {

// How the last child that checked one URI ended.
struct ChildEnd {
    bool started;    // a child ran
    bool timed_out;  // it was stopped after the time limit
    int signal;      // the signal that ended it, or 0
};

// Runs in the child: checks the URI, marking its steps on the board and
// skipping those that ended earlier children, and hands its results over
// through the stream.
using CheckInChild =
    std::function<void(const char* uri, std::FILE* records, StepBoard* board, std::vector<SkippedStep> skips)>;

// Receives what the last child handed over and its standard output, both
// rewound (null when there is none); returns whether the URI passed, which
// only a complete record can say.
using TakeOutput = std::function<bool(const char* uri, std::FILE* records, std::FILE* out, const ChildEnd& end)>;

// Checks every URI in children, at most `jobs` at a time, and hands what
// each URI's last child handed over to take_output and prints its standard
// error, whole and in argument order. A child that runs longer than timeout_s
// seconds is stopped. Returns the number of URIs that failed.
int check_in_children(std::span<char* const> uris, unsigned jobs, unsigned timeout_s, const CheckInChild& check,
                      const TakeOutput& take_output);

// The signal (SIGINT, SIGTERM or SIGHUP) that stopped check_in_children
// early, or 0. Every child was killed; the reports done by then were taken.
int children_stopped_by();

}  // namespace vetter
