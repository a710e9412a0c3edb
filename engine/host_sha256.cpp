#include "engine/host_sha256.h"

#include <openssl/evp.h>

namespace vtlflash {

HostSha256::HostSha256() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
    }
}

HostSha256::~HostSha256() {
    EVP_MD_CTX_free(context_);
}

void HostSha256::update(const uint8_t *data, size_t length) {
    if (context_) {
        EVP_DigestUpdate(context_, data, length);
    } else {
        fallback_.update(data, length);
    }
}

void HostSha256::finish(uint8_t out[kHostSha256Size]) {
    unsigned int length = 0;
    if (context_) {
        EVP_DigestFinal_ex(context_, out, &length);
    } else {
        fallback_.finish(out);
    }
}

void HostSha256::digest(const uint8_t *data, size_t length, uint8_t out[kHostSha256Size]) {
    HostSha256 hash;
    hash.update(data, length);
    hash.finish(out);
}

}  // namespace vtlflash
