/*
 * Copies the process environment into name and value pairs, and asks isatty and the window-size
 * ioctl about standard error.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "vtl_system.h"

extern char **environ;

namespace vtlcli {

Environment processEnvironment() {
    Environment environment;
    for (char **variable = environ; variable && *variable; ++variable) {
        const std::string text = *variable;
        // Split at the first equals sign, so "A=b=c" gives the value "b=c"; an entry without one
        // is dropped.
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment.push_back({text.substr(0, equals), text.substr(equals + 1)});
    }
    return environment;
}

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned standardErrorColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace vtlcli
