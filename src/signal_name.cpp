/*
 * Turns a signal number into "SIG" plus its abbreviation, or "signal N" without one.
 */
#include "signal_name.h"

#include <cstring>

namespace vetter {

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace vetter
