// Crash recovery around calls into plugin and UI code; the host is its only
// user.
#pragma once

namespace vetter {

// Catches the crash signals from now on, and makes plugin code that calls
// exit() end the process with a failure status.
void install_crash_handler();

// The plugin URI that exit() from plugin code names; borrowed.
void set_guarded_plugin(const char* uri);

// Runs fn(arg) with the recovery point armed and returns 0, or, when a crash
// signal arrives while it runs, the signal's number; the process then resumes
// here with the signal mask restored. Nothing between this call and the crash
// is unwound: every frame from fn down to the plugin code must hold no object
// with a destructor. A guard inside a running guard adds nothing; the outer
// one catches.
int guarded_call(void (*fn)(void*), void* arg);

template <class F>
int guarded(F& fn) {
    return guarded_call([](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

// Ends the process with the status. Library destructors run on the way out,
// those of plugins whose code crashed among them; should one crash, the
// process still ends with this status.
[[noreturn]] void exit_guarded(int status);

}  // namespace vetter
