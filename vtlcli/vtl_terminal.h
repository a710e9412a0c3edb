// Whether vtl's standard error is a terminal, and how wide: the progress
// line is drawn only there, and cut to fit. Platform code
// (vtl_terminal_posix.cpp); safe from any thread.
#pragma once

namespace vtlcli {

bool standardErrorIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
unsigned standardErrorColumns();

}  // namespace vtlcli
