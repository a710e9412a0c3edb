#include "device.h"

#include "crc.h"
#include "deflate.h"
#include "sha256.h"
#include "text.h"

namespace devcore {
namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void putLe16(uint8_t *&p, uint16_t v) {
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t *&p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// Commands whose repetition must not repeat their effect.
bool changesState(uint8_t command) {
    switch (static_cast<Command>(command)) {
        case Command::kSetSpeed:
        case Command::kErase:
        case Command::kWrite:
        case Command::kWriteDeflate:
        case Command::kReboot:
            return true;
        default:
            return false;
    }
}

// Both ways of writing are one kind of change: a host mixes them within one
// operation, and a repeat of either must still be recognised after the other.
uint8_t changeKind(uint8_t command) {
    return command == static_cast<uint8_t>(Command::kWriteDeflate)
               ? static_cast<uint8_t>(Command::kWrite)
               : command;
}

// Hashing speed announced when the board gives none: a software hash over a
// slow flash read.
constexpr uint32_t kDefaultDigestKiBPerSec = 256;

// The payload shape of each command; the data of WRITE is checked apart.
bool wellFormed(uint8_t command, size_t length) {
    const CommandCost &cost = costOf(static_cast<Command>(command));
    return cost.requestCarriesData ? length > cost.requestFixed : length == cost.requestFixed;
}

// Milliseconds an operation whose worst case is `worstMs` may take before
// the core gives up on it: twice the worst case, and at least a few ticks.
uint32_t patienceMs(uint32_t worstMs) {
    return 2 * worstMs + 10;
}

}  // namespace

Device::Device(Board &board, const DeviceConfig &config)
    : board_(board), config_(config), flash_(board.flashInfo()), speed_(config.initialBaud) {
    if (config_.maxData == 0 || config_.maxData > kMaxData) config_.maxData = kMaxData;
    if (config_.window == 0 || config_.window > kMaxWindow) config_.window = kMaxWindow;
    if (config_.protocolVersion < kOldestProtocolVersion ||
        config_.protocolVersion > kProtocolVersion)
        config_.protocolVersion = kProtocolVersion;
    largeUnit_ = flash_.largeEraseUnit != 0 ? flash_.largeEraseUnit : kLargeEraseUnit;
    smallUnit_ = flash_.smallEraseUnit != 0 ? flash_.smallEraseUnit : kSmallEraseUnit;
    const size_t n = board.uniqueId(uniqueId_, kMaxUniqueId);
    uniqueIdLength_ = static_cast<uint8_t>(n < kMaxUniqueId ? n : kMaxUniqueId);
}

void Device::logLine(const char *line) {
    board_.log(line);
}

bool Device::listening() const {
    return session_ == 0 || board_.millis() - lastGood_ > kSessionIdleMs;
}

void Device::poll() {
    uint8_t chunk[64];
    for (;;) {
        const size_t n = board_.uartRead(chunk, sizeof chunk);
        if (n == 0) break;
        receive(chunk, n);
    }
    tick();
}

void Device::receive(const uint8_t *data, size_t length) {
    if (length == 0) return;
    lastByte_ = board_.millis();
    while (length > 0) {
        size_t take = sizeof rx_ - rxLength_;
        if (take > length) take = length;
        for (size_t i = 0; i < take; ++i) rx_[rxLength_ + i] = data[i];
        rxLength_ += take;
        data += take;
        length -= take;
        // Leaves at most an unfinished frame, which is shorter than the
        // buffer, so the next round has room.
        parse();
    }
}

// Finds good frames in the bytes so far and handles them. Anything that
// fails a check is skipped one byte at a time, so a frame that starts inside
// garbage or inside a damaged frame is still found.
void Device::parse() {
    size_t start = 0;
    for (;;) {
        while (start < rxLength_ &&
               !(rx_[start] == kMarker0 && (start + 1 == rxLength_ || rx_[start + 1] == kMarker1)))
            ++start;
        const size_t avail = rxLength_ - start;
        if (avail < kHeaderSize) break;
        const uint8_t *p = rx_ + start;
        const size_t length = size_t{p[2]} | size_t{p[3]} << 8;
        if (crc8(p + 2, 4) != p[6] || length > kMaxPayload) {
            ++start;
            continue;
        }
        const size_t total = kFrameOverhead + length;
        if (avail < total) break;
        if (crc32(p, kHeaderSize + length) != le32(p + kHeaderSize + length)) {
            ++start;
            continue;
        }
        handle(p[4], p[5], p + kHeaderSize, length);
        start += total;
    }
    if (start == 0) return;
    for (size_t i = start; i < rxLength_; ++i) rx_[i - start] = rx_[i];
    rxLength_ -= start;
}

bool Device::midFrame() const {
    return rxLength_ > 0 && rx_[0] == kMarker0;
}

// A frame's bytes come back to back; a frame start followed by silence was
// false or lost its rest (a host that flushed its queue mid-frame, say).
// Without this, such a start would swallow the host's next small frames
// until its announced length was reached. Only silence counts: bytes that
// come late because this side was slow to take them arrive all at once.
void Device::tick() {
    const uint32_t now = board_.millis();
    if (midFrame() && now - lastByte_ > kFrameGapMs) {
        for (size_t i = 1; i < rxLength_; ++i) rx_[i - 1] = rx_[i];
        --rxLength_;
        parse();
    }
    if (confirming_ && now - confirmFrom_ >= kSpeedConfirmMs) {
        confirming_ = false;
        Line line;
        line.add("speed ").dec(speed_).add(" baud not confirmed; back at ").dec(previousSpeed_);
        logLine(line.add(" baud").text());
        speed_ = previousSpeed_;
        board_.uartSetSpeed(speed_);
    }
}

bool Device::nextDeadline(uint32_t &atMs) const {
    bool any = false;
    if (confirming_) {
        atMs = confirmFrom_ + kSpeedConfirmMs;
        any = true;
    }
    if (midFrame()) {
        const uint32_t stall = lastByte_ + kFrameGapMs + 1;
        const uint32_t now = board_.millis();
        if (!any || static_cast<int32_t>(stall - now) < static_cast<int32_t>(atMs - now))
            atMs = stall;
        any = true;
    }
    return any;
}

void Device::answer(uint8_t command, uint8_t sequence, Status status, const uint8_t *body,
                    size_t bodyLength) {
    uint32_t crc = 0;
    answerHead(command, sequence, status, bodyLength, crc);
    answerPart(body, bodyLength, crc);
    answerTail(crc);
}

void Device::answerHead(uint8_t command, uint8_t sequence, Status status, size_t bodyLength,
                        uint32_t &crc) {
    const size_t length = 1 + bodyLength;
    uint8_t head[kHeaderSize + 1];
    head[0] = kMarker0;
    head[1] = kMarker1;
    head[2] = static_cast<uint8_t>(length);
    head[3] = static_cast<uint8_t>(length >> 8);
    head[4] = static_cast<uint8_t>(command | kResponseBit);
    head[5] = sequence;
    head[6] = crc8(head + 2, 4);
    head[7] = static_cast<uint8_t>(status);
    crc = crc32(head, sizeof head);
    board_.uartWrite(head, sizeof head);
}

void Device::answerPart(const uint8_t *bytes, size_t length, uint32_t &crc) {
    if (length == 0) return;
    crc = crc32(bytes, length, crc);
    board_.uartWrite(bytes, length);
}

void Device::answerTail(uint32_t crc) {
    uint8_t tail[kTrailerSize];
    uint8_t *t = tail;
    putLe32(t, crc);
    board_.uartWrite(tail, sizeof tail);
}

void Device::handle(uint8_t command, uint8_t sequence, const uint8_t *payload, size_t length) {
    if (command & kResponseBit) return;  // an echo or another device's answer
    if (!board_.deliver(command, payload, length)) return;
    lastGood_ = board_.millis();
    confirming_ = false;  // a good frame at the new speed confirms it

    const uint8_t last = config_.protocolVersion >= 2 ? kLastCommand : kLastVersion1Command;
    if (command < kFirstCommand || command > last) {
        answer(command, sequence, Status::kUnknownCommand);
        return;
    }
    if (!wellFormed(command, length)) {
        answer(command, sequence, Status::kBadRequest);
        return;
    }

    ++requests_;
    if (!changesState(command)) {
        execute(command, sequence, payload, length);
        return;
    }
    Record &record = records_[sequence];
    const uint32_t check = crc32(payload, length);
    if (record.generation == generation_ && record.command == command && record.check == check &&
        requests_ - record.received <= kRecentRequests) {
        ++duplicates_;
        answer(command, sequence, static_cast<Status>(record.status));
        return;
    }
    // Records of another kind of change no longer count.
    if (changeKind(command) != lastChange_) {
        ++generation_;
        lastChange_ = changeKind(command);
    }
    // Kept before executing: a reboot may not return.
    record.generation = generation_;
    record.command = command;
    record.check = check;
    record.received = requests_;
    record.status = static_cast<uint8_t>(Status::kOk);
    record.status = static_cast<uint8_t>(execute(command, sequence, payload, length));
}

// Executes a well-formed request and answers it; returns the status sent.
Status Device::execute(uint8_t command, uint8_t sequence, const uint8_t *p, size_t length) {
    Status s = Status::kOk;
    switch (static_cast<Command>(command)) {
        case Command::kSync:
            return sync(sequence, le32(p), le32(p + 4));
        case Command::kSetSpeed:
            return setSpeed(sequence, le32(p));
        case Command::kRead:
            return read(sequence, le32(p), le32(p + 4));
        case Command::kReadDeflate:
            return readDeflate(sequence, le32(p), le32(p + 4));
        case Command::kDigest: {
            uint8_t digestBytes[kDigestSize];
            s = digest(le32(p), le32(p + 4), digestBytes);
            answer(command, sequence, s, s == Status::kOk ? digestBytes : nullptr,
                   s == Status::kOk ? kDigestSize : 0);
            return s;
        }
        case Command::kErase:
            s = erase(le32(p), le32(p + 4), le32(p + 8));
            break;
        case Command::kWrite: {
            const uint32_t n = static_cast<uint32_t>(length - 4);
            s = n > config_.maxData ? Status::kBadRequest : write(le32(p), p + 4, n);
            break;
        }
        case Command::kWriteDeflate:
            s = writeDeflate(le32(p), le32(p + 4), p + 8, length - 8);
            break;
        case Command::kReboot:
            answer(command, sequence, Status::kOk);
            board_.reboot();
            return Status::kOk;
        case Command::kBye:
            if (session_ != 0) {
                Line line;
                logLine(line.add("connection ").dec(connections_).add(" closed").text());
            }
            session_ = 0;
            break;
        default:
            s = Status::kUnknownCommand;
            break;
    }
    answer(command, sequence, s);
    return s;
}

// Answers with the token and the device's identity; a new session forgets
// the records and what was queued for the old host.
Status Device::sync(uint8_t sequence, uint32_t token, uint32_t session) {
    if (session != session_) {
        session_ = session;
        ++connections_;
        ++generation_;
        lastChange_ = 0;
        board_.uartDiscardOutput();
        Line line;
        line.add("connection ").dec(connections_).add(" at ").dec(speed_);
        logLine(line.add(" baud (session ").lowerHex(session_).add(")").text());
    }
    uint8_t body[4 + kIdentitySize];
    uint8_t *w = body;
    putLe32(w, token);
    putLe16(w, config_.protocolVersion);
    putLe32(w, flash_.size);
    putLe32(w, largeUnit_);
    putLe32(w, smallUnit_);
    putLe32(w, flash_.largeEraseMs);
    putLe32(w, flash_.smallEraseMs);
    putLe32(w, flash_.pageProgramUs);
    putLe16(w, config_.maxData);
    *w++ = config_.window;
    if (config_.protocolVersion >= 2) {
        putLe32(w, kCapDigest | kCapWriteDeflate | kCapReadDeflate);
        putLe32(w, kMaxInflated);
        *w++ = static_cast<uint8_t>(Inflater::kWindowBits);
        putLe32(w, flash_.digestKiBPerSec != 0 ? flash_.digestKiBPerSec : kDefaultDigestKiBPerSec);
    }
    if (config_.protocolVersion >= 3) {
        *w++ = uniqueIdLength_;
        for (size_t i = 0; i < kMaxUniqueId; ++i) *w++ = i < uniqueIdLength_ ? uniqueId_[i] : 0;
        *w++ = flash_.jedecKnown ? kJedecKnown : 0;
        for (size_t i = 0; i < kJedecIdSize; ++i) *w++ = flash_.jedecKnown ? flash_.jedecId[i] : 0;
    }
    const auto command = static_cast<uint8_t>(Command::kSync);
    answer(command, sequence, Status::kOk, body, static_cast<size_t>(w - body));
    return Status::kOk;
}

// Answers at the old speed, then switches; the host must confirm the new
// speed within the confirmation window or the device falls back.
Status Device::setSpeed(uint8_t sequence, uint32_t baud) {
    const auto command = static_cast<uint8_t>(Command::kSetSpeed);
    if (baud < kMinBaud || baud > kMaxBaud || !board_.uartSupports(baud)) {
        answer(command, sequence, Status::kBadSpeed);
        return Status::kBadSpeed;
    }
    answer(command, sequence, Status::kOk);
    previousSpeed_ = speed_;
    speed_ = baud;
    board_.uartSetSpeed(baud);
    confirming_ = true;
    confirmFrom_ = board_.millis();
    Line line;
    logLine(line.add("speed ").dec(baud).add(" baud").text());
    return Status::kOk;
}

// Brings a range the host may read into the data buffer.
Status Device::readIntoBuffer(uint32_t address, uint32_t length) {
    if (length == 0 || length > config_.maxData) return Status::kBadRequest;
    if (!inFlash(address, length)) return Status::kOutOfRange;
    if (!board_.flashRead(address, data_, length)) return Status::kFlashFailed;
    return Status::kOk;
}

// A plain read: the bytes in the answer, or a status without them.
Status Device::read(uint8_t sequence, uint32_t address, uint32_t length) {
    const auto command = static_cast<uint8_t>(Command::kRead);
    const Status s = readIntoBuffer(address, length);
    if (s == Status::kOk) {
        answer(command, sequence, s, data_, length);
    } else {
        answer(command, sequence, s);
    }
    return s;
}

bool Device::inFlash(uint32_t address, uint32_t length) const {
    return uint64_t{address} + length <= flash_.size;
}

bool Device::waitReady(uint32_t limitMs) {
    const uint32_t start = board_.millis();
    while (board_.flashBusy()) {
        if (board_.millis() - start > limitMs) return false;
    }
    return true;
}

// Erases unit after unit. A unit that is already blank is not erased:
// reading it takes milliseconds, an erase a large part of a second or more,
// and the flash holds the same afterwards either way (units come blank from
// the factory, so on a production line this is the common case).
Status Device::erase(uint32_t address, uint32_t length, uint32_t unit) {
    if (unit != largeUnit_ && unit != smallUnit_) return Status::kBadRequest;
    if (!inFlash(address, length)) return Status::kOutOfRange;
    if (length == 0) return Status::kOk;
    const uint32_t worst = unit == largeUnit_ ? flash_.largeEraseMs : flash_.smallEraseMs;
    const uint64_t end = uint64_t{address} + length;
    for (uint64_t at = address / unit * uint64_t{unit}; at < end; at += unit) {
        bool blank = false;
        if (!unitBlank(static_cast<uint32_t>(at), unit, blank)) return Status::kFlashFailed;
        if (blank) continue;
        if (!board_.flashErase(static_cast<uint32_t>(at), unit) || !waitReady(patienceMs(worst)))
            return Status::kFlashFailed;
    }
    return Status::kOk;
}

// Whether every byte of the unit is 0xFF, read a buffer at a time and
// stopping at the first byte that is not; false when the flash could not be
// read.
bool Device::unitBlank(uint32_t address, uint32_t unit, bool &blank) {
    blank = false;
    for (uint32_t done = 0; done < unit;) {
        const uint32_t n = unit - done < kMaxData ? unit - done : kMaxData;
        if (!board_.flashRead(address + done, data_, n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            if (data_[i] != 0xFF) return true;
        }
        done += n;
    }
    blank = true;
    return true;
}

Status Device::write(uint32_t address, const uint8_t *data, uint32_t length) {
    if (!inFlash(address, length)) return Status::kOutOfRange;
    const uint32_t limit = patienceMs((flash_.pageProgramUs + 999) / 1000);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t at = address + done;
        uint32_t n = kPageSize - at % kPageSize;
        if (n > length - done) n = length - done;
        bool blank = true;
        for (uint32_t i = 0; i < n && blank; ++i) blank = data[done + i] == 0xFF;
        if (!blank && (!board_.flashProgram(at, data + done, n) || !waitReady(limit)))
            return Status::kFlashFailed;
        done += n;
    }
    return Status::kOk;
}

// The range is hashed from the core's own reads of the flash, a buffer at a
// time.
Status Device::digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]) {
    if (!inFlash(address, length)) return Status::kOutOfRange;
    Sha256 sha;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = length - done < kMaxData ? length - done : kMaxData;
        if (!board_.flashRead(address + done, data_, n)) return Status::kFlashFailed;
        sha.update(data_, n);
        done += n;
    }
    sha.finish(out);
    return Status::kOk;
}

// Decodes the stream and programs its output a window at a time. The range
// is checked before anything is programmed; a stream that does not decode to
// exactly `length` bytes is refused as malformed (the frame's CRC makes that
// a host fault, and the host's digest finds whatever was programmed before
// the fault showed).
Status Device::writeDeflate(uint32_t address, uint32_t length, const uint8_t *data, size_t size) {
    if (length == 0 || length > kMaxInflated || size > config_.maxData) return Status::kBadRequest;
    if (!inFlash(address, length)) return Status::kOutOfRange;
    struct Sink {
        Device *device;
        uint32_t at;
        Status status;
    } sink{this, address, Status::kOk};
    auto program = [](void *context, const uint8_t *bytes, size_t n) {
        auto *s = static_cast<Sink *>(context);
        s->status = s->device->write(s->at, bytes, static_cast<uint32_t>(n));
        s->at += static_cast<uint32_t>(n);
        return s->status == Status::kOk;
    };
    size_t produced = 0;
    const Inflater::Result r = inflater_.run(data, size, length, program, &sink, produced);
    if (r == Inflater::Result::kSinkRefused) return sink.status;
    if (r != Inflater::Result::kOk || produced != length) return Status::kBadRequest;
    return Status::kOk;
}

// Reads the range into the data buffer and answers it compressed when that
// is shorter, plain otherwise. The stream is encoded twice, first only
// counted, so that no buffer holds it: the frame's length comes first on
// the line.
Status Device::readDeflate(uint8_t sequence, uint32_t address, uint32_t length) {
    const auto command = static_cast<uint8_t>(Command::kReadDeflate);
    const Status s = readIntoBuffer(address, length);
    if (s != Status::kOk) {
        answer(command, sequence, s);
        return s;
    }
    static_assert(Inflater::kScratchWords >= Deflater::kHashSize);
    Deflater deflater(inflater_.scratch());
    const size_t packed = deflater.run(data_, length, length, nullptr, nullptr);
    const uint8_t encoding =
        static_cast<uint8_t>(packed != 0 ? ReadEncoding::kDeflate : ReadEncoding::kPlain);
    uint32_t crc = 0;
    answerHead(command, sequence, s, 1 + (packed != 0 ? packed : length), crc);
    answerPart(&encoding, 1, crc);
    if (packed == 0) {
        answerPart(data_, length, crc);
    } else {
        struct Out {
            Device *device;
            uint32_t crc;
        } out{this, crc};
        auto send = [](void *context, const uint8_t *bytes, size_t n) {
            auto *o = static_cast<Out *>(context);
            o->device->answerPart(bytes, n, o->crc);
        };
        deflater.run(data_, length, length, send, &out);
        crc = out.crc;
    }
    answerTail(crc);
    return s;
}

}  // namespace devcore
