// Files on Windows. The file is opened with CreateFile, so that other
// programs may read and write it as on Linux (share modes), and locked with
// LockFileEx over its whole length: shared for reading, exclusive for
// writing, failing at once when another holder has it. The handle is then
// wrapped in a C runtime descriptor (the File's fd_), which the reads and
// writes go through; closing that descriptor closes the handle and drops the
// lock.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file.h"

namespace vtlflash {
namespace {

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The errno value for what a file call failed with: the tool's messages
// then read as on Linux ("No such file or directory").
int errnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

std::string lastErrorText() {
    return errorText(errnoOf(GetLastError()));
}

// Opens and locks a regular file; on failure leaves fd at -1 and says why in
// error. Anything but a file on a disk (a directory, a pipe, a device) is
// refused.
void openLocked(const std::string &path, DWORD access, DWORD disposition, DWORD lockFlags,
                std::string &error, int &fd) {
    fd = -1;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "a directory";
        return;
    }
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = lastErrorText();
        return;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = "not a regular file";
        return;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(h, lockFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        error = e == ERROR_LOCK_VIOLATION ? "the file is in use by another program"
                                          : errorText(errnoOf(e));
        return;
    }
    const int flags = _O_BINARY | ((access & GENERIC_WRITE) ? _O_WRONLY : _O_RDONLY);
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        error = errorText(errno);
        CloseHandle(h);
    }
}

}  // namespace

File::~File() {
    close();
}

File::File(File &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

std::string errorText(int error) {
    char buffer[128];
    if (strerror_s(buffer, sizeof buffer, error) != 0) return "error " + std::to_string(error);
    return buffer;
}

File File::openForReading(const std::string &path) {
    File file;
    openLocked(path, GENERIC_READ, OPEN_EXISTING, 0, file.error_, file.fd_);
    return file;
}

File File::createForWriting(const std::string &path) {
    File file;
    // Locked before anything is written, so a file another run is reading
    // is never changed under it. Not emptied here: see truncate().
    openLocked(path, GENERIC_WRITE, OPEN_ALWAYS, LOCKFILE_EXCLUSIVE_LOCK, file.error_, file.fd_);
    return file;
}

bool File::truncate() {
    if (_chsize_s(fd_, 0) != 0 || _lseeki64(fd_, 0, SEEK_SET) < 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

uint64_t File::length() const {
    LARGE_INTEGER size{};
    if (fd_ < 0 || !GetFileSizeEx(handleOf(fd_), &size)) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::isRegular() const {
    return fd_ >= 0 && GetFileType(handleOf(fd_)) == FILE_TYPE_DISK;
}

bool File::readAt(uint64_t offset, void *buffer, size_t count) {
    // A positioned read moves a synchronous handle's position: put it back.
    const __int64 position = _lseeki64(fd_, 0, SEEK_CUR);
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    bool ok = true;
    while (done < count) {
        OVERLAPPED at{};
        const uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        const DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handleOf(fd_), p + done, want, &got, &at) &&
            GetLastError() != ERROR_HANDLE_EOF) {
            error_ = lastErrorText();
            ok = false;
            break;
        }
        if (got == 0) {
            error_ = "the file ended " + std::to_string(count - done) + " bytes early";
            ok = false;
            break;
        }
        done += got;
    }
    if (position >= 0) _lseeki64(fd_, position, SEEK_SET);
    return ok;
}

namespace {

uint64_t ticks(const FILETIME &t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The file's identity (volume serial number, file index), length and write
// time; Windows has no change time that a writer cannot set, so the write
// time stands in for both (100 ns ticks, as nanoseconds).
FileStamp stampFrom(const BY_HANDLE_FILE_INFORMATION &info) {
    FileStamp stamp;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modifiedNs = int64_t(ticks(info.ftLastWriteTime) * 100);
    stamp.changedNs = stamp.modifiedNs;
    return stamp;
}

}  // namespace

bool FileStamp::operator==(const FileStamp &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

std::optional<FileStamp> stampOf(const std::string &path) {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return stampFrom(info);
}

std::optional<FileStamp> File::stamp() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (fd_ < 0 || !GetFileInformationByHandle(handleOf(fd_), &info)) return std::nullopt;
    return stampFrom(info);
}

std::string File::systemError() const {
    return lastErrorText();
}

bool File::seek(uint64_t offset) {
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

long File::readSome(void *buffer, size_t count) {
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        const unsigned want = static_cast<unsigned>(std::min<size_t>(count - done, 1u << 30));
        const int n = _read(fd_, p + done, want);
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
        const unsigned want = static_cast<unsigned>(std::min<size_t>(count - done, 1u << 30));
        const int n = _write(fd_, p + done, want);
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
    if (_close(std::exchange(fd_, -1)) != 0) {
        error_ = errorText(errno);
        return false;
    }
    return true;
}

}  // namespace vtlflash
