// SHA-256 of a block the link wrote or read, compared with the device's own
// digest: every written block is hashed once, on every link at once, so the
// host's fastest implementation is used (block_digest_openssl.cpp on Linux,
// devcore's own elsewhere: block_digest_devcore.cpp).
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/host_protocol.h"

namespace vtl::link {

using Digest = std::array<uint8_t, kDigestSize>;

Digest blockSha256(const uint8_t *data, size_t length);

}  // namespace vtl::link
