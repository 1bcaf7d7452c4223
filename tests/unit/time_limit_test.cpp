// Which time limit a child has passed, from its board: the step it is in
// may take the limit, the time outside its steps (our own code) a few times
// that, and the time the child spent in steps that returned never counts
// against it.
#include <gtest/gtest.h>

#include <cstdint>

#include "crash_guard.h"
#include "parallel.h"

namespace vetter {
namespace {

constexpr uint64_t S = 1'000'000'000U;
constexpr uint64_t MS = 1'000'000U;

struct Case {
    const char* what;
    bool inside;
    uint64_t began;      // when the current step began, from the child's start
    uint64_t in_steps;   // spent in the steps that returned
    uint64_t now;        // from the child's start
    unsigned timeout_s;  // --timeout
    TimeVerdict verdict;
    uint64_t left;  // until the nearer limit, when in time
};

constexpr Case CASES[] = {
    {"a fresh child", false, 0, 0, 0, 1, TimeVerdict::IN_TIME, 10 * S},
    {"a step within the limit", true, 100 * MS, 0, 900 * MS, 1, TimeVerdict::IN_TIME, 200 * MS},
    {"a step past the limit", true, 100 * MS, 0, 1100 * MS + 1, 1, TimeVerdict::STEP_TOO_LONG, 0},
    // Thousands of short steps add up to far more than the limit.
    {"many short steps", false, 0, 40 * S, 41 * S, 1, TimeVerdict::IN_TIME, 9 * S},
    {"a short step after many", true, 40 * S, 39 * S, 40 * S + 500 * MS, 1, TimeVerdict::IN_TIME, 500 * MS},
    {"our own code past the floor", false, 0, 0, 10 * S + 1, 1, TimeVerdict::CHECK_TOO_LONG, 0},
    {"our own code within three limits", false, 0, 0, 170 * S, 60, TimeVerdict::IN_TIME, 10 * S},
    {"our own code past three limits", false, 0, 0, 180 * S + 1, 60, TimeVerdict::CHECK_TOO_LONG, 0},
    // Inside a step, the time outside is what the step does not explain.
    {"a long step after long work of ours", true, 9 * S, 0, 9 * S + 900 * MS, 1, TimeVerdict::IN_TIME, 100 * MS},
    {"a clock read before the child's", true, 2 * S, 0, 1 * S, 1, TimeVerdict::IN_TIME, 1 * S},
};

TEST(TimeLimits, BlameTheStepOrTheWholeCheck) {
    constexpr uint64_t START = 1000 * S;  // the monotonic clock seldom starts at 0
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        StepBoard board{};
        board.inside = c.inside ? 1 : 0;
        board.began_ns = START + c.began;
        board.inside_ns = c.in_steps;
        const TimeJudgement judged = judge_time(board, START, START + c.now, c.timeout_s);
        EXPECT_EQ(judged.verdict, c.verdict);
        if (c.verdict == TimeVerdict::IN_TIME) {
            EXPECT_EQ(judged.left_ns, c.left);
        }
    }
}

}  // namespace
}  // namespace vetter
