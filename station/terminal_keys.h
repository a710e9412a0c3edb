// Keys typed at the station's terminal while the live table runs: standard
// input is put in a mode that hands over each key at once, without echo
// (signal keys such as Ctrl-C still work), and put back as it was when the
// object goes.
//
// Ownership: a TerminalKeys owns the terminal mode it set (restored in the
// destructor). Thread-safety: the program's main thread only.
#pragma once

#include <termios.h>

#include <optional>

namespace station {

class TerminalKeys {
  public:
    // Takes the keys when standard input is a terminal; active() says
    // whether it is.
    TerminalKeys();
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys &) = delete;
    TerminalKeys &operator=(const TerminalKeys &) = delete;

    bool active() const { return active_; }
    // The next key typed, or nothing when none is waiting (never blocks).
    std::optional<char> next();
    // Puts the terminal back now (before the process ends at once).
    void restore();

  private:
    bool active_ = false;
    termios saved_{};
};

}  // namespace station
