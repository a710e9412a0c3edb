// The host's CRC-32 where libdeflate is not at hand (the Windows build):
// zlib's, which the link links anyway for its compressed writes.
#include <zlib.h>

#include <limits>

#include "crc.h"

namespace devcore {

uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
    // zlib takes a uInt length: longer buffers go in pieces.
    constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();
    while (length > 0) {
        const size_t piece = length < kMaxPiece ? length : kMaxPiece;
        crc = static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(piece)));
        data += piece;
        length -= piece;
    }
    return crc;
}

}  // namespace devcore
