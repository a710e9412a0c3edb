// SHA-256 of a file through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "file_digest.h"
#include "unit_record.h"

namespace vtlrecord {

// The outcome is told by the return value alone: a digest text, or nothing with `error` filled in.
std::optional<std::string> fileSha256(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // The null check comes first, so EVP_DigestInit_ex never gets a missing context; it answers 1
    // on success.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return std::nullopt;
    }
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and ends the loop, but gcount() still holds its bytes:
    // 70000 bytes arrive as 65536 and then 4464.
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), size_t(in.gcount()));
    }
    // A normal end of file sets failbit too, so only badbit marks a read error.
    if (in.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hexBytes(digest, length);
}

}  // namespace vtlrecord
