// The host's SHA-256 for the update engine: OpenSSL's, which uses the
// processor's SHA instructions (or its vector units) where it has them and
// is several times faster than the portable code the device end runs; that
// portable code (devcore/sha256.h) where OpenSSL cannot give one. Both give
// the same digest.
//
// Ownership: a HostSha256 owns its hashing state. Thread-safety: none per
// object; any number of objects in any threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devcore/sha256.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vtlflash {

inline constexpr size_t kHostSha256Size = 32;

class HostSha256 {
  public:
    HostSha256();
    ~HostSha256();
    HostSha256(const HostSha256 &) = delete;
    HostSha256 &operator=(const HostSha256 &) = delete;

    void update(const uint8_t *data, size_t length);
    void finish(uint8_t out[kHostSha256Size]);

    static void digest(const uint8_t *data, size_t length, uint8_t out[kHostSha256Size]);

  private:
    EVP_MD_CTX *context_;  // null: the portable one below
    devcore::Sha256 fallback_;
};

}  // namespace vtlflash
