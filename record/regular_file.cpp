#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtlrecord {

int openRegularFile(const std::string &path, int flags, int mode, std::string &error) {
    // Not blocking while it is opened and checked: a FIFO without a
    // reader would hold the open itself.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        const int code = errno;
        char buffer[256];
        error = code == ENXIO ? "not a regular file (a FIFO without a reader)"
                              : strerror_r(code, buffer, sizeof buffer);  // GNU: returns the text
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "a folder, not a regular file" : "not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace vtlrecord
