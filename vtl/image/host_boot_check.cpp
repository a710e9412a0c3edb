/*
 * Runs the device core's boot check on a flash picture in memory: MemoryFlash hands the core
 * bounded reads of the caller's buffer, and the core's one-line verdict comes back as a string.
 */
#include "image/host_boot_check.h"

#include <cstring>

#include "devcore/device_boot_check.h"

namespace vtl::image {
namespace {

// A flash picture in memory as the device core's flash.
class MemoryFlash : public devcore::FlashSource {
  public:
    MemoryFlash(const uint8_t *flash, uint32_t size) : flash_(flash), size_(size) {}
    bool read(uint32_t address, uint8_t *out, uint32_t length) override {
        // Summed in 64 bits, so an address near 2^32 cannot wrap past the bound.
        if (uint64_t{address} + length > size_) return false;
        std::memcpy(out, flash_ + address, length);
        return true;
    }

  private:
    const uint8_t *flash_;
    uint32_t size_;
};

}  // namespace

std::string checkBoot(const uint8_t *flash, uint32_t flashSize) {
    MemoryFlash source(flash, flashSize);
    devcore::Line verdict;
    devcore::checkBoot(source, flashSize, verdict);
    return verdict.text();
}

}  // namespace vtl::image
