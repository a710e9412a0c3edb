#include "terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devsim {
namespace {

std::string errnoText(const std::string &what) {
    return what + ": " + std::strerror(errno);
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

DeviceLink::DeviceLink(const std::string &path, const std::string &target)
    : path_(path), target_(target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
        }
        const std::string temp = path + ".link-" + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            throw std::runtime_error(errnoText("cannot create link " + temp));
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const std::string error = errnoText("cannot replace link " + path);
            ::unlink(temp.c_str());
            throw std::runtime_error(error);
        }
    } else if (errno != ENOENT) {
        throw std::runtime_error(errnoText("cannot check " + path));
    } else if (::symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error(errnoText("cannot create link " + path));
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
