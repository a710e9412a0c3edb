/*
 * Cuts flash reads and writes into pieces of at most 64 KiB, and erases into large units with
 * small ones at the edges. checkStop() runs before each erase, transfer or digest call, so a stop
 * takes effect between library calls and not inside one. A nonzero library result goes to the
 * session's fail() with the address concerned. Reads and writes advance the progress bar after
 * each piece; erases and digests do not. The free functions hash host data and load files.
 */
#include "vtl_transfer.h"

#include <algorithm>
#include <cstdio>

#include "engine/host_sha256.h"
#include "platform/file.h"
#include "vtl_error.h"
#include "vtl_numbers.h"

namespace vtlcli {

namespace {

constexpr uint64_t kTransfer = 65536;  // the library's largest read or write

}  // namespace

UnitSpan unitSpan(uint64_t address, uint64_t length, uint32_t unit) {
    // An empty range must touch no unit; rounding address 100 with a unit of 4096 would otherwise
    // give a whole one.
    if (length == 0) return {address, 0};
    const uint64_t first = address / unit * unit;
    // The start is rounded down and the end up: 0x1800 with length 0x1000 and unit 0x1000 gives
    // 0x1000 with length 0x2000. The unit must not be zero.
    const uint64_t end = (address + length + unit - 1) / unit * unit;
    return {first, end - first};
}

void FlashAccess::checkStop(const std::string &doing) {
    if (platform_.interrupted())
        throw deviceError("interrupted while " + doing + "; the range is partly done");
}

Bytes FlashAccess::read(uint64_t address, uint64_t length) {
    Bytes data(length);
    for (uint64_t done = 0; done < length;) {
        checkStop("reading");
        // 150000 bytes go as 65536, 65536 and 18928.
        const uint64_t piece = std::min(kTransfer, length - done);
        if (VTL_ReadFlashByHandle(device_.handle(), uint32_t(address + done), data.data() + done,
                                  uint32_t(piece)) != 0)
            device_.fail("reading flash at " + hexAddress(address + done));
        done += piece;
        progress_.advance(piece);
    }
    return data;
}

void FlashAccess::erase(const UnitSpan &span) {
    const uint64_t large = device_.largeEraseUnit();
    const uint64_t end = span.address + span.length;
    // The large units wholly inside the span, erased by the large erase.
    uint64_t largeFirst = (span.address + large - 1) / large * large;
    // For 0xF000 up to 0x31000 with large units of 0x10000, the large erase takes 0x10000 up to
    // 0x30000, and the small one takes the 0x1000 bytes left at each edge.
    uint64_t largeEnd = end / large * large;
    // With no whole large unit inside, both bounds move to the end, so the first small erase
    // covers the entire span and the later steps find nothing to do.
    if (largeEnd <= largeFirst) largeFirst = largeEnd = end;
    // Takes its range in a single library call, so a stop waits for the whole edge; an empty edge
    // makes no call.
    const auto eraseSmall = [&](uint64_t from, uint64_t to) {
        if (to <= from) return;
        checkStop("erasing");
        if (VTL_EraseFlashBy4KByHandle(device_.handle(), uint32_t(from), uint32_t(to - from)) != 0)
            device_.fail("erasing " + hexAddress(from) + ".." + hexAddress(to - 1));
    };
    eraseSmall(span.address, largeFirst);
    // One call per large unit, so that a stop waits for one unit at most.
    for (uint64_t at = largeFirst; at < largeEnd; at += large) {
        checkStop("erasing");
        if (VTL_EraseFlashByHandle(device_.handle(), uint32_t(at), uint32_t(large)) != 0)
            device_.fail("erasing " + hexAddress(at) + ".." + hexAddress(at + large - 1));
    }
    eraseSmall(std::max(largeEnd, span.address), end);
}

void FlashAccess::write(uint64_t address, const Bytes &data) {
    for (uint64_t done = 0; done < data.size();) {
        checkStop("writing");
        // The type is named because size_t and uint64_t may be different types, which std::min
        // would not accept together.
        const uint64_t piece = std::min<uint64_t>(kTransfer, data.size() - done);
        if (VTL_WriteFlashByHandle(device_.handle(), uint32_t(address + done), data.data() + done,
                                   uint32_t(piece)) != 0)
            device_.fail("writing flash at " + hexAddress(address + done));
        // Counted only after success, so a failure names the start of the piece that failed.
        done += piece;
        progress_.advance(piece);
    }
}

std::optional<Digest> FlashAccess::deviceDigest(uint64_t address, uint64_t length) {
    // Having no digest support is a normal result for the caller to handle, while a digest call
    // that fails goes to fail().
    if (!device_.hasDigest()) return std::nullopt;
    checkStop("checking");
    Digest digest(32);
    if (VTL_GetFlashDigestByHandle(device_.handle(), uint32_t(address), uint32_t(length),
                                   digest.data()) != 0)
        device_.fail("the device's digest of " + hexAddress(address) + ".." +
                     hexAddress(address + length - (length ? 1 : 0)));
    return digest;
}

Digest sha256(const Bytes &data) {
    // Sized beforehand, as the hash is written through a bare pointer.
    Digest digest(vtlflash::kHostSha256Size);
    vtlflash::HostSha256::digest(data.data(), data.size(), digest.data());
    return digest;
}

std::string digestText(const Digest &digest) {
    std::string text;
    for (uint8_t byte : digest) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

Bytes readWholeFile(const std::string &path) {
    vtlflash::File file = vtlflash::File::openForReading(path);
    if (!file.isOpen()) throw usageError("cannot read " + path + ": " + file.error());
    const uint64_t length = file.length();
    // Checked before the buffer is allocated; it also keeps the length within the 32 bits that the
    // flash calls take.
    if (length > 0xFFFFFFFFu) throw usageError(path + " is larger than any flash (4 GiB)");
    Bytes data(length);
    // An empty file skips the read and gives empty data, not an error.
    if (length && !file.readExact(data.data(), length))
        throw usageError("cannot read " + path + ": " + file.error());
    return data;
}

}  // namespace vtlcli
