#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record_file.h"
#include "regular_file.h"

namespace vtlrecord {

namespace {
// openRecordFile's code for an open refused (no regular file, or an error
// whose text openRegularFile gave): not an errno value. The text is set at
// the open, before the workers that might read it run.
constexpr int kOpenRefused = -1;
std::string openRefusedText;  // set with kOpenRefused, before any thread runs
}  // namespace

// Only a regular file: a FIFO without a reader would hold the open (and a
// device every write) for ever.
int openRecordFile(const std::string &path, int &fd) {
    std::string why;
    fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644, why);
    if (fd >= 0) return 0;
    openRefusedText = why;
    return kOpenRefused;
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
    if (error == kOpenRefused) return openRefusedText;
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
