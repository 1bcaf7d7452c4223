#pragma once

#include <string>

namespace vetter {

// "SIGSEGV" and the like.
std::string signal_name(int sig);

}  // namespace vetter
