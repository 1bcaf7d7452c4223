#include "crash_guard.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vetter {
namespace {

StepBoard own_board{};
StepBoard* board = &own_board;
std::vector<SkippedStep> skipped;
bool in_process_run = false;
volatile sig_atomic_t exiting = 0;  // the process is leaving through exit_after_steps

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

}  // namespace

void steps_begin(StepBoard* shared, std::vector<SkippedStep> skips) {
    board = shared != nullptr ? shared : &own_board;
    board->entered = 0;
    board->inside = 0;
    board->exited = 0;
    skipped = std::move(skips);
}

void install_crash_handler(bool in_process) {
    in_process_run = in_process;
    for (const int sig : CRASH_SIGNALS) std::signal(sig, crash_handler);
    std::atexit(exit_from_plugin);
}

bool crash_handlers_intact() {
    for (const int sig : CRASH_SIGNALS) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != crash_handler) return false;
    }
    return true;
}

const char* run_step_call(const char* subject, const char* step, void (*fn)(void*), void* arg) {
    copy_text(board->subject, subject);
    copy_text(board->step, step);
    const uint32_t number = board->entered + 1;
    board->entered = number;
    for (const SkippedStep& s : skipped) {
        if (s.number == number) return s.how;
    }
    board->inside = 1;
    fn(arg);
    board->inside = 0;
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
