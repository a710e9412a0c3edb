// FileSource on Windows: a C runtime descriptor over a file handle, read
// with positioned ReadFile calls, which any number of threads may make at
// once (each names its offset; none uses the handle's position).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "common/error_text.h"
#include "common/windows_error.h"
#include "image/byte_source.h"

namespace vtl::image {

Status FileSource::open(const std::string &path, uint64_t maxSize,
                        std::unique_ptr<FileSource> &source) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::failure("not a regular file");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Status::failure("cannot open: " +
                               vtl::errorText(errnoFromWindowsError(GetLastError())));
    }
    LARGE_INTEGER length{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
        CloseHandle(h);
        return Status::failure("not a regular file");
    }
    const uint64_t size = uint64_t(length.QuadPart);
    if (size > maxSize) {
        CloseHandle(h);
        return Status::failure("file is " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(maxSize >> 20) + " MiB a device can hold");
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return Status::failure("cannot open: " + vtl::errorText(errno));
    }
    try {
        source.reset(new FileSource(fd, size));
    } catch (...) {
        _close(fd);
        throw;
    }
    return Status::success();
}

FileSource::~FileSource() {
    _close(fd_);
}

bool FileSource::read(uint64_t position, void *out, size_t length) const {
    if (position > size_ || length > size_ - position) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    auto *p = static_cast<uint8_t *>(out);
    while (length > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const DWORD want = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, p, want, &got, &at) || got == 0) return false;  // or it shrank
        p += got;
        position += got;
        length -= got;
    }
    return true;
}

namespace {

// What tells one version of a file from another: its length and its last
// write time (a rewrite in place or a replacement changes one of them).
bool fileVersion(HANDLE h, BY_HANDLE_FILE_INFORMATION &info) {
    return GetFileInformationByHandle(h, &info) != 0;
}

bool sameVersion(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

}  // namespace

Status FileSource::readWhole(std::vector<uint8_t> &bytes) const {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    BY_HANDLE_FILE_INFORMATION before{}, after{};
    if (!fileVersion(h, before))
        return Status::failure("cannot read: " +
                               vtl::errorText(errnoFromWindowsError(GetLastError())));
    const uint64_t length = (uint64_t(before.nFileSizeHigh) << 32) | before.nFileSizeLow;
    bytes.resize(size_t(size_));
    if (length != size_ || !read(0, bytes.data(), bytes.size()) || !fileVersion(h, after) ||
        !sameVersion(before, after))
        return Status::failure("the file changed while it was read");
    return Status::success();
}

}  // namespace vtl::image
