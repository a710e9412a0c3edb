// SHA-256 of a file with the device core's SHA-256, where OpenSSL is not at
// hand (the Windows build). Same digest, same hex.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "devcore/sha256.h"
#include "file_digest.h"
#include "unit_record.h"

namespace vtlrecord {

std::optional<std::string> fileSha256(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    devcore::Sha256 sha;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        if (in.gcount() > 0)
            sha.update(reinterpret_cast<const uint8_t *>(buffer.data()), size_t(in.gcount()));
    }
    if (in.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    uint8_t digest[32];
    sha.finish(digest);
    return hexBytes(digest, sizeof digest);
}

}  // namespace vtlrecord
