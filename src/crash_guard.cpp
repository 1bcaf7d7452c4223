#include "crash_guard.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vetter {
namespace {

StepBoard own_board{};
StepBoard* board = &own_board;
std::vector<SkippedStep> skipped;
bool in_process_run = false;
volatile sig_atomic_t exiting = 0;  // the process is leaving through exit_after_steps

// The si_code of a SIGSYS that a seccomp filter raised (SYS_SECCOMP, which
// only the kernel's headers name).
constexpr int SECCOMP_TRAPPED = 1;

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void copy_text(char* to, const char* from) {
    std::size_t n = 0;
    if (from != nullptr) {
        for (; n + 1 < STEP_TEXT && from[n] != '\0'; ++n) to[n] = from[n];
    }
    to[n] = '\0';
}

void write_text(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n > 0 && write(STDERR_FILENO, text, n) < 0) return;
}

// Plugin code that calls exit() ends the process with a status of its
// choosing, often 0; the run must not then read as a success.
extern "C" void exit_from_plugin() {
    if (board->inside == 0 || exiting != 0) return;
    board->exited = 1;
    if (in_process_run) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s called exit() in %s; its process ends here\n", board->subject, board->step);
        std::fflush(stderr);
    }
    _exit(255);
}

// Only async-signal-safe calls: the process is beyond repair.
extern "C" void crash_handler(int sig) {
    if (in_process_run && board->inside != 0) {
        write_text(board->subject);
        write_text(" crashed in ");
        write_text(board->step);
        write_text("\n");
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Plugin code that the fence stopped from reaching vetter's processes: the
// fence's code is left on the board for the parent to word, and the signal
// ends the process as a crash would.
extern "C" void breach_handler(int sig, siginfo_t* info, void*) {
    if (info->si_code == SECCOMP_TRAPPED) board->breach = 1 + static_cast<uint32_t>(info->si_errno);
    crash_handler(sig);
}

}  // namespace

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
}

void steps_begin(StepBoard* shared, std::vector<SkippedStep> skips) {
    board = shared != nullptr ? shared : &own_board;
    board->entered = 0;
    board->inside = 0;
    board->exited = 0;
    board->breach = 0;
    board->lost = 0;
    board->began_ns = 0;
    board->inside_ns = 0;
    skipped = std::move(skips);
}

void install_crash_handler(bool in_process) {
    in_process_run = in_process;
    for (const int sig : CRASH_SIGNALS) std::signal(sig, crash_handler);
    struct sigaction breach {};
    breach.sa_sigaction = breach_handler;
    breach.sa_flags = SA_SIGINFO;
    sigemptyset(&breach.sa_mask);
    sigaction(SIGSYS, &breach, nullptr);
    std::atexit(exit_from_plugin);
}

bool crash_handlers_intact() {
    for (const int sig : CRASH_SIGNALS) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != crash_handler) return false;
    }
    struct sigaction breach {};
    return sigaction(SIGSYS, nullptr, &breach) == 0 && breach.sa_sigaction == breach_handler;
}

const char* run_step_call(const char* subject, const char* step, void (*fn)(void*), void* arg) {
    copy_text(board->subject, subject);
    copy_text(board->step, step);
    const uint32_t number = board->entered + 1;
    board->entered = number;
    for (const SkippedStep& s : skipped) {
        if (s.number == number) return s.how;
    }
    // The parent reads the start before it trusts inside: stored in that order.
    const uint64_t began = monotonic_ns();
    __atomic_store_n(&board->began_ns, began, __ATOMIC_RELEASE);
    __atomic_store_n(&board->inside, 1U, __ATOMIC_RELEASE);
    fn(arg);
    __atomic_store_n(&board->inside_ns, board->inside_ns + (monotonic_ns() - began), __ATOMIC_RELEASE);
    __atomic_store_n(&board->inside, 0U, __ATOMIC_RELEASE);
    return nullptr;
}

void exit_after_steps(int status) {
    // exit() flushes standard output only after the library destructors;
    // those of plugins checked in this process are a step of their own.
    std::fflush(nullptr);
    exiting = 1;
    auto leave = [status] { std::exit(status); };
    run_step("vetter", "unloading plugin libraries at exit", leave);
    _exit(status & 0xff);
}

}  // namespace vetter
