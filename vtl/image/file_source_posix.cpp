// FileSource on Linux: a descriptor read with pread, which any number of
// threads may do at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error_text.h"
#include "image/byte_source.h"

namespace vtl::image {

Status FileSource::open(const std::string &path, uint64_t maxSize,
                        std::unique_ptr<FileSource> &source) {
    // Not blocking: a FIFO or a terminal is refused below instead of
    // holding the open until a writer or carrier comes. Regular-file reads
    // ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Status::failure("cannot open: " + vtl::errorText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::failure("not a regular file");
    }
    uint64_t size = uint64_t(st.st_size);
    if (size > maxSize) {
        ::close(fd);
        return Status::failure("file is " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(maxSize >> 20) + " MiB a device can hold");
    }
    try {
        source.reset(new FileSource(fd, size));
    } catch (...) {
        ::close(fd);
        throw;
    }
    return Status::success();
}

FileSource::~FileSource() {
    ::close(fd_);
}

bool FileSource::read(uint64_t position, void *out, size_t length) const {
    if (position > size_ || length > size_ - position) return false;
    auto *p = static_cast<uint8_t *>(out);
    while (length > 0) {
        ssize_t n = ::pread(fd_, p, length, off_t(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // error, or the file shrank under us
        p += n;
        position += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

namespace {

bool sameVersion(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Status FileSource::readWhole(std::vector<uint8_t> &bytes) const {
    struct stat before {
    }, after{};
    if (::fstat(fd_, &before) != 0) return Status::failure("cannot read: " + vtl::errorText(errno));
    bytes.resize(size_t(size_));
    if (uint64_t(before.st_size) != size_ || !read(0, bytes.data(), bytes.size()) ||
        ::fstat(fd_, &after) != 0 || !sameVersion(before, after))
        return Status::failure("the file changed while it was read");
    return Status::success();
}

}  // namespace vtl::image
