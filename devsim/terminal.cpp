/*
 * Sets up a raw pseudo-terminal pair and publishes its slave under a symbolic link. The order in
 * the constructor matters: the master is opened, granted and unlocked before its slave can be
 * opened by name. DeviceLink runs checkLinkPath first and touches the path only if that returns; a
 * path already held by an acceptable link is then replaced through a temporary link and a rename.
 */
#include "terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "common/error_text.h"

namespace devsim {
namespace {

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
std::string errnoText(const std::string &what) {
    return what + ": " + vtl::errorText(errno);
}

}  // namespace

PseudoTerminal::PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_.get() < 0) throw std::runtime_error(errnoText("cannot create a pseudo-terminal"));
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        throw std::runtime_error(errnoText("cannot unlock the pseudo-terminal"));
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
        throw std::runtime_error(errnoText("cannot name the pseudo-terminal"));
    }
    name_ = name;
    slave_ = std::make_unique<UniqueFd>(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave_->get() < 0) throw std::runtime_error(errnoText("cannot open " + name_));
    if (::fchmod(slave_->get(), 0600) != 0) {
        throw std::runtime_error(errnoText("cannot restrict the mode of " + name_));
    }
    termios modes{};
    if (::tcgetattr(slave_->get(), &modes) == 0) {
        ::cfmakeraw(&modes);
        ::tcsetattr(slave_->get(), TCSANOW, &modes);
    }
}

void checkLinkPath(const std::string &path, const std::string &ours) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw std::runtime_error(errnoText("cannot check " + path));
    }
    if (!S_ISLNK(st.st_mode))
        throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) throw std::runtime_error(errnoText("cannot read link " + path));
    const std::string points(target, static_cast<size_t>(n));
    // An empty `ours`, the default, skips this shortcut and leaves only the stale-link rules
    // below.
    if (!ours.empty() && points == ours) return;
    if (points.rfind("/dev/pts/", 0) != 0) {
        throw std::runtime_error(path + " is a symbolic link to " + points +
                                 ", not to an emulator's terminal; not replacing it");
    }
    struct stat terminal {};
    if (::lstat(points.c_str(), &terminal) != 0) {
        if (errno == ENOENT) return;  // its terminal is gone
        throw std::runtime_error(errnoText("cannot check " + points));
    }
    // Terminal numbers are reused: a terminal made after the link is not
    // the one the link was made for, whose server is gone.
    const auto newer = [](const timespec &a, const timespec &b) {
        // Seconds decide first and nanoseconds only break a tie: 10 s + 5 ns is newer than 9 s +
        // 900 ns. Equal times do not count as newer, so such a link is refused.
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (newer(terminal.st_ctim, st.st_mtim)) return;
    throw std::runtime_error(path + " is the link of a running emulator (" + points +
                             " exists); not replacing it");
}

DeviceLink::DeviceLink(const std::string &path, const std::string &target)
    : path_(path), target_(target) {
    // If this throws, the object was never built and the destructor does not run, so a refused
    // path stays as it was.
    checkLinkPath(path, target);
    if (::symlink(target.c_str(), path.c_str()) == 0) return;
    // symlink does not overwrite, so an accepted link that is already there arrives here as EEXIST
    // and takes the route through a second name.
    if (errno != EEXIST) throw std::runtime_error(errnoText("cannot create link " + path));
    // The process id keeps two live processes from using the same temporary name; the unlink
    // clears one left by an earlier process with the same id.
    const std::string temp = path + ".link-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
        throw std::runtime_error(errnoText("cannot create link " + temp));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // The text is built before the unlink, which may itself change errno.
        const std::string error = errnoText("cannot replace link " + path);
        ::unlink(temp.c_str());
        throw std::runtime_error(error);
    }
}

DeviceLink::~DeviceLink() {
    char current[256];
    const ssize_t n = ::readlink(path_.c_str(), current, sizeof current);
    if (n >= 0 && std::string(current, static_cast<size_t>(n)) == target_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace devsim
