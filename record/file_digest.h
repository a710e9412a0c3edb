// The SHA-256 digest of a file (an image), for the records and vtl-station's
// --expect-sha256 lock. Computed with OpenSSL's libcrypto.
//
// Thread-safety: a plain function; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace vtlrecord {

// The file's digest as lower-case hex, or nothing with `error` set when the
// file cannot be read.
std::optional<std::string> fileSha256(const std::string &path, std::string &error);

}  // namespace vtlrecord
