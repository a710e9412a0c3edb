#include <openssl/evp.h>

#include "devcore/sha256.h"
#include "link/block_digest.h"

namespace vtl::link {

// OpenSSL's SHA-256 (the processor's SHA instructions where it has them).
// The algorithm is fetched once for the process (a one-shot SHA256() fetches
// it anew each call, a good part of the cost of a 64 KiB block); OpenSSL's
// fetched algorithms may be used from any thread. Should the fetch fail,
// devcore's SHA-256 gives the same digest.
Digest blockSha256(const uint8_t *data, size_t length) {
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest d;
    if (md == nullptr || EVP_Digest(data, length, d.data(), nullptr, md, nullptr) != 1) {
        devcore::Sha256::digest(data, length, d.data());
    }
    return d;
}

}  // namespace vtl::link
