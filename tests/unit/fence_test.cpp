// The fence, in a child of the test: with every slot of Fenced taken it
// still installs, a signal to a fenced process or group (or to every
// process) ends the caller with SIGSYS, and what does not reach a fenced
// process goes through: a probe with signal 0, a signal to another process,
// a trace of itself.
#include "fence.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

namespace vetter {
namespace {

// Runs `call` in a fenced child; returns how the child ended (its wait
// status), the child's exit status being `call`'s errno (0 when it passed).
int fenced_status(const std::function<int()>& call) {
    const pid_t child = fork();
    if (child == 0) {
        // Ids no process has (beyond pid_max), the test's own process among them.
        Fenced fenced;
        fenced.add_id(getppid());
        fenced.add_id(4'000'001);
        fenced.add_id(4'000'002);
        fenced.add_id(4'000'003);
        fenced.add_group(getppid());
        fenced.add_group(4'000'004);
        fenced.add_group(4'000'005);
        fenced.add_group(4'000'006);
        std::signal(SIGSYS, SIG_DFL);
        if (!fence_off(fenced)) _exit(100);
        _exit(call());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

int errno_of(long result) { return result == 0 ? 0 : errno; }

bool ended_by_fence(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS; }

TEST(Fence, StopsWhatReachesFencedProcesses) {
    const pid_t self = getpid();
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case stopped[] = {
        // Signals to the test's own process are ones it would survive, should
        // the fence let them through.
        {"SIGCONT to the parent", [self] { return errno_of(kill(self, SIGCONT)); }},
        {"SIGSTOP to a fenced id", [] { return errno_of(kill(4'000'003, SIGSTOP)); }},
        {"SIGKILL to a fenced group", [] { return errno_of(kill(-4'000'005, SIGKILL)); }},
        {"SIGCONT to every process", [] { return errno_of(kill(-1, SIGCONT)); }},
        {"tgkill of the parent", [self] { return errno_of(syscall(SYS_tgkill, self, self, SIGCONT)); }},
        {"tkill of a fenced id", [] { return errno_of(syscall(SYS_tkill, 4'000'002, SIGTERM)); }},
        {"ptrace of the parent", [self] { return errno_of(ptrace(PTRACE_SEIZE, self, nullptr, nullptr)); }},
        {"pidfd_open of the parent", [self] { return errno_of(syscall(SYS_pidfd_open, self, 0)); }},
    };
    for (const Case& c : stopped) {
        SCOPED_TRACE(c.what);
        const int status = fenced_status(c.call);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << "the fence was not installed";
        EXPECT_TRUE(ended_by_fence(status)) << "wait status " << status;
    }
}

TEST(Fence, LetsTheRestThrough) {
    const pid_t self = getpid();
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected_errno;
    };
    const Case passed[] = {
        {"a probe of the parent", [self] { return errno_of(kill(self, 0)); }, 0},
        {"a signal to a process no one fenced", [] { return errno_of(kill(4'000'100, SIGTERM)); }, ESRCH},
        {"a signal the child sends itself", [] { return errno_of(kill(getpid(), SIGCHLD)); }, 0},
        {"asking to be traced", [] { return errno_of(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM},
    };
    for (const Case& c : passed) {
        SCOPED_TRACE(c.what);
        const int status = fenced_status(c.call);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.expected_errno);
    }
}

}  // namespace
}  // namespace vetter
