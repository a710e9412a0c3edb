// On Windows the file is opened with FILE_APPEND_DATA alone, so every write
// goes to the end of the file as one piece (the system's append), and
// FlushFileBuffers puts it on the disk.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "record_file.h"

namespace vtlrecord {
namespace {

// Turns Windows error codes into the errno values that recordErrorText() can put into words. A
// code not listed becomes EIO, so a failure never comes out as 0, which callers take for success.
int errnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        default:
            return EIO;
    }
}

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

int openRecordFile(const std::string &path, int &fd) {
    fd = -1;
    // OPEN_ALWAYS creates a missing file and keeps the content of an existing one. Others may read
    // and write the file meanwhile, but not delete or rename it while it is open.
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return errnoOf(GetLastError());
    // From here the descriptor owns the handle, and _close() releases both. Only when no
    // descriptor could be made must the handle be closed by itself.
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    return 0;
}

int appendRecordLine(int fd, const std::string &line) {
    // Borrowed from the descriptor, so it must not be closed here.
    const HANDLE h = handleOf(fd);
    DWORD put = 0;
    if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr))
        return errnoOf(GetLastError());
    if (put != line.size()) return ENOSPC;
    return FlushFileBuffers(h) ? 0 : errnoOf(GetLastError());
}

void closeRecordFile(int &fd) {
    if (fd >= 0) _close(fd);
    // With -1 stored, a second call does nothing.
    fd = -1;
}

std::string recordErrorText(int error) {
    char buffer[256];
    if (strerror_s(buffer, sizeof buffer, error) != 0) return "error " + std::to_string(error);
    return buffer;
}

std::string hostName() {
    char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof host;
    if (!GetComputerNameA(host, &size)) return {};
    return host;
}

}  // namespace vtlrecord
