// The host's CRC-32 on Linux: libdeflate's.
#include <libdeflate.h>

#include "crc.h"

namespace devcore {

// On a host (the library, the emulator) this CRC covers every frame of every
// link, a hundred links at once on a station: libdeflate's, which folds with
// carry-less multiplies where the processor has them (several GB/s, and no
// tables to fall out of the cache between frames) and is portable elsewhere.
uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
    return libdeflate_crc32(crc, data, length);
}

}  // namespace devcore
