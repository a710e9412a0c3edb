// Where an emulated device's flash contents live: a file kept between runs.
// Shared by the emulator (which maps the file and is the flash) and the QEMU
// device launcher (whose QEMU opens the file itself).
//
// The rules: a missing or empty file becomes an erased chip (all 0xFF) of the
// given size; a file with contents must have exactly that size and be a
// regular file; one device per file, held by an exclusive lock (flock) for
// the owner's lifetime, since two writers on one chip make a mess no real chip
// can make. Problems throw std::runtime_error with a text for the user.
//
// Ownership: FlashFile owns the descriptor (and with it the lock);
// FlashStore owns a FlashFile and its shared mapping. Changes through the
// mapping reach the file (page cache) at once, so they survive the program's
// end. Thread-safety: none; one thread uses each object.
#pragma once

#include <cstdint>
#include <string>

#include "unique_fd.h"

namespace devsim {

// How a program names things in the refusals: the holder in "is in use by
// another HOLDER", the size in "holds N bytes, not SIZE_NAME N".
struct FlashFileWords {
    const char *holder = "emulator";
    const char *sizeName = "the flash size";
};

class FlashFile {
  public:
    FlashFile(const std::string &path, uint32_t size, const FlashFileWords &words = {});

    int fd() const { return fd_.get(); }
    uint32_t size() const { return size_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    uint32_t size_;
    UniqueFd fd_;
};

class FlashStore {
  public:
    // `size` must be a non-zero multiple of 64 KiB (the large erase unit).
    FlashStore(const std::string &path, uint32_t size);
    ~FlashStore();
    FlashStore(const FlashStore &) = delete;
    FlashStore &operator=(const FlashStore &) = delete;

    uint8_t *data() { return bytes_; }
    const uint8_t *data() const { return bytes_; }
    uint32_t size() const { return file_.size(); }

  private:
    FlashFile file_;
    uint8_t *bytes_ = nullptr;
};

}  // namespace devsim
