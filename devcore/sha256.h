// SHA-256 (FIPS 180-4), incremental, for the device's digest of a flash
// range and the host's digest of the bytes it sent.
//
// Freestanding: no heap, no exceptions, no operating system; the whole state
// is the object (about 110 bytes). Thread-safety: one object per user.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

inline constexpr size_t kSha256Size = 32;

class Sha256 {
  public:
    Sha256() { reset(); }
    void reset();
    void update(const uint8_t *data, size_t length);
    // Writes the digest; the object must be reset() before it is used again.
    void finish(uint8_t out[kSha256Size]);

    // One-shot digest of a buffer.
    static void digest(const uint8_t *data, size_t length, uint8_t out[kSha256Size]);

  private:
    void block(const uint8_t *p);

    uint32_t state_[8];
    uint8_t buffer_[64];
    uint64_t total_ = 0;  // bytes hashed so far
};

}  // namespace devcore
