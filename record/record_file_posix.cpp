#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record_file.h"

namespace vtlrecord {

int openRecordFile(const std::string &path, int &fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd < 0 ? errno : 0;
}

// O_APPEND places the whole write at the end; a regular file takes it in
// one piece unless the disk is full, which is then an error.
int appendRecordLine(int fd, const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return ::fsync(fd) != 0 ? errno : 0;
}

void closeRecordFile(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string recordErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r hands back the text (which may not be `buffer`).
    return strerror_r(error, buffer, sizeof buffer);
}

std::string hostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

}  // namespace vtlrecord
