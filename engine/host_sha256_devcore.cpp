// HostSha256 where OpenSSL is not at hand (the Windows build: Debian has no
// OpenSSL for MinGW): always the device end's portable SHA-256.
#include "engine/host_sha256.h"

namespace vtlflash {

HostSha256::HostSha256() : context_(nullptr) {}

HostSha256::~HostSha256() = default;

void HostSha256::update(const uint8_t *data, size_t length) {
    fallback_.update(data, length);
}

void HostSha256::finish(uint8_t out[kHostSha256Size]) {
    fallback_.finish(out);
}

void HostSha256::digest(const uint8_t *data, size_t length, uint8_t out[kHostSha256Size]) {
    HostSha256 hash;
    hash.update(data, length);
    hash.finish(out);
}

}  // namespace vtlflash
