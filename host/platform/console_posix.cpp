// The standard streams on Linux: a terminal is a tty, and its width comes
// from the terminal driver.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"

namespace vtlflash {

StandardStreams prepareStandardStreams() {
    StandardStreams streams;
    struct stat outStat {};
    streams.stdoutIsPipe = fstat(STDOUT_FILENO, &outStat) == 0 && S_ISFIFO(outStat.st_mode);
    streams.stderrIsTerminal = isatty(STDERR_FILENO) == 1;
    return streams;
}

unsigned stderrColumns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace vtlflash
