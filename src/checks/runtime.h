// The runtime table (--run): the plugin run over audio, watched for what
// hurts in a host: bad output, writes outside its buffers, calls that block
// in real time, state that does not come back.
#pragma once

#include "report.h"

namespace vetter {

extern const std::array<TestItem, 8> runtime_tests;

// Runs fresh instances of the plugin under test and reports the runtime
// table, and with -d the cost of run(); returns whether it passed. Nothing
// runs for a plugin that did not instantiate or that crashed.
bool run_runtime_checks(RunState& st);

}  // namespace vetter
