// The records file writer.
#include "record_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "regular_file.h"

namespace vtlrecord {

namespace {

std::string errnoText(int error) {
    char buffer[256];
    // The GNU strerror_r hands back the text (which may not be `buffer`).
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

RecordWriter::~RecordWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordWriter::open(const std::string &path) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    std::string why;
    fd_ = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644, why);
    if (fd_ < 0) {
        error_ = path + ": " + why;
        return false;
    }
    return true;
}

bool RecordWriter::append(const UnitRecord &record) {
    const std::string line = toJson(record).dump() + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        error_ = "the records file is not open";
        return false;
    }
    // O_APPEND places the whole write at the end; a regular file takes it
    // in one piece unless the disk is full, which is then an error.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = path_ + ": " + errnoText(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += size_t(n);
    }
    if (::fsync(fd_) != 0) {
        error_ = path_ + ": " + errnoText(errno);
        return false;
    }
    return true;
}

std::string RecordWriter::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace vtlrecord
