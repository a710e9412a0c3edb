// Owner of one file descriptor: closes it when it goes. Not copyable.
// Used by the emulator's model (flash file), program (pseudo-terminal) and
// link server.
#pragma once

#include <unistd.h>

namespace devsim {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace devsim
