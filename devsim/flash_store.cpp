/*
 * Opens or creates the file that holds a chip's contents, and for the emulator maps it into
 * memory. FlashFile opens, locks, checks and if need be fills the file, in that order; FlashStore
 * checks the size first, builds its FlashFile and then maps the descriptor. Each failure throws
 * from the constructor, so an object that exists is ready for use.
 */
#include "flash_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/error_text.h"

namespace devsim {
namespace {

constexpr uint32_t kLargeEraseUnit = 65536;
constexpr size_t kFillChunk = 1u << 20;  // erased bytes written at once to a new file

// Reads errno, so it has to be called before another library call can change it.
std::string errnoText(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + vtl::errorText(errno);
}

uint32_t checkedSize(uint32_t size) {
    if (size == 0 || size % kLargeEraseUnit != 0) {
        throw std::runtime_error("flash size " + std::to_string(size) +
                                 " is not a non-zero multiple of 64 KiB");
    }
    return size;
}

void fillErased(int fd, uint32_t size, const std::string &path) {
    const std::vector<uint8_t> erased(std::min<size_t>(kFillChunk, size), 0xFF);
    for (uint64_t done = 0; done < size;) {
        const size_t n = std::min<uint64_t>(erased.size(), size - done);
        const ssize_t w = ::pwrite(fd, erased.data(), n, static_cast<off_t>(done));
        // An interrupted write is repeated at the same offset, and a short one continues from
        // where it ended. A result of zero counts as failure, since the loop would otherwise never
        // advance.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error(errnoText("cannot write flash file", path));
        done += static_cast<uint64_t>(w);
    }
}

}  // namespace

FlashFile::FlashFile(const std::string &path, uint32_t size, const FlashFileWords &words)
    : path_(path), size_(size), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_.get() < 0) throw std::runtime_error(errnoText("cannot open flash file", path));
    // The lock is taken before the size is looked at, so two programs starting on one new file
    // cannot both fill it. LOCK_NB makes the second one fail at once instead of waiting.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error(errno == EWOULDBLOCK ? "flash file " + path +
                                                            " is in use by another " + words.holder
                                                      : errnoText("cannot lock flash file", path));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        throw std::runtime_error(errnoText("cannot stat flash file", path));
    }
    // Must come before the size test: a device or pipe can report size 0 and would be taken for a
    // new chip.
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("flash file " + path + " is not a regular file");
    }
    // A new (empty) file becomes an erased chip; a file with contents must be
    // the chip it was, at the same size.
    if (st.st_size == 0) {
        fillErased(fd_.get(), size, path);
    } else if (static_cast<uint64_t>(st.st_size) != size) {
        throw std::runtime_error("flash file " + path + " holds " + std::to_string(st.st_size) +
                                 " bytes, not " + words.sizeName + " " + std::to_string(size));
    }
}

// checkedSize runs before the file is opened, so a bad size leaves no file behind.
FlashStore::FlashStore(const std::string &path, uint32_t size) : file_(path, checkedSize(size)) {
    void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file_.fd(), 0);
    if (map == MAP_FAILED) throw std::runtime_error(errnoText("cannot map flash file", path));
    bytes_ = static_cast<uint8_t *>(map);
}

// The mapping goes first; file_ is destroyed after this body, so the lock is held until the memory
// is no longer in use.
FlashStore::~FlashStore() {
    ::munmap(bytes_, file_.size());
}

}  // namespace devsim
