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

// printf-style formatting into a std::string (arguments are never formats).
std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vtlflash
