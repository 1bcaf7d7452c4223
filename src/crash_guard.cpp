#include "crash_guard.h"

#include <setjmp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "signal_name.h"

namespace vetter {
namespace {

sigjmp_buf recovery_point;
volatile sig_atomic_t armed = 0;
volatile sig_atomic_t caught_signal = 0;

volatile sig_atomic_t exiting = 0;  // exit_guarded has begun the exit

const char* guarded_plugin = nullptr;

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Plugin code that calls exit() ends the process with a status of its
// choosing, often 0; the run must not then read as a success.
extern "C" void exit_from_plugin() {
    if (armed == 0 || exiting != 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "Plugin <%s> called exit(); its process ends here\n",
                 guarded_plugin != nullptr ? guarded_plugin : "");
    std::fflush(stderr);
    _exit(255);
}

extern "C" void crash_handler(int sig) {
    if (armed != 0) {
        armed = 0;
        caught_signal = sig;
        siglongjmp(recovery_point, 1);
    }
    // No recovery point: let the signal end the process as it would have. It
    // stays blocked until the handler returns, so it never re-enters the
    // faulting code.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void install_crash_handler() {
    for (const int sig : CRASH_SIGNALS) std::signal(sig, crash_handler);
    std::atexit(exit_from_plugin);
}

void set_guarded_plugin(const char* uri) { guarded_plugin = uri; }

int guarded_call(void (*fn)(void*), void* arg) {
    if (armed != 0) {
        fn(arg);
        return 0;
    }
    if (sigsetjmp(recovery_point, 1) != 0) return caught_signal;
    armed = 1;
    fn(arg);
    armed = 0;
    return 0;
}

void exit_guarded(int status) {
    // exit() flushes standard output only after the library destructors.
    std::fflush(nullptr);
    exiting = 1;
    auto leave = [status] { std::exit(status); };
    if (const int sig = guarded(leave)) {
        std::fprintf(stderr, "Crashed with %s while unloading plugin libraries at exit\n", signal_name(sig).c_str());
        std::fflush(stderr);
    }
    _exit(status & 0xff);
}

}  // namespace vetter
