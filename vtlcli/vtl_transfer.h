// Moving bytes between a file and the device's flash for the direct
// commands: reads, erases and writes cut into the library's 64 KiB
// transfers, the erase units a range touches, and the device's digest.
//
// Every function works on the caller's DeviceSession on the calling
// thread, reports bytes to the ProgressBar, and throws a VtlError when the
// device refuses (status 1, the library's message said) or a stop was
// asked for between two transfers (status 1, what was done said).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vtl_device.h"
#include "vtl_platform.h"
#include "vtl_progress.h"

namespace vtlcli {

using Bytes = std::vector<uint8_t>;
using Digest = std::vector<uint8_t>;  // SHA-256, 32 bytes

// The whole erase units of `unit` bytes that [address, address+length)
// touches.
struct UnitSpan {
    uint64_t address = 0;
    uint64_t length = 0;
};
UnitSpan unitSpan(uint64_t address, uint64_t length, uint32_t unit);

class FlashAccess {
  public:
    FlashAccess(DeviceSession &device, ProgressBar &progress, const VtlPlatform &platform)
        : device_(device), progress_(progress), platform_(platform) {}

    Bytes read(uint64_t address, uint64_t length);
    // Erases `span` (whole small units): the large units inside it with
    // the large erase, the rest by small units.
    void erase(const UnitSpan &span);
    // Writes `data` at `address` (the range must be erased).
    void write(uint64_t address, const Bytes &data);
    // The device's SHA-256 of the range, or nothing from a device without
    // digests.
    std::optional<Digest> deviceDigest(uint64_t address, uint64_t length);

  private:
    void checkStop(const std::string &doing);

    DeviceSession &device_;
    ProgressBar &progress_;
    const VtlPlatform &platform_;
};

// The host's SHA-256 of `data`.
Digest sha256(const Bytes &data);
std::string digestText(const Digest &digest);

// The whole of a file, or a VtlError (status 2) naming it.
Bytes readWholeFile(const std::string &path);

}  // namespace vtlcli
