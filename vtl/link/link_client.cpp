#include "link/link_client.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/error_text.h"
#include "common/trace.h"
#include "devcore/sha256.h"

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint32_t kMinChunk = 64;
constexpr int kGrowAfter = 16;  // good answers in a row before the request size doubles

long long toMs(Clock::TimePoint::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

using Digest = std::array<uint8_t, kDigestSize>;

// OpenSSL's SHA-256 (the processor's SHA instructions where it has them):
// every written block is hashed once, on every link at once.
Digest sha256(const uint8_t *data, size_t length) {
    Digest d;
    SHA256(data, length, d.data());
    return d;
}

// Measured slowness above kSlownessCounts stretches time-outs, by
// kSlownessRoom times the smoothed figure to leave room to spare.
constexpr double kSlownessCounts = 1.2;
constexpr double kSlownessRoom = 1.5;

}  // namespace

// zlib's raw inflate for compressed READ_Z answers; one per link, reset for
// each answer.
struct LinkClient::Unpacker {
    Unpacker() { ok = inflateInit2(&z, -15) == Z_OK; }
    ~Unpacker() {
        if (ok) inflateEnd(&z);
    }
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // nullptr when `in` is one whole stream whose output is exactly `length`
    // bytes, else what is wrong with it.
    const char *unpack(std::span<const uint8_t> in, uint8_t *out, uint32_t length) {
        if (!ok || inflateReset(&z) != Z_OK) return "a compressed read answer could not be decoded";
        z.next_in = const_cast<uint8_t *>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out;
        z.avail_out = length;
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

LinkClient::LinkClient(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label,
                       Clock &clock)
    : port_(std::move(port)),
      baud_(baud),
      label_(std::move(label)),
      clock_(clock),
      rxBuffer_(kFrameOverhead + kMaxPayload),
      random_(std::random_device{}()) {}

LinkClient::~LinkClient() {
    close();
}

microseconds LinkClient::measuredTime(size_t bytes) const {
    const microseconds line = lineTime(bytes);
    // Measured slowness counts with room to spare: it is a smoothed figure.
    const double factor = slowness_ > kSlownessCounts ? slowness_ * kSlownessRoom : 1.0;
    return microseconds(static_cast<int64_t>(static_cast<double>(line.count()) * factor) + 1);
}

// What a resynchronisation inside an operation waits for at most: a device
// that stalls, and then everything queued ahead of the answer to its SYNC.
microseconds LinkClient::stallAllowance(size_t queuedAnswers) const {
    if (queuedAnswers == 0) {
        return milliseconds(kStallGiveUpMs) + lineTime(answerSize(Command::kRead, maxChunk_));
    }
    return milliseconds(kStallGiveUpMs) + measuredTime(queuedAnswers);
}

Identity LinkClient::clampedTimes(const Identity &id) const {
    Identity t = id;
    const uint32_t blocks = std::max<uint32_t>(1, id.largeEraseUnit / 65536);
    t.largeEraseMs = std::min(id.largeEraseMs, kMaxEraseMsPer64K * blocks);
    t.smallEraseMs = std::min(id.smallEraseMs, kMaxSmallEraseMs);
    t.pageProgramUs = std::min(id.pageProgramUs, kMaxPageProgramUs);
    t.digestKiBPerSec = std::max(id.digestKiBPerSec, kMinDigestKiBPerSec);
    return t;
}

bool LinkClient::countUnasked(size_t bytes) {
    const uint64_t skipped = decoder_.skippedBytes();
    unasked_ += bytes + (skipped - skippedSeen_);
    skippedSeen_ = skipped;
    if (unasked_ > kMaxUnasked) flooded_ = true;
    return !flooded_;
}

void LinkClient::noteAnswered() {
    skippedSeen_ = decoder_.skippedBytes();
    unasked_ = 0;
}

std::string LinkClient::lineFailureText() const {
    if (flooded_) {
        return format(
            "the device sends more than the protocol allows (%llu bytes that answer nothing "
            "since its last answer)",
            static_cast<unsigned long long>(unasked_));
    }
    return "port error: " + portErrorText();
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

Status LinkClient::fail(std::string text) const {
    trace(kTraceErrors, "%s: %s", label_.c_str(), text.c_str());
    return Status::failure(std::move(text));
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

LinkClient::Rx LinkClient::receive(Frame &frame, TimePoint deadline) {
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
        if (!countUnasked(0)) return Rx::kError;
        const auto now = clock_.now();
        if (now >= deadline) return Rx::kTimeout;
        const size_t want = std::min(decoder_.bytesWanted(), rxBuffer_.size());
        const IoResult r = port_->readExact(
            rxBuffer_.data(), want, std::chrono::duration_cast<microseconds>(deadline - now));
        decoder_.push(rxBuffer_.data(), r.count);
        if (r.count > 0) lastByteAt_ = clock_.now();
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

bool LinkClient::synchronise(int attempts, TimePoint giveUpAt, bool flushFirst) {
    if (!port_) return false;
    if (flushFirst) {
        port_->flush();
        decoder_.reset();
        noteAnswered();
    }
    const microseconds baseQuiet =
        measuredTime(requestSize(Command::kSync) + answerSize(Command::kSync)) +
        milliseconds(kSyncQuietMs);
    // The answer to any SYNC of this synchronisation will do: a device that
    // stalled answers all of them in turn once it goes on.
    std::vector<uint32_t> tokens;
    const auto began = clock_.now();
    int slowAttempts = 0;
    for (int attempt = 1;; ++attempt) {
        const uint32_t token = static_cast<uint32_t>(random_());
        tokens.push_back(token);
        const auto frame =
            encodeRequest(SyncRequest{token, session_, kProtocolVersion}, nextSequence({}));
        if (!send(frame, "SYNC")) return false;
        // After a second of trying, waits grow (up to 16 times), so a long
        // wait for a stalled device sends a few SYNCs, not hundreds; short
        // waits (a device back from a refused speed within 500 ms) keep
        // trying at the first pace.
        if (clock_.now() - began > std::chrono::seconds(1)) ++slowAttempts;
        const microseconds quiet = baseQuiet * (1 << std::min(slowAttempts, 4));
        const Rx rx = awaitSyncAnswer(tokens, quiet);
        if (rx == Rx::kFrame) return true;
        if (rx == Rx::kError) return false;
        trace(kTraceErrors, "%s: SYNC %d at %u baud: no answer", label_.c_str(), attempt, baud_);
        // A false frame start in what came must not swallow the next answer.
        decoder_.reset();
        if (attempt >= attempts && clock_.now() >= giveUpAt) return false;
    }
}

// Waits for the answer to one of the SYNCs with `tokens`, the last of them
// sent just now, and takes the identity from it (kFrame). Every other frame
// that comes extends the wait by `quiet`, up to the time a window of answers
// still in flight may take to come before it.
LinkClient::Rx LinkClient::awaitSyncAnswer(const std::vector<uint32_t> &tokens,
                                           microseconds quiet) {
    const auto sent = clock_.now();
    const microseconds cap =
        measuredTime(static_cast<size_t>(window_) * answerSize(Command::kRead, maxChunk_) +
                     answerSize(Command::kSync)) +
        milliseconds(kSyncDrainMarginMs);
    auto deadline = sent + quiet;
    for (;;) {
        Frame f;
        const Rx rx = receive(f, deadline);
        if (rx != Rx::kFrame) return rx;
        const auto r = decodeResponse(f);
        if (r && r->command == Command::kSync && r->status == DeviceStatus::kOk) {
            const auto body = decodeSyncBody(r->body);
            if (body && std::find(tokens.begin(), tokens.end(), body->token) != tokens.end()) {
                identity_ = body->identity;
                noteAnswered();
                return Rx::kFrame;
            }
        }
        if (!countUnasked(f.payload.size() + kFrameOverhead)) return Rx::kError;
        deadline = std::min(sent + cap, std::max(deadline, clock_.now() + quiet));
    }
}

Status LinkClient::connect() {
    const auto start = clock_.now();
    session_ = static_cast<uint32_t>(random_()) | 1u;
    flooded_ = false;
    if (!synchronise(kSyncAttempts, start, true)) {
        if (portError_ != 0 || flooded_) return fail(lineFailureText());
        return fail(format("no answer from a device at %u baud (%d SYNC attempts in %lld ms)",
                           baud_, kSyncAttempts, toMs(clock_.now() - start)));
    }
    // A later version keeps what earlier ones have; what it adds comes with
    // capability bits.
    if (identity_.version < kOldestProtocolVersion) {
        return fail(format("the device speaks link protocol %u, this library %u to %u",
                           identity_.version, kOldestProtocolVersion, kProtocolVersion));
    }
    maxChunk_ = std::clamp<uint32_t>(identity_.maxData, kMinChunk, kMaxData);
    timing_ = clampedTimes(identity_);
    slowness_ = 1.0;
    knowledge_.clear();
    packer_.reset();
    if (identity_.has(kCapWriteDeflate) && WritePacker::decodable(identity_.deflateWindowBits)) {
        packer_ = std::make_unique<WritePacker>(
            identity_.deflateWindowBits, std::min<uint32_t>(identity_.maxInflated, kMaxInflated));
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
    return {};
}

Status LinkClient::resync() {
    if (!port_) return fail("resynchronise: the link is closed");
    ++stats_.resyncs;
    if (!synchronise(kSyncAttempts, clock_.now() + stallAllowance(), true)) {
        if (flooded_) return fail("resynchronise: " + lineFailureText());
        return fail(format("resynchronise: no answer from the device at %u baud", baud_));
    }
    trace(kTraceOperations, "%s: resynchronised at %u baud", label_.c_str(), baud_);
    return {};
}

Status LinkClient::changeSpeed(uint32_t baud) {
    const std::string name = format("speed change to %u baud", baud);
    if (!port_ || !connected_) return fail(name + ": the link is not connected");
    if (baud < kMinBaud || baud > kMaxBaud) {
        return fail(
            format("%s: unsupported baud rate (%u to %u)", name.c_str(), kMinBaud, kMaxBaud));
    }
    const uint32_t old = baud_;
    if (baud == old) return resync();

    port_->flush();
    decoder_.reset();
    const uint8_t seq = nextSequence({});
    if (!send(encodeRequest(SetSpeedRequest{baud}, seq), "SET_SPEED")) {
        return fail(name + ": port error: " + portErrorText());
    }
    const auto deadline =
        clock_.now() + lineTime(requestSize(Command::kSetSpeed) + answerSize(Command::kSetSpeed)) +
        milliseconds(kReplyMarginMs);
    std::optional<DeviceStatus> status;
    while (!status) {
        Frame f;
        const Rx rx = receive(f, deadline);
        if (rx == Rx::kError) return fail(name + ": " + lineFailureText());
        if (rx == Rx::kTimeout) return fallBack(old, name, "no answer to the request");
        const auto r = decodeResponse(f);
        if (r && r->command == Command::kSetSpeed && r->sequence == seq) status = r->status;
    }
    if (*status != DeviceStatus::kOk) return fail(name + ": " + statusText(*status));
    std::string why;
    if (!port_->setSpeed(baud, why)) return fallBack(old, name, "this port: " + why);
    baud_ = baud;
    if (!synchronise(kSyncAttempts, clock_.now(), true)) {
        return fallBack(old, name, "no answer at the new speed");
    }
    trace(kTraceOperations, "%s: now at %u baud", label_.c_str(), baud_);
    return {};
}

// The device may already be at the new speed; it goes back to the old one
// when no good frame reaches it there within kSpeedConfirmMs.
Status LinkClient::fallBack(uint32_t old, const std::string &name, const std::string &why) {
    std::string ignored;
    port_->setSpeed(old, ignored);
    baud_ = old;
    ++stats_.resyncs;
    const bool back = synchronise(
        kSyncAttempts, clock_.now() + milliseconds(kSpeedConfirmMs + kSpeedFallbackMarginMs), true);
    return fail(name + ": " + why +
                (back ? format("; link back at %u baud", old)
                      : format("; no answer at %u baud either: link lost", old)));
}

Status LinkClient::checkRange(const Operation &op) {
    if (!port_ || !connected_) return fail(op.name + ": the link is not connected");
    if (op.splittable() && op.length > kMaxTransfer) {
        return fail(format("%s: more than %u bytes in one call", op.name.c_str(), kMaxTransfer));
    }
    uint64_t end = uint64_t{op.address} + op.length;
    if (op.kind == OperationKind::kErase) {
        if (op.unit == 0) return fail(op.name + ": the device announced no erase unit");
        end = (end + op.unit - 1) / op.unit * op.unit;
    }
    if (op.length > 0 && end > identity_.flashSize) {
        return fail(format("%s: address beyond flash (the device has %u bytes)", op.name.c_str(),
                           identity_.flashSize));
    }
    return {};
}

Status LinkClient::run(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    if (op.length == 0 && op.kind != OperationKind::kReboot) return {};
    return Transfer(*this, op).run();
}

// A READ_Z answer: the encoding byte, then the data, plain or raw deflate.
const char *LinkClient::unpackRead(std::span<const uint8_t> body, uint8_t *out, uint32_t length) {
    if (body.empty()) return "a read answer without its encoding";
    const auto data = body.subspan(1);
    switch (static_cast<ReadEncoding>(body[0])) {
        case ReadEncoding::kPlain:
            if (data.size() != length) {
                return data.size() > length ? "a read answer longer than asked"
                                            : "a read answer shorter than asked";
            }
            std::memcpy(out, data.data(), length);
            return nullptr;
        case ReadEncoding::kDeflate:
            if (const char *why = unpacker_->unpack(data, out, length)) return why;
            ++stats_.packedAnswers;
            stats_.packedAnswerBytes += length;
            return nullptr;
    }
    return "a read answer in an unknown encoding";
}

void LinkClient::refusePacked(Command command, const std::string &name) {
    if (command == Command::kWriteDeflate && packer_) {
        packer_.reset();
    } else if (command == Command::kReadDeflate && unpacker_) {
        unpacker_.reset();
    } else {
        return;
    }
    trace(kTraceErrors,
          "%s: %s: the device does not know %s although it announced it; plain %s for the rest "
          "of the session",
          label_.c_str(), name.c_str(), commandName(command),
          command == Command::kWriteDeflate ? "writes" : "reads");
}

// Sizes the next piece of a compressed write and packs it (write_packer.h).
uint32_t LinkClient::pack(const Operation &op, const Piece &piece, std::vector<uint8_t> &packed) {
    packed.clear();
    if (!packer_) return std::min(piece.length, chunk_);
    const uint32_t take =
        packer_->pack(op.source + (piece.address - op.address), piece.length, chunk_, packed);
    if (!packed.empty()) {
        ++stats_.packedRequests;
        stats_.packedBytes += take;
    }
    return take;
}

Status LinkClient::erase(uint32_t address, uint32_t length, uint32_t unit) {
    Operation op{OperationKind::kErase, Command::kErase, address, length,
                 format("erase 0x%08X+%u in %u KiB units", address, length, unit / 1024)};
    op.unit = unit;
    Status status = run(op);
    if (length > 0 && unit > 0) {
        const uint64_t begin = address / unit * uint64_t{unit};
        const uint64_t end = (uint64_t{address} + length + unit - 1) / unit * unit;
        if (status.ok()) {
            knowledge_.noteErased(begin, end);
        } else {
            knowledge_.forget(begin, end);  // a failed erase may have done any part of it
        }
    }
    return status;
}

Status LinkClient::digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]) {
    Operation op{OperationKind::kDigest, Command::kDigest, address, length,
                 format("digest 0x%08X+%u", address, length)};
    op.target = out;
    if (!identity_.has(kCapDigest)) return fail(op.name + ": the device has no digest command");
    if (Status s = checkRange(op); !s.ok()) return s;
    if (length == 0) {
        devcore::Sha256::digest(nullptr, 0, out);
        return {};
    }
    return run(op);
}

Status LinkClient::write(uint32_t address, const uint8_t *data, uint32_t length) {
    Operation op{OperationKind::kWrite, Command::kWrite, address, length,
                 format("write 0x%08X+%u", address, length)};
    op.source = data;
    if (data == nullptr && length > 0) return fail(op.name + ": no data");
    if (Status s = checkRange(op); !s.ok()) return s;
    if (length == 0) return {};
    op.partial = true;
    op.pieces = knowledge_.piecesToSend(address, data, length);
    for (const auto &p : op.pieces) length -= p.length;
    stats_.bytesSkipped += length;
    op.compress = packer_ != nullptr;
    Digest trailing{};
    bool trailingGood = false;
    if (identity_.has(kCapDigest)) {
        op.digestOut = trailing.data();
        op.digestGood = &trailingGood;
    }
    Status status = run(op);
    if (status.ok()) status = verifyWritten(op, trailingGood ? &trailing : nullptr);
    if (!status.ok()) {
        knowledge_.forget(address, uint64_t{address} + op.length);
        return status;
    }
    knowledge_.noteWritten(address, data, op.length);
    return {};
}

// The flash must hold what was written: the device's digest of the range
// (or, from a device without one, the range read back) against the data.
Status LinkClient::verifyWritten(const Operation &op, const Digest *trailing) {
    bool same = false;
    const char *how = "its digest";
    if (trailing != nullptr) same = *trailing == sha256(op.source, op.length);
    // A digest that travelled behind the writes may have been taken before a
    // lost write's resend reached the flash: a mismatch is asked again now
    // that every write is answered, and only that answer decides.
    if (same) return {};
    if (identity_.has(kCapDigest)) {
        Digest device;
        if (Status s = digest(op.address, op.length, device.data()); !s.ok()) {
            return fail(op.name + ": the written range could not be checked: " + s.message());
        }
        same = device == sha256(op.source, op.length);
    } else {
        how = "what it reads back";
        std::vector<uint8_t> back(op.length);
        Operation readBack{OperationKind::kRead, Command::kRead, op.address, op.length,
                           op.name + " (read back)"};
        readBack.target = back.data();
        if (Status s = run(readBack); !s.ok()) return s;
        same = std::memcmp(back.data(), op.source, op.length) == 0;
    }
    if (same) return {};
    return fail(op.name + ": the flash does not hold the data written (" + how +
                " differs): the range was probably not erased, or the flash failed");
}

Status LinkClient::read(uint32_t address, uint8_t *data, uint32_t length) {
    Operation op{OperationKind::kRead, Command::kRead, address, length,
                 format("read 0x%08X+%u", address, length)};
    op.target = data;
    if (data == nullptr && length > 0) return fail(op.name + ": no buffer");
    if (length == 0) return run(op);
    if (!identity_.has(kCapDigest)) return readTwice(op);
    return readChecked(op);
}

// Two reads that agree are taken; on a mismatch a third read decides (the
// one of the first two it equals), else the read fails. A device without
// digests gives the host no other check of what crosses the line.
Status LinkClient::readTwice(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    std::vector<std::vector<uint8_t>> reads;
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (Status s = run(op); !s.ok()) return s;
        const std::vector<uint8_t> got(op.target, op.target + op.length);
        if (std::find(reads.begin(), reads.end(), got) != reads.end()) return {};
        if (!reads.empty()) {
            ++stats_.readMismatches;
            trace(kTraceErrors, "%s: %s: read %d differs from the earlier read(s)", label_.c_str(),
                  op.name.c_str(), attempt);
        }
        reads.push_back(got);
    }
    std::memset(op.target, 0, op.length);
    return fail(
        format("%s: %d reads of the range gave %d different contents: the device reads "
               "its flash unreliably",
               op.name.c_str(), kReadAttempts, kReadAttempts));
}

// A read checked against the device's digest: from what this handle knows
// the range holds when the digest confirms it, otherwise over the line,
// again (a bounded number of times) while the bytes differ from the digest.
Status LinkClient::readChecked(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    Digest device;
    bool haveDigest = false;
    auto takeDigest = [&]() -> Status {
        if (Status s = digest(op.address, op.length, device.data()); !s.ok()) {
            return fail(op.name + ": " + s.message());
        }
        haveDigest = true;
        return {};
    };
    if (identity_.has(kCapDigest) && knowledge_.verified(op.address, op.length, op.target)) {
        // Written and confirmed by the device's digest on this handle, and
        // not touched since: asking again would tell nothing new.
        ++stats_.readsFromMemory;
        trace(kTraceOperations, "%s: %s: just written and verified on this handle", label_.c_str(),
              op.name.c_str());
        return {};
    }
    std::vector<uint8_t> known;
    if (knowledge_.known(op.address, op.length, known)) {
        if (Status s = takeDigest(); !s.ok()) return s;
        if (device == sha256(known.data(), known.size())) {
            std::memcpy(op.target, known.data(), op.length);
            ++stats_.readsFromMemory;
            trace(kTraceOperations, "%s: %s: contents known and confirmed by the device's digest",
                  label_.c_str(), op.name.c_str());
            return {};
        }
    }
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (Status s = run(op); !s.ok()) return s;
        // A fresh digest for every repeat: the wrong one may have been the
        // digest's answer rather than the data.
        if (!haveDigest || attempt > 1) {
            if (Status s = takeDigest(); !s.ok()) return s;
        }
        if (device == sha256(op.target, op.length)) return {};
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

Status LinkClient::reboot() {
    return run(Operation{OperationKind::kReboot, Command::kReboot, 0, 0, "reboot"});
}

void LinkClient::close() {
    if (!port_) return;
    if (connected_) {
        // Tell the device the session is over, so that it listens for the
        // next host at any speed. Nobody waits for long on a closing link.
        const uint8_t seq = nextSequence({});
        if (send(encodeRequest(ByeRequest{}, seq), "BYE")) {
            const auto deadline = clock_.now() +
                                  lineTime(requestSize(Command::kBye) + answerSize(Command::kBye)) +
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
