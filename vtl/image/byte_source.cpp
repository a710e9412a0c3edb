#include "image/byte_source.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "devcore/crc.h"

namespace vtl::image {

bool MemorySource::read(uint64_t position, void *out, size_t length) const {
    // Subtracting after the position test avoids the overflow that position + length could have.
    // With size 100 and position 90, a length of 20 exceeds the remaining 10 and fails.
    if (position > size_ || length > size_ - position) return false;
    // An empty source may have a null data_, which memcpy must not be given even for zero bytes.
    if (length) std::memcpy(out, data_ + position, length);
    return true;
}

bool crcOfRange(const ByteSource &source, uint64_t position, uint64_t length, uint32_t &crc) {
    if (position > source.size() || length > source.size() - position) return false;
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(length, 65536)));
    uint32_t value = 0;
    while (length > 0) {
        size_t n = size_t(std::min<uint64_t>(length, chunk.size()));
        if (!source.read(position, chunk.data(), n)) return false;
        // Each piece continues the CRC of the one before, so the result does not depend on the
        // piece size.
        value = devcore::crc32(chunk.data(), n, value);
        position += n;
        length -= n;
    }
    // Set only on success; an empty range inside the source gives 0.
    crc = value;
    return true;
}

}  // namespace vtl::image
