// The live table's keys for resuming a blocked bay: "r", the bay's number
// (the table's first column), Enter. Escape or any other key forgets what
// was typed; Backspace takes back a digit.
//
// Plain value type; the program's main thread feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace station {

class ResumeKeys {
  public:
    // Takes one key; the bay number (1 = the first) once Enter ends one.
    std::optional<size_t> feed(char key);
    // What the table shows under it while a number is being typed, else "".
    std::string prompt() const;

  private:
    bool typing_ = false;
    std::string digits_;
};

}  // namespace station
