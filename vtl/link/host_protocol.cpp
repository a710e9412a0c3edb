/*
 * Converts typed requests into framed bytes, and received frames into typed responses and device
 * identities, keeping no state between calls. On the way out, encodeRequest() opens a frame, has
 * the payload written straight into the output vector, and closes the frame with the command and
 * sequence number. On the way in, decodeResponse() splits a frame into command, status and body,
 * and decodeSyncBody() reads a SYNC answer's body as an identity. Integers in both directions are
 * little-endian, and malformed input yields nullopt.
 */
#include "link/host_protocol.h"

#include <algorithm>

namespace vtl::link {
namespace {

// Appends to a vector it only references, so the bytes land behind whatever is already there, such
// as the header room startFrame() reserved.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t> &out) : out_(out) {}
    void u16(uint16_t v) {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  private:
    std::vector<uint8_t> &out_;
};

// A cursor over borrowed bytes. A read that would pass the end returns false and leaves the cursor
// where it was, so reads chained with && stop at the first missing field.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool u8(uint8_t &v) {
        if (pos_ + 1 > in_.size()) return false;
        v = in_[pos_++];
        return true;
    }
    bool u16(uint16_t &v) {
        if (pos_ + 2 > in_.size()) return false;
        v = static_cast<uint16_t>(in_[pos_] | in_[pos_ + 1] << 8);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t &v) {
        if (pos_ + 4 > in_.size()) return false;
        v = 0;
        // Each byte is widened to uint32_t before the shift; as a promoted int, a top byte of 0x80
        // or more shifted by 24 would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
        for (int i = 0; i < 4; ++i) v |= uint32_t{in_[pos_ + i]} << (8 * i);
        pos_ += 4;
        return true;
    }

    template <size_t N>
    bool bytes(std::array<uint8_t, N> &out) {
        if (pos_ + N > in_.size()) return false;
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
        pos_ += N;
        return true;
    }

  private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

bool knownCommand(uint8_t code) {
    return code >= static_cast<uint8_t>(Command::kSync) && code <= devcore::kLastCommand;
}

// Appends the payload of a request.
void encodePayload(const Request &request, std::vector<uint8_t> &payload) {
    // The order of writes in each branch is the wire layout. RebootRequest and ByeRequest match no
    // branch and have an empty payload; a new request type without a branch would also compile and
    // go out empty.
    Writer w(payload);
    std::visit(
        [&](const auto &r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SyncRequest>) {
                w.u32(r.token);
                w.u32(r.session);
                w.u16(r.version);
            } else if constexpr (std::is_same_v<T, SetSpeedRequest>) {
                w.u32(r.baud);
            } else if constexpr (std::is_same_v<T, EraseRequest>) {
                w.u32(r.address);
                w.u32(r.length);
                w.u32(r.unit);
            } else if constexpr (std::is_same_v<T, WriteRequest>) {
                w.u32(r.address);
                // No length is written for the data: it runs to the end of the payload, whose size
                // the frame header carries.
                w.bytes(r.data);
            } else if constexpr (std::is_same_v<T, ReadRequest> ||
                                 std::is_same_v<T, DigestRequest> ||
                                 std::is_same_v<T, ReadDeflateRequest>) {
                w.u32(r.address);
                w.u32(r.length);
            } else if constexpr (std::is_same_v<T, WriteDeflateRequest>) {
                w.u32(r.address);
                w.u32(r.length);
                w.bytes(r.data);
            }
        },
        request);
}

}  // namespace

const char *commandName(Command command) {
    switch (command) {
        case Command::kSync:
            return "SYNC";
        case Command::kSetSpeed:
            return "SET_SPEED";
        case Command::kErase:
            return "ERASE";
        case Command::kWrite:
            return "WRITE";
        case Command::kRead:
            return "READ";
        case Command::kReboot:
            return "REBOOT";
        case Command::kBye:
            return "BYE";
        case Command::kDigest:
            return "DIGEST";
        case Command::kWriteDeflate:
            return "WRITE_Z";
        case Command::kReadDeflate:
            return "READ_Z";
    }
    // Reached by codes outside the enum, since Line::receive() casts whatever command byte arrived
    // when it traces a frame.
    return "?";
}

const char *statusText(DeviceStatus status) {
    switch (status) {
        case DeviceStatus::kOk:
            return "ok";
        case DeviceStatus::kUnknownCommand:
            return "device does not know the command";
        case DeviceStatus::kBadRequest:
            return "device rejects the request as malformed";
        case DeviceStatus::kOutOfRange:
            return "address beyond flash";
        case DeviceStatus::kFlashFailed:
            return "device reports flash operation failed";
        case DeviceStatus::kBadSpeed:
            return "device does not support the speed";
    }
    return "device reports an unknown status";
}

Command commandOf(const Request &request) {
    // Indexed by the variant's alternative, so the order must match the type list of Request:
    // DigestRequest is alternative 7 and entry 7 is kDigest. Adding or moving an alternative means
    // changing both.
    static constexpr Command kByIndex[] = {
        Command::kSync,         Command::kSetSpeed,   Command::kErase, Command::kWrite,
        Command::kRead,         Command::kReboot,     Command::kBye,   Command::kDigest,
        Command::kWriteDeflate, Command::kReadDeflate};
    return kByIndex[request.index()];
}

void encodeRequest(const Request &request, uint8_t sequence, std::vector<uint8_t> &out) {
    // Counts the data plus the fixed fields before it: 4 bytes of address, or 8 with the length.
    // It only sizes the reservation; the 16 below covers the other requests, the longest being an
    // erase with 12 bytes.
    size_t data = 0;
    if (const auto *w = std::get_if<WriteRequest>(&request)) data = 4 + w->data.size();
    if (const auto *w = std::get_if<WriteDeflateRequest>(&request)) data = 8 + w->data.size();
    out.reserve(out.size() + kFrameOverhead + std::max<size_t>(data, 16));
    // An offset rather than a pointer, so it stays valid if the payload makes the vector
    // reallocate.
    const size_t begin = startFrame(out);
    encodePayload(request, out);
    finishFrame(static_cast<uint8_t>(commandOf(request)), sequence, begin, out);
}

std::vector<uint8_t> encodeRequest(const Request &request, uint8_t sequence) {
    std::vector<uint8_t> out;
    encodeRequest(request, sequence, out);
    return out;
}

std::optional<Response> decodeResponse(const Frame &frame) {
    if (!(frame.command & kResponseBit)) return std::nullopt;
    const uint8_t code = frame.command & ~kResponseBit;
    // The empty check must come before payload[0] is read as the status.
    if (!knownCommand(code) || frame.payload.empty()) return std::nullopt;
    Response r;
    r.command = static_cast<Command>(code);
    r.sequence = frame.sequence;
    // The status is not range-checked; statusText() has a fallback text for values it does not
    // know.
    r.status = static_cast<DeviceStatus>(frame.payload[0]);
    // The body points into the frame's payload, so the frame must outlive the response and its
    // payload must stay unchanged.
    r.body = std::span<const uint8_t>(frame.payload).subspan(1);
    return r;
}

std::optional<SyncBody> decodeSyncBody(std::span<const uint8_t> body) {
    // Fields the announced version does not carry keep their defaults, so a version 1 identity
    // ends up with capabilities 0 and jedecKnown false.
    SyncBody s;
    Identity &id = s.identity;
    Reader r(body);
    // A later protocol version may append fields; they are ignored here.
    if (!(r.u32(s.token) && r.u16(id.version) && r.u32(id.flashSize) && r.u32(id.largeEraseUnit) &&
          r.u32(id.smallEraseUnit) && r.u32(id.largeEraseMs) && r.u32(id.smallEraseMs) &&
          r.u32(id.pageProgramUs) && r.u16(id.maxData) && r.u8(id.window))) {
        return std::nullopt;
    }
    // Capabilities come with version 2; a version 1 device has none.
    if (id.version >= 2 && !(r.u32(id.capabilities) && r.u32(id.maxInflated) &&
                             r.u8(id.deflateWindowBits) && r.u32(id.digestKiBPerSec))) {
        // The announced version decides what must be present: version 2 with only the 33 bytes of
        // a version 1 body is refused, not read as version 1.
        return std::nullopt;
    }
    // The ids come with version 3. A length beyond the field is no identity.
    if (id.version >= 3) {
        uint8_t jedecFlags = 0;
        // The id field has its full width on the wire whatever its length says, so the flags
        // follow at a fixed place. The length check also protects the fill below, which would
        // otherwise start beyond the array's end.
        if (!(r.u8(id.uniqueIdLength) && r.bytes(id.uniqueId) && r.u8(jedecFlags) &&
              r.bytes(id.jedecId)) ||
            id.uniqueIdLength > id.uniqueId.size()) {
            return std::nullopt;
        }
        // Bytes beyond the length and an unknown JEDEC id read as zero, so
        // two identities of one device always compare equal.
        std::fill(id.uniqueId.begin() + id.uniqueIdLength, id.uniqueId.end(), 0);
        id.jedecKnown = (jedecFlags & devcore::kJedecKnown) != 0;
        if (!id.jedecKnown) id.jedecId.fill(0);
    }
    return s;
}

}  // namespace vtl::link
