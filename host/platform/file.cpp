// What File does the same way on every system, over the platform file's
// primitives (file_posix.cpp, file_win32.cpp).
#include "platform/file.h"

#include <string>

namespace vtlflash {

bool File::readWhole(std::vector<uint8_t> &bytes, uint64_t maxBytes) {
    const std::optional<FileStamp> before = stamp();
    if (!before) {
        error_ = systemError();
        return false;
    }
    if (before->size > maxBytes) {
        error_ = "the file is " + std::to_string(before->size) + " bytes, more than " +
                 std::to_string(maxBytes);
        return false;
    }
    bytes.resize(size_t(before->size));
    if (!readAt(0, bytes.data(), bytes.size())) return false;
    const std::optional<FileStamp> after = stamp();
    if (!after || *after != *before) {
        error_ = "the file changed while it was read";
        return false;
    }
    return true;
}

}  // namespace vtlflash
