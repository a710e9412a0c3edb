/*
 * Asks isatty and the window-size ioctl about standard error; a failed ioctl gives width 0.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "vtl_terminal.h"

namespace vtlcli {

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned standardErrorColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace vtlcli
