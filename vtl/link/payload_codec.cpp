/*
 * Packs write data and decodes READ_Z answers; whether the packer or the unpacker exists is itself
 * the on/off switch for that direction. adopt() sets both from an identity, and both are off until
 * it runs. refuse() drops one of them, which then stays off until the next adopt(). Decoding
 * reports success as nullptr and failure as a fixed phrase, and counts a compressed answer only
 * once it has passed its checks.
 */
#include "link/payload_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/trace.h"

namespace vtl::link {

// zlib's raw inflate for compressed READ_Z answers; one per link, reset for
// each answer.
struct PayloadCodec::Unpacker {
    // Negative window bits select raw deflate, without zlib header or checksum; 15 is the largest
    // window, so a stream packed with a smaller one decodes too.
    Unpacker() { ok = inflateInit2(&z, -15) == Z_OK; }
    ~Unpacker() {
        if (ok) inflateEnd(&z);
    }
    // A copy would share zlib's internal state, and both destructors would free it.
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // nullptr when `in` is one whole stream whose output is exactly `length`
    // bytes, else what is wrong with it.
    const char *unpack(std::span<const uint8_t> in, uint8_t *out, uint32_t length) {
        // The reset drops whatever a failed answer left behind but keeps the allocated stream.
        if (!ok || inflateReset(&z) != Z_OK) return "a compressed read answer could not be decoded";
        z.next_in = const_cast<uint8_t *>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out;
        z.avail_out = length;
        // All input and the whole output buffer are at hand, so one call has to reach the stream's
        // end. If 4096 bytes were asked and the stream ends after 4000, avail_out is 96 and the
        // answer is refused.
        const int r = inflate(&z, Z_FINISH);
        if (r == Z_STREAM_END) {
            if (z.avail_out != 0) return "a compressed read answer shorter than asked";
            if (z.avail_in != 0) return "a compressed read answer with bytes after its end";
            return nullptr;
        }
        if (r == Z_DATA_ERROR) return "a compressed read answer that is not deflate";
        if (z.avail_out == 0) return "a compressed read answer longer than asked";
        return "a compressed read answer cut short";
    }

    z_stream z{};
    bool ok = false;
};

// Defined here because unique_ptr needs the complete Unpacker to delete it.
PayloadCodec::PayloadCodec() = default;
PayloadCodec::~PayloadCodec() = default;

void PayloadCodec::adopt(const Identity &id) {
    packer_.reset();
    if (id.has(kCapWriteDeflate) && WritePacker::decodable(id.deflateWindowBits)) {
        // The smaller limit wins, so a device announcing more than kMaxInflated is still held to
        // it.
        packer_ = std::make_unique<WritePacker>(id.deflateWindowBits,
                                                std::min<uint32_t>(id.maxInflated, kMaxInflated));
    }
    unpacker_.reset();
    if (id.has(kCapReadDeflate)) unpacker_ = std::make_unique<Unpacker>();
}

uint32_t PayloadCodec::pack(const Operation &op, const Piece &piece, uint32_t chunk,
                            std::vector<uint8_t> &packed, LinkStats &stats) {
    packed.clear();
    if (!packer_) return std::min(piece.length, chunk);
    // Piece addresses are absolute while `source` starts at the operation's address: for a write
    // at 0x10000, a piece at 0x11000 reads from offset 0x1000.
    const uint32_t take =
        packer_->pack(op.source + (piece.address - op.address), piece.length, chunk, packed);
    if (!packed.empty()) {
        ++stats.packedRequests;
        // Counts the bytes before packing, not the size of `packed`.
        stats.packedBytes += take;
    }
    return take;
}

// A READ_Z answer: the encoding byte, then the data, plain or raw deflate.
const char *PayloadCodec::unpackRead(std::span<const uint8_t> body, uint8_t *out, uint32_t length,
                                     LinkStats &stats) {
    if (body.empty()) return "a read answer without its encoding";
    const auto data = body.subspan(1);
    switch (static_cast<ReadEncoding>(body[0])) {
        case ReadEncoding::kPlain:
            // Checked before the copy, since `out` has room for just `length` bytes.
            if (data.size() != length) {
                return data.size() > length ? "a read answer longer than asked"
                                            : "a read answer shorter than asked";
            }
            std::memcpy(out, data.data(), length);
            return nullptr;
        case ReadEncoding::kDeflate:
            // Compressed answers after READ_Z was turned off come from a
            // device that does not keep to what it was asked.
            if (!unpacker_) return "a compressed read answer to a plain read";
            if (const char *why = unpacker_->unpack(data, out, length)) return why;
            ++stats.packedAnswers;
            stats.packedAnswerBytes += length;
            return nullptr;
    }
    return "a read answer in an unknown encoding";
}

void PayloadCodec::refuse(Command command, const Line &line, const std::string &name) {
    if (command == Command::kWriteDeflate && packer_) {
        packer_.reset();
    } else if (command == Command::kReadDeflate && unpacker_) {
        unpacker_.reset();
    } else {
        // Further refusals of a form already turned off end here, so it is traced once.
        return;
    }
    trace(kTraceErrors,
          "%s: %s: the device does not know %s although it announced it; plain %s for the rest "
          "of the session",
          line.label().c_str(), name.c_str(), commandName(command),
          command == Command::kWriteDeflate ? "writes" : "reads");
}

}  // namespace vtl::link
