/*
 * One-shot wrappers around zlib for raw deflate streams, plus seeded generators of test data. Each
 * codec call sets up its own z_stream and passes the input in a single Z_FINISH call, so the
 * output buffer must be large enough from the start.
 */
#include "zlib_codec.h"

#include <random>
#include <stdexcept>

namespace testsupport {

std::vector<uint8_t> deflateRaw(const std::vector<uint8_t> &in, int level, int windowBits,
                                int strategy) {
    z_stream z{};
    // A negative window size is how zlib is asked for a raw stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -windowBits, 8, strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2 refused the settings");
    }
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<uint8_t *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish the stream");
    return out;
}

bool inflateRaw(const uint8_t *stream, size_t length, size_t capacity, std::vector<uint8_t> &out) {
    z_stream z{};
    // 15 is the largest window, so streams made with a smaller one decode too.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.assign(capacity, 0);
    z.next_in = const_cast<uint8_t *>(stream);
    z.avail_in = static_cast<uInt>(length);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Too little capacity or a cut-off stream misses Z_STREAM_END; leftover input means trailing
    // bytes.
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

std::vector<uint8_t> incompressibleBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p(n);
    for (auto &b : p) b = static_cast<uint8_t>(random());
    return p;
}

std::vector<uint8_t> compressibleBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) {
        // From byte 64 on, about half the bytes repeat one 57 to 64 places back.
        p[i] = i >= 64 && random() % 2 ? p[i - 64 + random() % 8]
                                       : static_cast<uint8_t>(random() % 24);
    }
    return p;
}

}  // namespace testsupport
