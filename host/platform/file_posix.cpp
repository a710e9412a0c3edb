/*
 * Wraps a POSIX descriptor in a File that holds a flock lock for as long as it is open.
 * openForReading() and createForWriting() go through openLocked(), which leaves either a usable
 * fd_ or a reason in error_, so a failed open yields a File with fd_ at -1. The sequential reads
 * and writes share the descriptor's position, which seek() and truncate() set, while readAt()
 * leaves it alone. length() and the stamp functions report failure through their result, as 0 or
 * no value, without touching error_.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file.h"

namespace vtlflash {

File::~File() {
    // The result is dropped here: a caller who must know whether closing failed calls close()
    // first.
    close();
}

// Leaves the source at -1, so its destructor does not close the descriptor that moved.
File::File(File &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        // Drops the file held so far, and its lock; without this the old descriptor would leak.
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

// Makes a read or write call again when a signal interrupted it.
template <typename Call>
static ssize_t uninterrupted(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    return n;
}

std::string errorText(int error) {
    char buffer[128];
    // GNU strerror_r: returns the text, in `buffer` or a static string.
    return strerror_r(error, buffer, sizeof buffer);
}

// Opens and locks a regular file; on failure leaves fd at -1 and says why in
// error. The open does not block (a FIFO without a writer, a terminal
// without carrier), so anything but a regular file is refused at once
// instead of hanging the run.
static void openLocked(const std::string &path, int flags, int lockKind, std::string &error,
                       int &fd) {
    // The mode 0644 counts only when O_CREAT makes the file; the process's umask still narrows it.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        error = errorText(errno);
        return;
    }
    struct stat st {};
    const char *refusal = nullptr;
    if (fstat(fd, &st) != 0)
        error = errorText(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errorText(errno);
    else if (flock(fd, lockKind | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? "the file is in use by another program" : errorText(errno);
    else
        return;
    // From here on the descriptor is open but refused: it is closed, which also drops a lock, and
    // fd goes back to -1 so that the File counts as not open.
    if (refusal) error = refusal;
    ::close(fd);
    fd = -1;
}

File File::openForReading(const std::string &path) {
    File file;
    openLocked(path, O_RDONLY, LOCK_SH, file.error_, file.fd_);
    return file;
}

File File::createForWriting(const std::string &path) {
    File file;
    // Locked before anything is written, so a file another run is reading
    // is never changed under it. Not emptied here: see truncate().
    openLocked(path, O_WRONLY | O_CREAT, LOCK_EX, file.error_, file.fd_);
    return file;
}

bool File::truncate() {
    // ftruncate() does not move the position. Without the lseek(), a write after earlier output
    // would start at the old position and leave a gap of zero bytes before it.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) < 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

uint64_t File::length() const {
    struct stat st {};
    // A failure gives 0, the same as an empty file.
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool File::isRegular() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads at a place of its own with pread(), so a sequential read in progress continues where it
// was.
bool File::readAt(uint64_t offset, void *buffer, size_t count) {
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = uninterrupted(
            [&] { return pread(fd_, p + done, count - done, static_cast<off_t>(offset + done)); });
        if (n < 0) {
            error_ = errorText(errno);
            return false;
        }
        // Reaching the end is an error here. Asking for 100 bytes at offset 950 of a 1000-byte
        // file gets 50, then 0, and reports 50 bytes early.
        if (n == 0) {
            error_ = "the file ended " + std::to_string(count - done) + " bytes early";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

FileStamp stampFrom(const struct stat &st) {
    FileStamp stamp;
    stamp.device = uint64_t(st.st_dev);
    stamp.inode = uint64_t(st.st_ino);
    stamp.size = uint64_t(st.st_size);
    // Widened to 64 bits before the multiplication; 1 s and 500 ns become 1000000500.
    stamp.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

bool FileStamp::operator==(const FileStamp &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

// Looks the path up afresh and follows symbolic links, whereas File::stamp() describes the open
// file even after its path was renamed or replaced.
std::optional<FileStamp> stampOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampFrom(st);
}

std::optional<FileStamp> File::stamp() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return std::nullopt;
    return stampFrom(st);
}

std::string File::systemError() const {
    // Reads errno as it is now, so call it directly after the failing call, before another one
    // changes it.
    return errorText(errno);
}

bool File::seek(uint64_t offset) {
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

// Goes on after short reads until count bytes or the end of the file, so a result below count
// means the end. An error returns -1 even when some bytes already arrived.
long File::readSome(void *buffer, size_t count) {
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = uninterrupted([&] { return ::read(fd_, p + done, count - done); });
        if (n < 0) {
            error_ = errorText(errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool File::readExact(void *buffer, size_t count) {
    long n = readSome(buffer, count);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < count) {
        error_ =
            "the file ended " + std::to_string(count - static_cast<size_t>(n)) + " bytes early";
        return false;
    }
    return true;
}

bool File::writeAll(const void *buffer, size_t count) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        // write() may take fewer bytes than asked; the loop sends the rest from where it stopped.
        ssize_t n = uninterrupted([&] { return ::write(fd_, p + done, count - done); });
        if (n < 0) {
            error_ = errorText(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::close() {
    if (fd_ < 0) return true;
    // fd_ is cleared before the result is known, so a second close() does nothing. The call is not
    // repeated after EINTR: Linux has released the descriptor by then, and its number may already
    // belong to another file.
    int result = ::close(std::exchange(fd_, -1));
    if (result != 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

}  // namespace vtlflash
