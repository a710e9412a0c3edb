// Where OpenSSL is not at hand (the Windows build): the device core's
// SHA-256, the same digest the device computes. A block is at most a
// transfer's size, and hashing it takes far less than sending it.
#include "devcore/sha256.h"
#include "link/block_digest.h"

namespace vtl::link {

Digest blockSha256(const uint8_t *data, size_t length) {
    Digest d;
    devcore::Sha256::digest(data, length, d.data());
    return d;
}

}  // namespace vtl::link
