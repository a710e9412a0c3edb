// Where the tool's text goes. A Console takes a piece of text and writes it
// whole, then flushes, so that a line handed over in one call never mixes
// with another thread's line. The standard console writes through stdio
// (whose stream lock makes one fwrite indivisible); tests capture the text.
//
// Thread-safety: write() may be called from several threads at once.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vtlflash {

class Console {
  public:
    virtual ~Console() = default;
    virtual void write(std::string_view text) = 0;
};

// Writes to a stdio stream (stdout or stderr), one fwrite and a flush per call.
class StdioConsole final : public Console {
  public:
    explicit StdioConsole(FILE *stream) : stream_(stream) {}
    void write(std::string_view text) override;

  private:
    FILE *stream_;
};

// The process's standard streams as the tool's progress display needs to
// know them, and made ready for it: on Windows, a console on standard error
// is switched to its VT mode (escape codes), and counts as no terminal when
// it refuses (an old console: plain progress lines then, if asked for).
// Standard output keeps the C runtime's text mode there (lines end in
// CR LF, as Windows programs' do). Call once, at the start of main (console_posix.cpp,
// console_win32.cpp).
struct StandardStreams {
    bool stderrIsTerminal = false;
    bool stdoutIsPipe = false;
};
StandardStreams prepareStandardStreams();
// The width of the terminal on standard error, 0 when unknown.
unsigned stderrColumns();

// printf-style formatting into a std::string (arguments are never formats).
std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vtlflash
