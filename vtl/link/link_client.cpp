#include "link/link_client.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "common/error_text.h"
#include "common/trace.h"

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
};

struct LinkClient::Piece {
    uint32_t address = 0;
    uint32_t length = 0;
    int attempts = 0;  // sends so far
};

struct LinkClient::Flight {
    uint8_t sequence = 0;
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
    const IoResult r =
        port_->write(bytes.data(), bytes.size(), lineTime(bytes.size()) * 2 + milliseconds(1000));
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
    const microseconds quiet =
        lineTime(kSyncRequestSize + kSyncResponseSize) + milliseconds(kSyncQuietMs);
    // Answers to requests still in flight may come before the SYNC's own.
    const microseconds cap =
        lineTime(static_cast<size_t>(window_) * readResponseSize(maxChunk_) + kSyncResponseSize) +
        milliseconds(500);
    for (int attempt = 1;; ++attempt) {
        const uint32_t token = static_cast<uint32_t>(random_());
        const auto frame =
            encodeRequest(SyncRequest{token, session_, kProtocolVersion}, nextSequence({}));
        if (!send(frame, "SYNC")) return false;
        const auto sent = Clock::now();
        auto deadline = sent + quiet;
        for (;;) {
            Frame f;
            const Rx rx = receive(f, deadline);
            if (rx == Rx::kError) return false;
            if (rx == Rx::kTimeout) break;
            const auto r = decodeResponse(f);
            if (r && r->command == Command::kSync && r->status == Status::kOk) {
                const auto body = decodeSyncBody(r->body);
                if (body && body->token == token) {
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
    if (identity_.version != kProtocolVersion) {
        return fail(format("the device speaks link protocol %u, this library %u", identity_.version,
                           kProtocolVersion));
    }
    maxChunk_ = std::clamp<uint32_t>(identity_.maxData, kMinChunk, kMaxData);
    chunk_ = maxChunk_;
    window_ = std::clamp<int>(identity_.window, 1, kWindow);
    connected_ = true;
    trace(kTraceOperations,
          "%s: connected at %u baud: protocol %u, flash %u bytes, erase units %u/%u, worst case "
          "%u/%u ms, %u us per page",
          label_.c_str(), baud_, identity_.version, identity_.flashSize, identity_.largeEraseUnit,
          identity_.smallEraseUnit, identity_.largeEraseMs, identity_.smallEraseMs,
          identity_.pageProgramUs);
    return true;
}

bool LinkClient::resync() {
    if (!port_) return fail("resynchronise: the link is closed");
    ++stats_.resyncs;
    if (!synchronise(kSyncAttempts, Clock::now(), true)) {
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
    std::deque<Piece> todo{{op.address, op.length, 0}};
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
        switch (op.kind) {
            case Kind::kWrite: {
                const WriteRequest w{p.address, {op.source + (p.address - op.address), p.length}};
                encodeRequest(w, f.sequence, f.frame);
                f.answerSize = kStatusResponseSize;
                const uint32_t pages = (p.address + p.length - 1) / 256 - p.address / 256 + 1;
                f.deviceTime = microseconds(int64_t{pages} * identity_.pageProgramUs);
                break;
            }
            case Kind::kRead:
                encodeRequest(ReadRequest{p.address, p.length}, f.sequence, f.frame);
                f.answerSize = readResponseSize(p.length);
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
                if (splittable && front.length > chunk_) {
                    f.piece.length = chunk_;
                    front.address += chunk_;
                    front.length -= chunk_;
                } else {
                    todo.pop_front();
                }
                f.sequence = nextSequence(busySequences());
                build(f);
            } else {
                break;
            }
            ++f.piece.attempts;
            if (!send(f.frame, commandName(op.command))) {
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
            lineTime(bytes) + flight.front().deviceTime + milliseconds(kReplyMarginMs);
        Frame frame;
        const Rx rx = receive(frame, Clock::now() + allowance);
        if (rx == Rx::kError) return fail(op.name + ": port error: " + portErrorText());
        if (rx == Rx::kTimeout) {
            ++stats_.timeouts;
            trace(kTraceErrors,
                  "%s: %s: no answer within %lld ms to %zu request(s); resynchronising",
                  label_.c_str(), op.name.c_str(), static_cast<long long>(allowance.count() / 1000),
                  flight.size());
            shrinkChunk();
            ++stats_.resyncs;
            if (!synchronise(kSyncAttempts, Clock::now(), true)) {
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
            if (!f.fence) return r->command == op.command;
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
        if (r->status != Status::kOk) {
            return abandon(op.name + ": " + statusText(r->status) + where(f.piece));
        }
        if (op.kind == Kind::kRead) {
            if (r->body.size() != f.piece.length) {
                ++stats_.strayFrames;
                shrinkChunk();
                if (!retry(std::move(f))) return exhausted(f.piece);
                continue;
            }
            std::memcpy(op.target + (f.piece.address - op.address), r->body.data(), f.piece.length);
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

bool LinkClient::erase(uint32_t address, uint32_t length, uint32_t unit) {
    Op op{Kind::kErase, Command::kErase};
    op.address = address;
    op.length = length;
    op.unit = unit;
    op.name = format("erase 0x%08X+%u in %u KiB units", address, length, unit / 1024);
    return run(op);
}

bool LinkClient::write(uint32_t address, const uint8_t *data, uint32_t length) {
    Op op{Kind::kWrite, Command::kWrite};
    op.address = address;
    op.length = length;
    op.source = data;
    op.name = format("write 0x%08X+%u", address, length);
    if (data == nullptr && length > 0) return fail(op.name + ": no data");
    return run(op);
}

bool LinkClient::read(uint32_t address, uint8_t *data, uint32_t length) {
    Op op{Kind::kRead, Command::kRead};
    op.address = address;
    op.length = length;
    op.target = data;
    op.name = format("read 0x%08X+%u", address, length);
    if (data == nullptr && length > 0) return fail(op.name + ": no buffer");
    return run(op);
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
