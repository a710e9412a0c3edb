// The pseudo-terminal a device is served on and the symbolic link that
// names it: shared by the emulator and the QEMU device launcher.
//
// Ownership: each object owns its descriptors (or its link) for its
// lifetime. Thread-safety: none needed; built and destroyed on one thread.
#pragma once

#include <memory>
#include <string>

#include "unique_fd.h"

namespace devsim {

// The master side for the server, and an open slave descriptor of our own
// from the start, so the master never sees a hang-up, not even from a client
// that comes and goes between the ready line and the server's start; the
// server also lifts a departed client's exclusive mode through it. The
// slave is raw from the start so that no echo or line editing touches the
// bytes before a client sets its own modes, and private to the user (0600).
// Throws std::runtime_error when the terminal cannot be set up.
class PseudoTerminal {
  public:
    PseudoTerminal();
    int master() const { return master_.get(); }
    int slave() const { return slave_->get(); }
    const std::string &name() const { return name_; }

  private:
    UniqueFd master_;
    std::unique_ptr<UniqueFd> slave_;
    std::string name_;
};

// Whether PATH may become a server's link: it does not exist, or it is a
// stale link, one that points at a pseudo-terminal that no longer exists or
// that was made after the link (the number of a killed server's terminal,
// taken again by another), or one that points at `ours`. Anything else is
// refused with the reason (std::runtime_error): a running server's link (its
// terminal still exists), a user's own link, a file that is not a link.
void checkLinkPath(const std::string &path, const std::string &ours = {});

// The symbolic link PATH -> the terminal's device. A stale link (see
// checkLinkPath) is replaced in one rename; anything else is refused
// (std::runtime_error). The destructor removes the link only while it still
// points at our terminal, so a newer server's link survives.
class DeviceLink {
  public:
    DeviceLink(const std::string &path, const std::string &target);
    ~DeviceLink();
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

  private:
    std::string path_;
    std::string target_;
};

}  // namespace devsim
