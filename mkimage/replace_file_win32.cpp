#include <windows.h>

#include "common/windows_error.h"
#include "replace_file.h"

namespace mkimage {

// The temporary file is flushed to the disk before MoveFileEx puts it in
// the target's place (replacing it, written through).
int replaceFile(const std::string &path, const uint8_t *data, size_t size) {
    const std::string temp = path + ".tmp-" + std::to_string(GetCurrentProcessId());
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return vtl::errnoFromWindowsError(GetLastError());
    DWORD error = 0;
    for (size_t done = 0; error == 0 && done < size;) {
        const DWORD want = static_cast<DWORD>(size - done < (1u << 30) ? size - done : 1u << 30);
        DWORD put = 0;
        if (!WriteFile(h, data + done, want, &put, nullptr))
            error = GetLastError();
        else
            done += put;
    }
    if (error == 0 && !FlushFileBuffers(h)) error = GetLastError();
    if (!CloseHandle(h) && error == 0) error = GetLastError();
    if (error == 0 && !MoveFileExA(temp.c_str(), path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error == 0) return 0;
    DeleteFileA(temp.c_str());
    return vtl::errnoFromWindowsError(error);
}

}  // namespace mkimage
