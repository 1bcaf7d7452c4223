// The X display the UIs of --open-ui open on: the X server DISPLAY names when
// one answers there, else a virtual one (Xvfb) started for the run on a free
// display number and stopped when the run ends. Nothing here runs plugin or
// UI code, and this process never talks to X itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace vetter {

class UiDisplay {
public:
    UiDisplay() = default;
    ~UiDisplay() { stop(); }
    UiDisplay(const UiDisplay&) = delete;
    UiDisplay& operator=(const UiDisplay&) = delete;

    // Makes DISPLAY name an X server that answers, starting Xvfb when none
    // does; returns why there is none, or nothing.
    std::string open();

    // Stops the Xvfb started for the run, if any; safe to call again.
    void stop();

private:
    pid_t xvfb_ = -1;
};

}  // namespace vetter
