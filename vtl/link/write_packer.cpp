#include "link/write_packer.h"

#include <zlib.h>

#include <algorithm>

#include "link/protocol.h"

namespace vtl::link {
namespace {

// Deflate windows (bits) zlib can encode for: a device's announced window
// below the first means no WRITE_Z, above the last is taken as the last.
constexpr int kMinWindowBits = 9;
constexpr int kMaxWindowBits = 15;
// A piece that shrinks by less than this goes plain: decoding costs the
// device time, and a frame of plain data is never larger.
constexpr double kWorthPacking = 0.97;
// A packed piece aims this far below a full request, as its size is a guess
// from the recent compression ratio.
constexpr double kPackAim = 0.97;

}  // namespace

// zlib's raw deflate with the window the device decodes; one per link,
// reset for each piece.
struct WritePacker::Deflater {
    explicit Deflater(int windowBits) {
        ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ok) deflateEnd(&z);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Compresses `length` bytes into `out`, at most `limit` bytes of it;
    // false when it does not fit.
    bool pack(const uint8_t *data, uint32_t length, size_t limit, std::vector<uint8_t> &out) {
        if (!ok || deflateReset(&z) != Z_OK) return false;
        out.resize(limit);
        z.next_in = const_cast<uint8_t *>(data);
        z.avail_in = length;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(limit);
        const int r = deflate(&z, Z_FINISH);
        out.resize(limit - z.avail_out);
        return r == Z_STREAM_END;
    }

    z_stream z{};
    bool ok = false;
};

bool WritePacker::decodable(int windowBits) {
    return windowBits >= kMinWindowBits;
}

WritePacker::WritePacker(int windowBits, uint32_t maxInflated)
    : deflater_(std::make_unique<Deflater>(std::min(windowBits, kMaxWindowBits))),
      maxInflated_(maxInflated) {}

WritePacker::~WritePacker() = default;

// Sizes the next piece of a compressed write and packs it. Returns the
// number of data bytes it covers; `packed` stays empty when the piece goes
// plain (it does not shrink, or the device cannot decode it).
uint32_t WritePacker::pack(const uint8_t *data, uint32_t available, uint32_t chunk,
                           std::vector<uint8_t> &packed) {
    packed.clear();
    const uint32_t plain = std::min(available, chunk);
    // Data that did not shrink lately is tried again only now and then.
    if (incompressibleRun_ >= 3 && incompressibleRun_++ % 8 != 0) return plain;
    uint32_t want = std::min<uint32_t>(available, maxInflated_);
    // Aim at a full request: the recent ratio says how much data that is.
    const double guess = static_cast<double>(chunk) * ratio_ * kPackAim;
    if (guess < want) want = std::max(plain, static_cast<uint32_t>(guess) / kPageSize * kPageSize);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Room for twice a request, so that a piece that is too large tells
        // by how much.
        const bool whole = deflater_->pack(data, want, 2 * size_t{chunk}, packed);
        const double size = whole ? static_cast<double>(packed.size()) : 2.0 * chunk;
        if (whole && size >= want * kWorthPacking) break;  // does not shrink
        if (whole && packed.size() <= chunk) {
            ratio_ = static_cast<double>(want) / size;
            incompressibleRun_ = 0;
            return want;
        }
        // Too much for one request: a piece smaller in proportion.
        const auto smaller = static_cast<uint32_t>(want * (chunk / size) * kPackAim);
        if (smaller <= plain) break;
        want = smaller / kPageSize * kPageSize;
    }
    packed.clear();
    ++incompressibleRun_;
    return plain;
}

}  // namespace vtl::link
