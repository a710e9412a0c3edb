// The standard streams on Windows: a terminal is a console, which draws the
// progress display's escape codes once switched to VT mode (Windows 10 and
// later); a pipe is a pipe handle.
#include <windows.h>

#include "platform/console.h"

namespace vtlflash {

StandardStreams prepareStandardStreams() {
    StandardStreams streams;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    streams.stdoutIsPipe = out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE;
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
        // A console that does not take VT mode would print the codes: it
        // counts as no terminal, and gets plain lines when progress is asked.
        streams.stderrIsTerminal =
            (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
    return streams;
}

unsigned stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

}  // namespace vtlflash
