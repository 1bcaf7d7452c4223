// The driver: the whole program from the command line to the exit status.
#pragma once

namespace vetter {

// Options, start-up, every plugin URI, tear-down. Returns the exit status.
int vetter_main(int argc, char** argv);

// Ends the process with the status (see host_exit).
[[noreturn]] void vetter_exit(int status);

}  // namespace vetter
