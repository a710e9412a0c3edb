// What vtl's main() asks of the system it runs on: the environment, and
// whether standard error is a terminal and how wide (the progress line is
// drawn only there, cut to fit). Platform code (vtl_system_posix.cpp);
// safe from any thread.
#pragma once

#include "vtl_platform.h"

namespace vtlcli {

// The process's environment variables, in the system's order.
Environment processEnvironment();
bool standardErrorIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
unsigned standardErrorColumns();

}  // namespace vtlcli
