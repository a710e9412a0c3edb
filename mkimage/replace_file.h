// Writing an output file whole or not at all: the bytes go to a temporary
// file beside the target, which then takes the target's place in one
// rename, so a failed write (a full disk) leaves an existing file as it was
// (replace_file_posix.cpp, replace_file_win32.cpp).
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mkimage {

// 0, or the errno value of what failed.
int replaceFile(const std::string &path, const uint8_t *data, size_t size);

}  // namespace mkimage
