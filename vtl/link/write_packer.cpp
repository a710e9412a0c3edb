#include "link/write_packer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "link/host_protocol.h"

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
// Bytes deflated to tell whether data that did not shrink lately shrinks
// now.
constexpr uint32_t kProbeSample = 1024;
// Bytes whose spread is looked at before any deflate, and the spread (order-0
// entropy, bits a byte) above which they are taken not to shrink: random or
// already compressed data shows about 7.95 in 4 KiB, code and tables of
// firmware 5 to 7, and deflate needs about 7.76 (kWorthPacking) to gain
// anything. Below kSpreadSample bytes the figure says too little.
constexpr uint32_t kSpreadSample = 4096;
constexpr uint32_t kSpreadSampleMin = 2048;
constexpr double kRandomBits = 7.85;

// Whether `length` bytes look random: their byte counts, a few microseconds
// where a deflate that finds nothing to gain costs a hundred and more. Data
// that shrinks only by long repeats of random-looking bytes is missed, and
// goes plain.
bool looksRandom(const uint8_t *data, uint32_t length) {
    if (length < kSpreadSampleMin) return false;
    std::array<uint32_t, 256> counts{};
    for (uint32_t i = 0; i < length; ++i) ++counts[data[i]];
    double sum = 0;
    for (const uint32_t c : counts) {
        if (c != 0) sum += c * std::log2(static_cast<double>(c));
    }
    return std::log2(static_cast<double>(length)) - sum / length > kRandomBits;
}

}  // namespace

// zlib's raw deflate with the window the device decodes, reset for each
// piece. About 256 KiB each (window, hash chains, hash heads, pending
// output), so links borrow one from the pool below for each piece rather
// than keep one each.
struct WritePacker::Deflater {
    explicit Deflater(int bits) : windowBits(bits) {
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

    const int windowBits;
    z_stream z{};
    bool ok = false;
};

namespace {

// The deflate states of every link in the process. A pack takes well under
// the time its piece needs on the line, so a hundred links at once use a
// handful of states where a state per link would cost 256 KiB each: the
// pool holds as many as were ever in use at once, up to kIdleKept.
// Thread-safety: take() and give() from any thread.
class DeflaterPool {
  public:
    using Deflater = WritePacker::Deflater;

    std::unique_ptr<Deflater> take(int windowBits) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if ((*it)->windowBits != windowBits) continue;
                std::unique_ptr<Deflater> d = std::move(*it);
                idle_.erase(it);
                return d;
            }
        }
        return std::make_unique<Deflater>(windowBits);
    }

    void give(std::unique_ptr<Deflater> d) {
        if (!d->ok) return;
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleKept) idle_.push_back(std::move(d));
    }

  private:
    // More idle states than this would only be memory: more links packing
    // at the very same moment than there are processors is rare.
    static constexpr size_t kIdleKept = 16;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deflater>> idle_;
};

DeflaterPool &deflaterPool() {
    static DeflaterPool pool;
    return pool;
}

}  // namespace

bool WritePacker::decodable(int windowBits) {
    return windowBits >= kMinWindowBits;
}

WritePacker::WritePacker(int windowBits, uint32_t maxInflated)
    : windowBits_(std::min(windowBits, kMaxWindowBits)), maxInflated_(maxInflated) {}

WritePacker::~WritePacker() = default;

// Sizes the next piece of a compressed write and packs it. Returns the
// number of data bytes it covers; `packed` stays empty when the piece goes
// plain (it does not shrink, or the device cannot decode it).
uint32_t WritePacker::pack(const uint8_t *data, uint32_t available, uint32_t chunk,
                           std::vector<uint8_t> &packed) {
    packed.clear();
    const uint32_t plain = std::min(available, chunk);
    // Data that did not shrink lately is tried again only now and then.
    const bool probing = incompressibleRun_ >= 3;
    if (probing && incompressibleRun_++ % 8 != 0) return plain;
    if (looksRandom(data, std::min(available, kSpreadSample))) {
        if (!probing) ++incompressibleRun_;
        return plain;
    }
    uint32_t want = std::min<uint32_t>(available, maxInflated_);
    // Borrowed for this piece only; a state that failed to set up is not
    // given back, and its piece goes plain.
    std::unique_ptr<Deflater> deflater = deflaterPool().take(windowBits_);
    struct GiveBack {
        std::unique_ptr<Deflater> &d;
        ~GiveBack() { deflaterPool().give(std::move(d)); }
    } giveBack{deflater};
    auto deflate = [&](uint32_t length, size_t limit) {
        deflatedBytes_ += length;
        return deflater->pack(data, length, limit, packed);
    };
    // After a piece that did not shrink, a sample first: random data then
    // costs the deflate of a sample, not of a whole piece, and data that
    // shrinks still shows it in a sample.
    if (incompressibleRun_ > 0) {
        const uint32_t sample = std::min(available, kProbeSample);
        if (!deflate(sample, sample) || packed.size() >= sample * kWorthPacking) {
            packed.clear();
            if (!probing) ++incompressibleRun_;
            return plain;
        }
    }
    // Aim at a full request: the recent ratio says how much data that is.
    const double guess = static_cast<double>(chunk) * ratio_ * kPackAim;
    if (guess < want) want = std::max(plain, static_cast<uint32_t>(guess) / kPageSize * kPageSize);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Room for twice a request, so that a piece that is too large tells
        // by how much.
        const bool whole = deflate(want, 2 * size_t{chunk});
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
