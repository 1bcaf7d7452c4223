// Checking plugin URIs in child processes forked from the loaded world, so a
// plugin that hangs or corrupts memory costs only its own report.
#pragma once

#include <functional>
#include <span>

namespace vetter {

// Checks every URI in a child, at most `jobs` at a time, and prints each
// child's standard output and standard error whole, in argument order. A child
// that runs longer than timeout_s seconds is killed. Returns the number of
// URIs that failed: those whose check returned false, that timed out or whose
// child died from a signal.
int check_in_children(std::span<char* const> uris, unsigned jobs, unsigned timeout_s,
                      const std::function<bool(const char*)>& check);

}  // namespace vetter
