// Reads the text a device writes on its link outside the protocol's frames
// (a boot loader's line, an application's banner), as a terminal on the
// link would: opens the link raw, keeps every line it reads, and waits for
// one that holds a text.
//
// Owns its descriptor from construction to destruction. Not thread-safe; one
// thread uses each object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class LinkListener {
  public:
    // Opens `path` (a terminal: the emulator's or the QEMU device's link);
    // throws std::runtime_error when it cannot.
    explicit LinkListener(const std::string &path);
    ~LinkListener();
    LinkListener(const LinkListener &) = delete;
    LinkListener &operator=(const LinkListener &) = delete;

    // Reads until a line holding `text` has come or `timeout` has passed;
    // the line, or "" when none came.
    std::string waitFor(const std::string &text, std::chrono::milliseconds timeout);
    // Every complete line read so far, without its line end (a frame's
    // bytes before a line stay at its start).
    const std::vector<std::string> &lines() const { return lines_; }
    std::string allLines() const;

  private:
    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    size_t checked_ = 0;
};

}  // namespace testsupport
