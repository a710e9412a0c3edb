#include "link/link_client.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "common/error_text.h"
#include "common/trace.h"
#include "devcore/sha256.h"

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint32_t kMinChunk = 64;
constexpr int kGrowAfter = 16;  // good answers in a row before the request size doubles
// What a device may take to answer REBOOT: it checks its image first.
constexpr milliseconds kRebootAllowance{1000};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

long long toMs(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

using Digest = std::array<uint8_t, kDigestSize>;

Digest sha256(const uint8_t *data, size_t length) {
    Digest d;
    devcore::Sha256::digest(data, length, d.data());
    return d;
}

constexpr uint32_t kPageSize = 256;  // the unit of erased-page skipping
constexpr size_t kMaxErasedRanges = 64;
// A piece that shrinks by less than this goes plain: decoding costs the
// device time, and a frame of plain data is never larger.
constexpr double kWorthPacking = 0.97;

}  // namespace

struct LinkClient::Op {
    Op(Kind k, Command c) : kind(k), command(c) {}
    Kind kind;
    Command command;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t unit = 0;
    const uint8_t *source = nullptr;
    uint8_t *target = nullptr;
    std::string name;  // "write 0x00010000+65536": starts every message
    // Writes: the parts of the range to send (all-0xFF pages of an erased
    // range left out), when `partial`; and whether data may go as WRITE_Z.
    bool partial = false;
    std::vector<Piece> pieces;
    bool compress = false;
};

// zlib's raw deflate with the window the device decodes; one per link,
// reset for each piece.
struct LinkClient::Deflater {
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

// zlib's raw inflate for compressed READ_Z answers; one per link, reset for
// each answer.
struct LinkClient::Unpacker {
    Unpacker() { ok = inflateInit2(&z, -15) == Z_OK; }
    ~Unpacker() {
        if (ok) inflateEnd(&z);
    }
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // True when `in` is one whole stream whose output is exactly `length` bytes.
    bool unpack(std::span<const uint8_t> in, uint8_t *out, uint32_t length) {
        if (!ok || inflateReset(&z) != Z_OK) return false;
        z.next_in = const_cast<uint8_t *>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out;
        z.avail_out = length;
        const int r = inflate(&z, Z_FINISH);
        return r == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
    }

    z_stream z{};
    bool ok = false;
};

struct LinkClient::Piece {
    uint32_t address = 0;
    uint32_t length = 0;
    int attempts = 0;  // sends so far
};

struct LinkClient::Flight {
    uint8_t sequence = 0;
    Command command = Command::kSync;
    std::vector<uint8_t> packed;  // WRITE_Z data; empty: a plain request
    Clock::time_point sentAt{};
    bool fence = false;  // a SYNC behind the last request (see run())
    uint32_t token = 0;  // the fence's SYNC token
    Piece piece;
    std::vector<uint8_t> frame;
    size_t answerSize = 0;
    microseconds deviceTime{0};
};

LinkClient::LinkClient(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label)
    : port_(std::move(port)),
      baud_(baud),
      label_(std::move(label)),
      rxBuffer_(kFrameOverhead + kMaxPayload),
      random_(std::random_device{}()) {}

LinkClient::~LinkClient() {
    close();
}

microseconds LinkClient::measuredTime(size_t bytes) const {
    const microseconds line = lineTime(bytes);
    // Measured slowness counts with room to spare: it is a smoothed figure.
    const double factor = slowness_ > 1.2 ? slowness_ * 1.5 : 1.0;
    return microseconds(static_cast<int64_t>(static_cast<double>(line.count()) * factor) + 1);
}

// What a resynchronisation inside an operation waits for at most: a device
// that stalls, and then everything queued ahead of the answer to its SYNC.
microseconds LinkClient::stallAllowance() const {
    return milliseconds(kStallGiveUpMs) +
           measuredTime(static_cast<size_t>(window_ + 1) * readResponseSize(maxChunk_));
}

// Every time-out is built on this: a port reached over a network adds its
// round trip.
microseconds LinkClient::lineTime(size_t bytes) const {
    return microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / std::max<uint32_t>(baud_, 1) +
                        1) +
           (port_ ? port_->extraLatency() : microseconds{0});
}

std::string LinkClient::portErrorText() const {
    return port_ ? port_->errorText(portError_) : vtl::errorText(portError_);
}

bool LinkClient::fail(std::string text) {
    error_ = std::move(text);
    trace(kTraceErrors, "%s: %s", label_.c_str(), error_.c_str());
    return false;
}

bool LinkClient::send(const std::vector<uint8_t> &bytes, const char *what) {
    if (!port_) {
        portError_ = EBADF;
        return false;
    }
    if (tracing(kTraceFrames)) {
        trace(kTraceFrames, "%s: > %s seq %u, %zu bytes", label_.c_str(), what, bytes[5],
              bytes.size());
    }
    // A device that is slow or stalled takes the bytes late, and the port's
    // queue may be full of earlier requests: allow as long as a stall.
    const IoResult r = port_->write(bytes.data(), bytes.size(),
                                    measuredTime(bytes.size()) * 2 + milliseconds(kStallGiveUpMs));
    if (r.status == IoStatus::kOk) return true;
    portError_ = r.status == IoStatus::kTimeout ? ETIMEDOUT : r.error;
    return false;
}

LinkClient::Rx LinkClient::receive(Frame &frame, Clock::time_point deadline) {
    for (;;) {
        if (auto f = decoder_.next()) {
            frame = std::move(*f);
            if (tracing(kTraceFrames)) {
                const uint8_t status = frame.payload.empty() ? 0xFF : frame.payload[0];
                trace(kTraceFrames, "%s: < %s seq %u, status %u, %zu bytes", label_.c_str(),
                      commandName(static_cast<Command>(frame.command & ~kResponseBit)),
                      frame.sequence, status, frame.payload.size() + kFrameOverhead);
            }
            return Rx::kFrame;
        }
        const auto now = Clock::now();
        if (now >= deadline) return Rx::kTimeout;
        const size_t want = std::min(decoder_.bytesWanted(), rxBuffer_.size());
        const IoResult r = port_->readExact(
            rxBuffer_.data(), want, std::chrono::duration_cast<microseconds>(deadline - now));
        decoder_.push(rxBuffer_.data(), r.count);
        if (r.count > 0) lastByteAt_ = Clock::now();
        if (r.status == IoStatus::kError) {
            portError_ = r.error;
            return Rx::kError;
        }
        if (r.status == IoStatus::kTimeout && r.count < want) return Rx::kTimeout;
    }
}

uint8_t LinkClient::nextSequence(const std::vector<uint8_t> &busy) {
    do {
        ++sequence_;
    } while (std::find(busy.begin(), busy.end(), sequence_) != busy.end());
    return sequence_;
}

void LinkClient::shrinkChunk() {
    chunk_ = std::max(kMinChunk, chunk_ / 2);
    goodRun_ = 0;
}

void LinkClient::growChunk() {
    if (++goodRun_ >= kGrowAfter && chunk_ < maxChunk_) {
        chunk_ = std::min(maxChunk_, chunk_ * 2);
        goodRun_ = 0;
    }
}

bool LinkClient::synchronise(int attempts, Clock::time_point giveUpAt, bool flushFirst) {
    if (!port_) return false;
    if (flushFirst) {
        port_->flush();
        decoder_.reset();
    }
    const microseconds baseQuiet =
        measuredTime(kSyncRequestSize + kSyncResponseSize) + milliseconds(kSyncQuietMs);
    // Answers to requests still in flight may come before the SYNC's own.
    const microseconds cap =
        measuredTime(static_cast<size_t>(window_) * readResponseSize(maxChunk_) +
                     kSyncResponseSize) +
        milliseconds(500);
    // The answer to any SYNC of this synchronisation will do: a device that
    // stalled answers all of them in turn once it goes on.
    std::vector<uint32_t> tokens;
    const auto began = Clock::now();
    int slowAttempts = 0;
    for (int attempt = 1;; ++attempt) {
        const uint32_t token = static_cast<uint32_t>(random_());
        tokens.push_back(token);
        const auto frame =
            encodeRequest(SyncRequest{token, session_, kProtocolVersion}, nextSequence({}));
        if (!send(frame, "SYNC")) return false;
        const auto sent = Clock::now();
        // After a second of trying, waits grow (up to 16 times), so a long
        // wait for a stalled device sends a few SYNCs, not hundreds; short
        // waits (a device back from a refused speed within 500 ms) keep
        // trying at the first pace.
        if (Clock::now() - began > std::chrono::seconds(1)) ++slowAttempts;
        const microseconds quiet = baseQuiet * (1 << std::min(slowAttempts, 4));
        auto deadline = sent + quiet;
        for (;;) {
            Frame f;
            const Rx rx = receive(f, deadline);
            if (rx == Rx::kError) return false;
            if (rx == Rx::kTimeout) break;
            const auto r = decodeResponse(f);
            if (r && r->command == Command::kSync && r->status == Status::kOk) {
                const auto body = decodeSyncBody(r->body);
                if (body && std::find(tokens.begin(), tokens.end(), body->token) != tokens.end()) {
                    identity_ = body->identity;
                    return true;
                }
            }
            deadline = std::min(sent + cap, std::max(deadline, Clock::now() + quiet));
        }
        trace(kTraceErrors, "%s: SYNC %d at %u baud: no answer", label_.c_str(), attempt, baud_);
        // A false frame start in what came must not swallow the next answer.
        decoder_.reset();
        if (attempt >= attempts && Clock::now() >= giveUpAt) return false;
    }
}

bool LinkClient::connect() {
    const auto start = Clock::now();
    session_ = static_cast<uint32_t>(random_()) | 1u;
    if (!synchronise(kSyncAttempts, start, true)) {
        if (portError_ != 0) return fail(std::string("port error: ") + portErrorText());
        return fail(format("no answer from a device at %u baud (%d SYNC attempts in %lld ms)",
                           baud_, kSyncAttempts, toMs(Clock::now() - start)));
    }
    // A later version keeps what earlier ones have; what it adds comes with
    // capability bits.
    if (identity_.version < kOldestProtocolVersion) {
        return fail(format("the device speaks link protocol %u, this library %u to %u",
                           identity_.version, kOldestProtocolVersion, kProtocolVersion));
    }
    maxChunk_ = std::clamp<uint32_t>(identity_.maxData, kMinChunk, kMaxData);
    slowness_ = 1.0;
    erased_.clear();
    written_.clear();
    writtenBytes_ = 0;
    deflater_.reset();
    if (identity_.has(kCapWriteDeflate) && identity_.deflateWindowBits >= 9) {
        deflater_ = std::make_unique<Deflater>(std::min<int>(identity_.deflateWindowBits, 15));
    }
    unpacker_.reset();
    if (identity_.has(kCapReadDeflate)) unpacker_ = std::make_unique<Unpacker>();
    chunk_ = maxChunk_;
    window_ = std::clamp<int>(identity_.window, 1, kWindow);
    connected_ = true;
    trace(kTraceOperations,
          "%s: connected at %u baud: protocol %u, flash %u bytes, erase units %u/%u, worst case "
          "%u/%u ms, %u us per page, capabilities 0x%X",
          label_.c_str(), baud_, identity_.version, identity_.flashSize, identity_.largeEraseUnit,
          identity_.smallEraseUnit, identity_.largeEraseMs, identity_.smallEraseMs,
          identity_.pageProgramUs, identity_.capabilities);
    return true;
}

bool LinkClient::resync() {
    if (!port_) return fail("resynchronise: the link is closed");
    ++stats_.resyncs;
    if (!synchronise(kSyncAttempts, Clock::now() + stallAllowance(), true)) {
        return fail(format("resynchronise: no answer from the device at %u baud", baud_));
    }
    trace(kTraceOperations, "%s: resynchronised at %u baud", label_.c_str(), baud_);
    return true;
}

bool LinkClient::changeSpeed(uint32_t baud) {
    const std::string name = format("speed change to %u baud", baud);
    if (!port_ || !connected_) return fail(name + ": the link is not connected");
    if (baud < kMinBaud || baud > kMaxBaud) {
        return fail(
            format("%s: unsupported baud rate (%u to %u)", name.c_str(), kMinBaud, kMaxBaud));
    }
    const uint32_t old = baud_;
    if (baud == old) return resync();

    // The device may already be at the new speed; it goes back to the old
    // one when no good frame reaches it there within kSpeedConfirmMs.
    auto fallBack = [&](const std::string &why) {
        std::string ignored;
        port_->setSpeed(old, ignored);
        baud_ = old;
        ++stats_.resyncs;
        const bool back =
            synchronise(kSyncAttempts, Clock::now() + milliseconds(kSpeedConfirmMs + 300), true);
        return fail(name + ": " + why +
                    (back ? format("; link back at %u baud", old)
                          : format("; no answer at %u baud either: link lost", old)));
    };

    port_->flush();
    decoder_.reset();
    const uint8_t seq = nextSequence({});
    if (!send(encodeRequest(SetSpeedRequest{baud}, seq), "SET_SPEED")) {
        return fail(name + ": port error: " + portErrorText());
    }
    const auto deadline = Clock::now() + lineTime(kFrameOverhead + 4 + kStatusResponseSize) +
                          milliseconds(kReplyMarginMs);
    std::optional<Status> status;
    while (!status) {
        Frame f;
        const Rx rx = receive(f, deadline);
        if (rx == Rx::kError) return fail(name + ": port error: " + portErrorText());
        if (rx == Rx::kTimeout) return fallBack("no answer to the request");
        const auto r = decodeResponse(f);
        if (r && r->command == Command::kSetSpeed && r->sequence == seq) status = r->status;
    }
    if (*status != Status::kOk) return fail(name + ": " + statusText(*status));
    std::string why;
    if (!port_->setSpeed(baud, why)) return fallBack("this port: " + why);
    baud_ = baud;
    if (!synchronise(kSyncAttempts, Clock::now(), true))
        return fallBack("no answer at the new speed");
    trace(kTraceOperations, "%s: now at %u baud", label_.c_str(), baud_);
    return true;
}

bool LinkClient::checkRange(const Op &op) {
    if (!port_ || !connected_) return fail(op.name + ": the link is not connected");
    if ((op.kind == Kind::kWrite || op.kind == Kind::kRead) && op.length > 65536) {
        return fail(op.name + ": more than 65536 bytes in one call");
    }
    uint64_t end = uint64_t{op.address} + op.length;
    if (op.kind == Kind::kErase) {
        if (op.unit == 0) return fail(op.name + ": the device announced no erase unit");
        end = (end + op.unit - 1) / op.unit * op.unit;
    }
    if (op.length > 0 && end > identity_.flashSize) {
        return fail(format("%s: address beyond flash (the device has %u bytes)", op.name.c_str(),
                           identity_.flashSize));
    }
    return true;
}

bool LinkClient::run(const Op &op) {
    if (!checkRange(op)) return false;
    if (op.length == 0 && op.kind != Kind::kReboot) return true;
    const auto start = Clock::now();
    const bool splittable = op.kind == Kind::kWrite || op.kind == Kind::kRead;
    std::deque<Piece> todo;
    if (op.partial) {
        todo.assign(op.pieces.begin(), op.pieces.end());
    } else {
        todo.push_back({op.address, op.length, 0});
    }
    auto lastAnswer = Clock::now();
    std::deque<Flight> flight;  // in the order they went out
    std::deque<Flight> again;   // to be sent again unchanged
    uint64_t sent = 0;
    uint64_t repeated = 0;

    // After a failed operation the answers still in flight are drained so
    // that the next operation starts on a quiet line.
    auto abandon = [&](std::string text) {
        synchronise(kSyncAttempts, Clock::now(), true);
        return fail(std::move(text));
    };
    auto where = [&](const Piece &p) {
        return splittable && p.length != op.length ? format(" (at 0x%08X+%u)", p.address, p.length)
                                                   : std::string();
    };
    auto exhausted = [&](const Piece &p) {
        return abandon(format("%s: no good answer after %d attempts%s (line errors)",
                              op.name.c_str(), kMaxFrameAttempts, where(p).c_str()));
    };
    auto busySequences = [&] {
        std::vector<uint8_t> busy;
        for (const auto &f : flight) busy.push_back(f.sequence);
        for (const auto &f : again) busy.push_back(f.sequence);
        return busy;
    };
    auto build = [&](Flight &f) {
        const Piece &p = f.piece;
        f.command = op.command;
        switch (op.kind) {
            case Kind::kWrite: {
                if (f.packed.empty()) {
                    const WriteRequest w{p.address,
                                         {op.source + (p.address - op.address), p.length}};
                    encodeRequest(w, f.sequence, f.frame);
                } else {
                    encodeRequest(WriteDeflateRequest{p.address, p.length, f.packed}, f.sequence,
                                  f.frame);
                    f.command = Command::kWriteDeflate;
                }
                f.answerSize = kStatusResponseSize;
                const uint32_t pages = (p.address + p.length - 1) / 256 - p.address / 256 + 1;
                f.deviceTime = microseconds(int64_t{pages} * identity_.pageProgramUs);
                break;
            }
            case Kind::kRead:
                if (unpacker_) {
                    encodeRequest(ReadDeflateRequest{p.address, p.length}, f.sequence, f.frame);
                    f.command = Command::kReadDeflate;
                    f.answerSize = readDeflateResponseSize(p.length);
                } else {
                    encodeRequest(ReadRequest{p.address, p.length}, f.sequence, f.frame);
                    f.answerSize = readResponseSize(p.length);
                }
                break;
            case Kind::kErase: {
                encodeRequest(EraseRequest{p.address, p.length, op.unit}, f.sequence, f.frame);
                f.answerSize = kStatusResponseSize;
                const uint64_t units =
                    (uint64_t{p.address} + p.length - 1) / op.unit - p.address / op.unit + 1;
                const uint32_t ms = op.unit == identity_.largeEraseUnit ? identity_.largeEraseMs
                                                                        : identity_.smallEraseMs;
                f.deviceTime = milliseconds(static_cast<int64_t>(units * ms));
                break;
            }
            case Kind::kReboot:
                encodeRequest(RebootRequest{}, f.sequence, f.frame);
                f.answerSize = kStatusResponseSize;
                f.deviceTime = kRebootAllowance;
                break;
            case Kind::kDigest: {
                encodeRequest(DigestRequest{p.address, p.length}, f.sequence, f.frame);
                f.answerSize = kDigestResponseSize;
                const uint64_t rate =
                    uint64_t{std::max<uint32_t>(identity_.digestKiBPerSec, 1)} * 1024;
                f.deviceTime =
                    microseconds(static_cast<int64_t>(uint64_t{p.length} * 1000000 / rate));
                break;
            }
        }
    };

    // Puts a request that got no good answer back in line; false when it has
    // used up its attempts.
    auto retry = [&](Flight &&f) {
        if (f.piece.attempts >= kMaxFrameAttempts) return false;
        // The device takes a repeat for one only while it is recent: an old
        // request goes out again as a new one.
        if (static_cast<uint8_t>(sequence_ - f.sequence) >= 128) {
            if (splittable) {
                todo.push_front(f.piece);
            } else {
                f.sequence = nextSequence(busySequences());
                f.frame.clear();
                build(f);
                again.push_back(std::move(f));
            }
            return true;
        }
        // The first repeat is unchanged, so a device that executed the
        // request and lost only its answer recognises it; a request that
        // fails again is split when the request size has shrunk below it.
        if (splittable && f.piece.attempts >= 2 && f.piece.length > chunk_) {
            std::vector<Piece> parts;
            // Fresh pieces get fresh attempts: halving can happen only a few
            // times, so the sends per byte stay bounded.
            for (uint32_t off = 0; off < f.piece.length; off += chunk_) {
                parts.push_back({f.piece.address + off, std::min(chunk_, f.piece.length - off), 0});
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
        } else {
            again.push_back(std::move(f));
        }
        return true;
    };

    for (;;) {
        while (static_cast<int>(flight.size()) < window_) {
            Flight f;
            if (!again.empty()) {
                f = std::move(again.front());
                again.pop_front();
                ++repeated;
                ++stats_.framesRepeated;
            } else if (!todo.empty()) {
                Piece &front = todo.front();
                f.piece = front;
                uint32_t take = front.length;
                if (op.compress) {
                    take = pack(op, front, f.packed);
                } else if (splittable) {
                    take = std::min(take, chunk_);
                }
                f.piece.length = take;
                if (take < front.length) {
                    front.address += take;
                    front.length -= take;
                } else {
                    todo.pop_front();
                }
                f.sequence = nextSequence(busySequences());
                build(f);
            } else {
                break;
            }
            ++f.piece.attempts;
            f.sentAt = Clock::now();
            if (!send(f.frame, commandName(f.command))) {
                return fail(op.name + ": port error: " + portErrorText());
            }
            ++sent;
            ++stats_.framesSent;
            flight.push_back(std::move(f));
        }
        const bool waiting =
            std::any_of(flight.begin(), flight.end(), [](const Flight &f) { return !f.fence; });
        if (!waiting) break;  // an unanswered fence is left behind; its late answer is ignored
        // A fence behind the requests in flight: the device answers in order,
        // so the fence's answer shows at once which requests before it were
        // lost, where otherwise only a time-out would tell. One is out at a
        // time: about one small SYNC per window of requests.
        if (std::none_of(flight.begin(), flight.end(), [](const Flight &f) { return f.fence; })) {
            Flight f;
            f.fence = true;
            f.token = static_cast<uint32_t>(random_());
            f.sequence = nextSequence(busySequences());
            encodeRequest(SyncRequest{f.token, session_, kProtocolVersion}, f.sequence, f.frame);
            f.answerSize = kSyncResponseSize;
            if (!send(f.frame, "SYNC")) {
                return fail(op.name + ": port error: " + portErrorText());
            }
            flight.push_back(std::move(f));
        }

        // The oldest request is answered first: its answer is due once every
        // request in flight has crossed (they may still sit in the port's
        // send queue), the device has done its work and the answer has come
        // back.
        size_t bytes = flight.front().answerSize;
        for (const auto &f : flight) bytes += f.frame.size();
        const microseconds allowance =
            measuredTime(bytes) + flight.front().deviceTime + milliseconds(kReplyMarginMs);
        Frame frame;
        const auto waitStart = Clock::now();
        const Rx rx = receive(frame, waitStart + allowance);
        if (rx == Rx::kError) return fail(op.name + ": port error: " + portErrorText());
        // A frame still arriving is progress, not a lost link: the device is
        // slower than its line. Wait on, and count on it being slower.
        if (rx == Rx::kTimeout && decoder_.midFrame() && lastByteAt_ > waitStart) {
            slowness_ = std::min(slowness_ * 2, 1000.0);
            trace(kTraceErrors, "%s: %s: answer still arriving after %lld ms; waiting longer",
                  label_.c_str(), op.name.c_str(),
                  static_cast<long long>(allowance.count() / 1000));
            continue;
        }
        if (rx == Rx::kTimeout) {
            ++stats_.timeouts;
            trace(kTraceErrors,
                  "%s: %s: no answer within %lld ms to %zu request(s); resynchronising",
                  label_.c_str(), op.name.c_str(), static_cast<long long>(allowance.count() / 1000),
                  flight.size());
            shrinkChunk();
            ++stats_.resyncs;
            if (!synchronise(kSyncAttempts, Clock::now() + stallAllowance(), true)) {
                return fail(op.name + ": no answer from the device (link lost)");
            }
            while (!flight.empty()) {
                Flight f = std::move(flight.front());
                flight.pop_front();
                if (!f.fence && !retry(std::move(f))) return exhausted(f.piece);
            }
            continue;
        }
        const auto r = decodeResponse(frame);
        auto answers = [&](const Flight &f) {
            if (f.sequence != r->sequence) return false;
            if (!f.fence) return r->command == f.command;
            const auto body = r->command == Command::kSync ? decodeSyncBody(r->body) : std::nullopt;
            return body && body->token == f.token;
        };
        size_t k = 0;
        while (r && k < flight.size() && !answers(flight[k])) ++k;
        if (!r || k == flight.size()) {
            if (r && r->command == Command::kSync) continue;  // a late fence answer
            ++stats_.strayFrames;
            trace(kTraceErrors, "%s: %s: ignoring a stray or repeated answer (seq %u)",
                  label_.c_str(), op.name.c_str(), frame.sequence);
            continue;
        }
        // The device answers in order: requests sent before this one that
        // are still waiting were lost on the way, or their answers were.
        for (size_t i = 0; i < k; ++i) {
            Flight f = std::move(flight.front());
            flight.pop_front();
            if (f.fence) continue;
            ++stats_.lostAnswers;
            trace(kTraceErrors,
                  "%s: %s: request seq %u (0x%08X+%u) got no answer; sending it again",
                  label_.c_str(), op.name.c_str(), f.sequence, f.piece.address, f.piece.length);
            shrinkChunk();
            if (!retry(std::move(f))) return exhausted(f.piece);
        }
        Flight f = std::move(flight.front());
        flight.pop_front();
        if (f.fence) continue;
        if (splittable) {
            // How long this answer took against what the line predicts (and
            // about the typical quarter of the device's worst-case time):
            // from the later of its send and the previous answer, to now.
            const auto now = Clock::now();
            const auto since = std::max(f.sentAt, lastAnswer);
            lastAnswer = now;
            const double expected =
                static_cast<double>((lineTime(std::max(f.frame.size(), f.answerSize)) +
                                     f.deviceTime / 4 + milliseconds(2))
                                        .count());
            const double took =
                static_cast<double>(std::chrono::duration_cast<microseconds>(now - since).count());
            slowness_ = std::clamp(0.7 * slowness_ + 0.3 * (took / expected), 1.0, 1000.0);
        }
        if (r->status != Status::kOk) {
            return abandon(op.name + ": " + statusText(r->status) + where(f.piece));
        }
        if (op.kind == Kind::kRead) {
            uint8_t *to = op.target + (f.piece.address - op.address);
            const bool good = f.command == Command::kReadDeflate
                                  ? unpackRead(r->body, to, f.piece.length)
                                  : r->body.size() == f.piece.length;
            if (!good) {
                ++stats_.strayFrames;
                shrinkChunk();
                if (!retry(std::move(f))) return exhausted(f.piece);
                continue;
            }
            if (f.command == Command::kRead) std::memcpy(to, r->body.data(), f.piece.length);
        } else if (op.kind == Kind::kDigest) {
            if (r->body.size() != kDigestSize) {
                ++stats_.strayFrames;
                if (!retry(std::move(f))) return exhausted(f.piece);
                continue;
            }
            std::memcpy(op.target, r->body.data(), kDigestSize);
        }
        growChunk();
    }
    trace(kTraceOperations, "%s: %s: ok in %.1f ms (%llu requests, %llu sent again)",
          label_.c_str(), op.name.c_str(),
          std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
          static_cast<unsigned long long>(sent - repeated),
          static_cast<unsigned long long>(repeated));
    return true;
}

// A READ_Z answer: the encoding byte, then the data, plain or raw deflate.
bool LinkClient::unpackRead(std::span<const uint8_t> body, uint8_t *out, uint32_t length) {
    if (body.empty()) return false;
    const auto data = body.subspan(1);
    switch (static_cast<ReadEncoding>(body[0])) {
        case ReadEncoding::kPlain:
            if (data.size() != length) return false;
            std::memcpy(out, data.data(), length);
            return true;
        case ReadEncoding::kDeflate:
            if (!unpacker_->unpack(data, out, length)) return false;
            ++stats_.packedAnswers;
            stats_.packedAnswerBytes += length;
            return true;
    }
    return false;
}

// Sizes the next piece of a compressed write and packs it. Returns the
// number of data bytes it covers; `packed` stays empty when the piece goes
// plain (it does not shrink, or the device cannot decode it).
uint32_t LinkClient::pack(const Op &op, const Piece &piece, std::vector<uint8_t> &packed) {
    packed.clear();
    const uint32_t plain = std::min(piece.length, chunk_);
    if (!deflater_) return plain;
    // Data that did not shrink lately is tried again only now and then.
    if (incompressibleRun_ >= 3 && incompressibleRun_++ % 8 != 0) return plain;
    const uint32_t limit = std::min<uint32_t>(identity_.maxInflated, kMaxInflated);
    uint32_t want = std::min<uint32_t>(piece.length, limit);
    // Aim at a full request: the recent ratio says how much data that is.
    const double guess = static_cast<double>(chunk_) * packRatio_ * 0.97;
    if (guess < want) want = std::max(plain, static_cast<uint32_t>(guess) / kPageSize * kPageSize);
    const uint8_t *data = op.source + (piece.address - op.address);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Room for twice a request, so that a piece that is too large tells
        // by how much.
        const bool whole = deflater_->pack(data, want, 2 * size_t{chunk_}, packed);
        const double size = whole ? static_cast<double>(packed.size()) : 2.0 * chunk_;
        if (whole && size >= want * kWorthPacking) break;  // does not shrink
        if (whole && packed.size() <= chunk_) {
            packRatio_ = static_cast<double>(want) / size;
            incompressibleRun_ = 0;
            ++stats_.packedRequests;
            stats_.packedBytes += want;
            return want;
        }
        // Too much for one request: a piece smaller in proportion.
        const auto smaller = static_cast<uint32_t>(want * (chunk_ / size) * 0.97);
        if (smaller <= plain) break;
        want = smaller / kPageSize * kPageSize;
    }
    packed.clear();
    ++incompressibleRun_;
    return plain;
}

// The parts of a write to send: all-0xFF pages inside a range erased on this
// handle already hold their data.
std::vector<LinkClient::Piece> LinkClient::piecesToSend(uint32_t address, const uint8_t *data,
                                                        uint32_t length) const {
    std::vector<Piece> pieces;
    const uint64_t end = uint64_t{address} + length;
    for (uint64_t at = address; at < end;) {
        const uint64_t pageEnd = std::min<uint64_t>(end, (at / kPageSize + 1) * kPageSize);
        bool skip = std::all_of(data + (at - address), data + (pageEnd - address),
                                [](uint8_t b) { return b == 0xFF; });
        if (skip) {
            skip = std::any_of(erased_.begin(), erased_.end(), [&](const auto &range) {
                return range.first <= at && pageEnd <= range.second;
            });
        }
        if (!skip) {
            if (!pieces.empty() && pieces.back().address + pieces.back().length == at) {
                pieces.back().length += static_cast<uint32_t>(pageEnd - at);
            } else {
                pieces.push_back(
                    {static_cast<uint32_t>(at), static_cast<uint32_t>(pageEnd - at), 0});
            }
        }
        at = pageEnd;
    }
    return pieces;
}

// Fills `out` with what this handle knows the range holds; false when any
// byte is unknown.
bool LinkClient::knownContents(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const {
    const uint64_t end = uint64_t{address} + length;
    out.assign(length, 0xFF);
    std::vector<bool> known(length, false);
    auto mark = [&](uint64_t begin, uint64_t stop, const uint8_t *bytes) {
        begin = std::max<uint64_t>(begin, address);
        for (uint64_t a = begin; a < std::min(stop, end); ++a) {
            known[a - address] = true;
            out[a - address] = bytes ? bytes[a] : 0xFF;
        }
    };
    for (const auto &range : erased_) mark(range.first, range.second, nullptr);
    for (const auto &w : written_) {
        mark(w.address, w.address + uint64_t{w.bytes.size()}, w.bytes.data() - w.address);
    }
    return std::all_of(known.begin(), known.end(), [](bool k) { return k; });
}

void LinkClient::forget(uint64_t begin, uint64_t end) {
    for (auto it = written_.begin(); it != written_.end();) {
        if (it->address < end && begin < it->address + uint64_t{it->bytes.size()}) {
            writtenBytes_ -= it->bytes.size();
            it = written_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto &r : erased_) {
        if (r.second <= begin || end <= r.first) {
            kept.push_back(r);
            continue;
        }
        if (r.first < begin) kept.push_back({r.first, begin});
        if (end < r.second) kept.push_back({end, r.second});
    }
    erased_ = std::move(kept);
}

void LinkClient::noteErased(uint64_t begin, uint64_t end) {
    forget(begin, end);
    erased_.push_back({begin, end});
    std::sort(erased_.begin(), erased_.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &r : erased_) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    // Knowing less is always safe: the smallest ranges go first.
    while (merged.size() > kMaxErasedRanges) {
        merged.erase(std::min_element(
            merged.begin(), merged.end(),
            [](const auto &a, const auto &b) { return a.second - a.first < b.second - b.first; }));
    }
    erased_ = std::move(merged);
}

void LinkClient::noteWritten(uint32_t address, const uint8_t *data, uint32_t length) {
    forget(address, uint64_t{address} + length);
    if (length > kKeepWritten) return;
    written_.push_back({address, std::vector<uint8_t>(data, data + length)});
    writtenBytes_ += length;
    while (writtenBytes_ > kKeepWritten) {
        writtenBytes_ -= written_.front().bytes.size();
        written_.pop_front();
    }
}

bool LinkClient::erase(uint32_t address, uint32_t length, uint32_t unit) {
    Op op{Kind::kErase, Command::kErase};
    op.address = address;
    op.length = length;
    op.unit = unit;
    op.name = format("erase 0x%08X+%u in %u KiB units", address, length, unit / 1024);
    const bool ok = run(op);
    if (length > 0 && unit > 0) {
        const uint64_t begin = address / unit * uint64_t{unit};
        const uint64_t end = (uint64_t{address} + length + unit - 1) / unit * unit;
        if (ok) {
            noteErased(begin, end);
        } else {
            forget(begin, end);  // a failed erase may have done any part of it
        }
    }
    return ok;
}

bool LinkClient::digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]) {
    Op op{Kind::kDigest, Command::kDigest};
    op.address = address;
    op.length = length;
    op.target = out;
    op.name = format("digest 0x%08X+%u", address, length);
    if (!identity_.has(kCapDigest)) return fail(op.name + ": the device has no digest command");
    if (!checkRange(op)) return false;
    if (length == 0) {
        devcore::Sha256::digest(nullptr, 0, out);
        return true;
    }
    return run(op);
}

bool LinkClient::write(uint32_t address, const uint8_t *data, uint32_t length) {
    Op op{Kind::kWrite, Command::kWrite};
    op.address = address;
    op.length = length;
    op.source = data;
    op.name = format("write 0x%08X+%u", address, length);
    if (data == nullptr && length > 0) return fail(op.name + ": no data");
    if (!checkRange(op)) return false;
    if (length == 0) return true;
    op.partial = true;
    op.pieces = piecesToSend(address, data, length);
    for (const auto &p : op.pieces) length -= p.length;
    stats_.bytesSkipped += length;
    op.compress = deflater_ != nullptr;
    const uint64_t end = uint64_t{address} + op.length;
    if (!run(op) || !verifyWritten(op)) {
        forget(address, end);
        return false;
    }
    noteWritten(address, data, op.length);
    return true;
}

// The flash must hold what was written: the device's digest of the range
// (or, from a device without one, the range read back) against the data.
bool LinkClient::verifyWritten(const Op &op) {
    bool same = false;
    const char *how = "its digest";
    if (identity_.has(kCapDigest)) {
        Digest device;
        if (!digest(op.address, op.length, device.data())) {
            return fail(op.name + ": the written range could not be checked: " + error_);
        }
        same = device == sha256(op.source, op.length);
    } else {
        how = "what it reads back";
        std::vector<uint8_t> back(op.length);
        Op readBack{Kind::kRead, Command::kRead};
        readBack.address = op.address;
        readBack.length = op.length;
        readBack.target = back.data();
        readBack.name = op.name + " (read back)";
        if (!run(readBack)) return false;
        same = std::memcmp(back.data(), op.source, op.length) == 0;
    }
    if (same) return true;
    return fail(op.name + ": the flash does not hold the data written (" + how +
                " differs): the range was probably not erased, or the flash failed");
}

bool LinkClient::read(uint32_t address, uint8_t *data, uint32_t length) {
    Op op{Kind::kRead, Command::kRead};
    op.address = address;
    op.length = length;
    op.target = data;
    op.name = format("read 0x%08X+%u", address, length);
    if (data == nullptr && length > 0) return fail(op.name + ": no buffer");
    if (!identity_.has(kCapDigest) || length == 0) return run(op);
    return readChecked(op);
}

// A read checked against the device's digest: from what this handle knows
// the range holds when the digest confirms it, otherwise over the line,
// again (a bounded number of times) while the bytes differ from the digest.
bool LinkClient::readChecked(const Op &op) {
    if (!checkRange(op)) return false;
    Digest device;
    bool haveDigest = false;
    std::vector<uint8_t> known;
    if (knownContents(op.address, op.length, known)) {
        if (!digest(op.address, op.length, device.data())) return fail(op.name + ": " + error_);
        haveDigest = true;
        if (device == sha256(known.data(), known.size())) {
            std::memcpy(op.target, known.data(), op.length);
            ++stats_.readsFromMemory;
            trace(kTraceOperations, "%s: %s: contents known and confirmed by the device's digest",
                  label_.c_str(), op.name.c_str());
            return true;
        }
    }
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (!run(op)) return false;
        // A fresh digest for every repeat: the wrong one may have been the
        // digest's answer rather than the data.
        if (!haveDigest || attempt > 1) {
            if (!digest(op.address, op.length, device.data())) return fail(op.name + ": " + error_);
        }
        haveDigest = true;
        if (device == sha256(op.target, op.length)) return true;
        ++stats_.readMismatches;
        trace(kTraceErrors,
              "%s: %s: the bytes received differ from the device's digest (read %d of %d)",
              label_.c_str(), op.name.c_str(), attempt, kReadAttempts);
    }
    // Nothing of what arrived is offered as flash contents.
    std::memset(op.target, 0, op.length);
    return fail(
        format("%s: the bytes received differ from the device's digest of its flash in %d "
               "reads: the device reads its flash unreliably",
               op.name.c_str(), kReadAttempts));
}

bool LinkClient::reboot() {
    Op op{Kind::kReboot, Command::kReboot};
    op.name = "reboot";
    return run(op);
}

void LinkClient::close() {
    if (!port_) return;
    if (connected_) {
        // Tell the device the session is over, so that it listens for the
        // next host at any speed. Nobody waits for long on a closing link.
        const uint8_t seq = nextSequence({});
        if (send(encodeRequest(ByeRequest{}, seq), "BYE")) {
            const auto deadline = Clock::now() + lineTime(kFrameOverhead + kStatusResponseSize) +
                                  milliseconds(kSyncQuietMs);
            Frame f;
            while (receive(f, deadline) == Rx::kFrame) {
                const auto r = decodeResponse(f);
                if (r && r->command == Command::kBye && r->sequence == seq) break;
            }
        }
        connected_ = false;
    }
    port_->close();
    port_.reset();
}

}  // namespace vtl::link
