// Checking plugin URIs in child processes forked from the loaded world, so a
// plugin that crashes, hangs or corrupts memory costs only its own child.
// A child that ends inside a marked step is replaced by a fresh one told to
// skip that step, until the URI's record is complete.
//
// URIs of one group (the plugins of one library) are checked in children
// forked from a child that readied the group once (loaded the library), so
// that the work of readying it is not repeated in every child. Where that
// child cannot ready it, or ends, its URIs are checked in children forked
// from this process, as every other URI.
#pragma once

#include <cstdint>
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
    // The signal that stopped the run before the URI's check ended (it was
    // not checked), -1 when a limit of the machine ended the run, or 0.
    int stopped_by;
    unsigned limit_s = 0;  // timed out: the limit it ran past, of one call or of the whole check
    // The last call into plugin code the child made, and whether it was
    // still in it: where a child that died outside any replay ended.
    const char* last_step = nullptr;
    bool in_last_step = false;
};

// Runs in the child: checks the URI, marking its steps on the board and
// skipping those that ended earlier children, and hands its results over
// through the stream.
using CheckInChild =
    std::function<void(const char* uri, std::FILE* records, StepBoard* board, std::vector<SkippedStep> skips)>;

// Runs in the child that serves a group: readies the group, whose children
// are forked from there. False when it cannot be readied as a fresh child
// would see it.
using ReadyGroup = std::function<bool(std::size_t group)>;

// Receives what the last child handed over and its standard output, both
// rewound (null when there is none); returns whether the URI passed, which
// only a complete record can say.
using TakeOutput = std::function<bool(const char* uri, std::FILE* records, std::FILE* out, const ChildEnd& end)>;

// Checks every URI in children, at most `jobs` at a time, and hands what
// each URI's last child handed over to take_output and prints its standard
// error, whole and in argument order. A child that runs longer than timeout_s
// seconds is stopped. groups gives each URI's group, or -1 for none (groups
// are numbered from 0). Returns the number of URIs that failed.
int check_in_children(std::span<char* const> uris, std::span<const int> groups, unsigned jobs, unsigned timeout_s,
                      const ReadyGroup& ready, const CheckInChild& check, const TakeOutput& take_output);

// Whether a child is within its time: the step it is in (as its board
// says) may take timeout_s seconds, and the time outside its steps a few
// times that; left_ns is how long until the nearer of the two runs out.
enum class TimeVerdict { IN_TIME, STEP_TOO_LONG, CHECK_TOO_LONG };
struct TimeJudgement {
    TimeVerdict verdict;
    uint64_t left_ns;
};
TimeJudgement judge_time(const StepBoard& board, uint64_t started_ns, uint64_t now_ns, unsigned timeout_s);

// The signal (SIGINT, SIGTERM or SIGHUP) that stopped check_in_children
// early, or 0. Every child was killed; every URI was still handed to
// take_output in order: those done with what their children handed over, the
// others as not checked.
int children_stopped_by();

// Kills and reaps every process still below this one: whatever a plugin
// started and left behind, even in a session of its own, became this
// process's while check_in_children ran.
void end_leftover_processes();

}  // namespace vetter
