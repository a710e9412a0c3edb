// The bytes of the image file that one update programs: read once, whole,
// when the file is opened, so every stretch written, compared and checked
// comes from one version of the file, whatever happens to the file later
// (changed in place, replaced by a rename).
//
// They must also be the version the parser checked: a Baseline taken just
// before the parse (the file's stamp and SHA-256) must match the stamp and
// the digest of what the open reads. A change between the two (a rename
// over the path, a write in place) fails the update before the device is
// touched; comparing the digest too catches a write that leaves the file's
// times as they were (they tick coarsely).
//
// Ownership: owns its copy. Thread-safety: read-only after take(); one
// update's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace vtlflash {

// The largest image file an update reads (the parser takes no larger).
inline constexpr uint64_t kMaxImageFileBytes = uint64_t(256) << 20;

class ImageBytes {
  public:
    struct Baseline {
        std::optional<FileStamp> stamp;  // empty: the file could not be read
        std::array<uint8_t, 32> sha256{};
    };
    // What `path` holds now, read through a file of its own (closed again).
    static Baseline baseline(const std::string &path);

    // Reads `file` whole. False with `why` set when it cannot be read, or
    // when it is not the version of `before`.
    bool take(File &file, const Baseline &before, std::string &why);

    uint64_t length() const { return bytes_.size(); }
    // Copies [offset, offset + count); false when the range leaves the file.
    bool readAt(uint64_t offset, void *out, size_t count) const;

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace vtlflash
