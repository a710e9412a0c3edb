#include "link/line.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/error_text.h"
#include "common/trace.h"

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint32_t kMinChunk = 64;
// What one read takes at most: several whole frames, so that one read after
// a pause takes every answer that came meanwhile.
constexpr size_t kReadBytes = 4 * (kFrameOverhead + kMaxPayload);
// What a Linux terminal's line discipline buffers, and so hands out in one
// read at most.
constexpr size_t kTerminalReadBytes = 4096;
constexpr int kGrowAfter = 16;  // good answers in a row before the request size doubles

// Measured slowness above kSlownessCounts stretches time-outs, by
// kSlownessRoom times the smoothed figure to leave room to spare.
constexpr double kSlownessCounts = 1.2;
constexpr double kSlownessRoom = 1.5;

}  // namespace

std::string format(const char *fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

Line::Line(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label, Clock &clock)
    : port_(std::move(port)),
      baud_(baud),
      label_(std::move(label)),
      clock_(clock),
      rxBuffer_(kReadBytes),
      random_(std::random_device{}()) {}

void Line::close() {
    if (!port_) return;
    port_->close();
    port_.reset();
}

void Line::startSession() {
    session_ = static_cast<uint32_t>(random_()) | 1u;
    flooded_ = false;
}

void Line::adopt(const Identity &id) {
    maxChunk_ = std::clamp<uint32_t>(id.maxData, kMinChunk, kMaxData);
    chunk_ = maxChunk_;
    timing_ = clampedTimes(id);
    slowness_ = 1.0;
}

Identity Line::clampedTimes(const Identity &id) {
    Identity t = id;
    const uint32_t blocks = std::max<uint32_t>(1, id.largeEraseUnit / 65536);
    t.largeEraseMs = std::min(id.largeEraseMs, kMaxEraseMsPer64K * blocks);
    t.smallEraseMs = std::min(id.smallEraseMs, kMaxSmallEraseMs);
    t.pageProgramUs = std::min(id.pageProgramUs, kMaxPageProgramUs);
    t.digestKiBPerSec = std::max(id.digestKiBPerSec, kMinDigestKiBPerSec);
    return t;
}

// --- Frames ------------------------------------------------------------------

bool Line::send(const std::vector<uint8_t> &bytes, const char *what) {
    queue(bytes, what);
    return sendQueued();
}

void Line::queue(const std::vector<uint8_t> &bytes, const char *what) {
    if (tracing(kTraceFrames)) {
        trace(kTraceFrames, "%s: > %s seq %u, %zu bytes", label_.c_str(), what, bytes[5],
              bytes.size());
    }
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
}

bool Line::sendQueued() {
    if (outgoing_.empty()) return true;
    if (!port_) {
        outgoing_.clear();
        portError_ = EBADF;
        return false;
    }
    // A device that is slow or stalled takes the bytes late, and the port's
    // queue may be full of earlier requests: allow as long as a stall.
    const IoResult r =
        port_->write(outgoing_.data(), outgoing_.size(),
                     measuredTime(outgoing_.size()) * 2 + milliseconds(kStallGiveUpMs));
    outgoing_.clear();
    if (r.status == IoStatus::kOk) return true;
    portError_ = r.status == IoStatus::kTimeout ? ETIMEDOUT : r.error;
    return false;
}

Line::Rx Line::receive(Frame &frame, TimePoint deadline) {
    lastAwaited_ = false;
    for (;;) {
        if (arrivedError_ != 0 && ready_.empty()) {
            portError_ = std::exchange(arrivedError_, 0);
            return Rx::kError;
        }
        if (frameReady()) {
            frame = std::move(ready_.front());
            ready_.pop_front();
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
        // A frame begun must be whole by its own time, however its bytes
        // trickle in.
        const auto until = decoder_.midFrame() ? std::min(deadline, frameDeadline()) : deadline;
        if (now >= until) {
            if (until < deadline) trickled_ = true;
            return Rx::kTimeout;
        }
        const size_t want = std::min(decoder_.bytesWanted(), rxBuffer_.size());
        const IoResult r = port_->readSome(rxBuffer_.data(), want, rxBuffer_.size(),
                                           std::chrono::duration_cast<microseconds>(until - now));
        pushReceived(r.count);
        if (r.count > 0) lastAwaited_ = true;
        if (r.status == IoStatus::kError) {
            portError_ = r.error;
            return Rx::kError;
        }
        if (r.status == IoStatus::kTimeout && r.count < want && clock_.now() >= deadline)
            return Rx::kTimeout;
    }
}

bool Line::frameReady() {
    if (ready_.empty()) {
        if (auto f = decoder_.next()) {
            ready_.push_back(std::move(*f));
            frameStartAt_ = lastByteAt_;  // what follows came no earlier
        }
    }
    return !ready_.empty();
}

void Line::pushReceived(size_t count) {
    if (count == 0) return;
    const bool started = !decoder_.midFrame();
    decoder_.push(rxBuffer_.data(), count);
    lastByteAt_ = clock_.now();
    if (started) frameStartAt_ = lastByteAt_;
}

Line::TimePoint Line::frameDeadline() const {
    const double lineUs = static_cast<double>(lineTime(decoder_.frameLength()).count());
    return frameStartAt_ + microseconds(static_cast<int64_t>(lineUs * kMaxSlowness)) +
           milliseconds(kFrameMarginMs);
}

bool Line::frameOverdue() const {
    return decoder_.midFrame() && clock_.now() >= frameDeadline();
}

size_t Line::takeArrived() {
    if (!port_) return ready_.size();
    for (;;) {
        const IoResult r = port_->readSome(rxBuffer_.data(), 0, rxBuffer_.size(), microseconds{0});
        pushReceived(r.count);
        // A failure is the next receive()'s, once the frames before it are
        // taken.
        if (r.status == IoStatus::kError) arrivedError_ = r.error;
        // A terminal hands out at most its line discipline's buffer a read:
        // a read that brought as much may have left more behind.
        if (r.status != IoStatus::kOk || r.count < kTerminalReadBytes) break;
    }
    while (auto f = decoder_.next()) {
        ready_.push_back(std::move(*f));
        frameStartAt_ = lastByteAt_;
    }
    return ready_.size();
}

bool Line::synchronise(int attempts, TimePoint giveUpAt, bool flushFirst) {
    if (!port_) return false;
    if (flushFirst) {
        discardQueued();
        forgiveUnasked();
    }
    const microseconds baseQuiet =
        measuredTime(requestSize(Command::kSync) + answerSize(Command::kSync)) +
        milliseconds(kSyncQuietMs);
    // The answer to any SYNC of this synchronisation will do: a device that
    // stalled answers all of them in turn once it goes on.
    std::vector<uint32_t> tokens;
    const auto began = clock_.now();
    int slowAttempts = 0;
    syncAttempts_ = 0;
    for (int attempt = 1;; ++attempt) {
        syncAttempts_ = attempt;
        const uint32_t token = randomToken();
        tokens.push_back(token);
        const auto frame =
            encodeRequest(SyncRequest{token, session_, kProtocolVersion}, nextSequence());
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
Line::Rx Line::awaitSyncAnswer(const std::vector<uint32_t> &tokens, microseconds quiet) {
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
                lost_ = false;
                noteAnswered();
                return Rx::kFrame;
            }
        }
        if (!countUnasked(f.payload.size() + kFrameOverhead)) return Rx::kError;
        deadline = std::min(sent + cap, std::max(deadline, clock_.now() + quiet));
    }
}

void Line::discardQueued() {
    if (port_) port_->flush();
    decoder_.reset();
    ready_.clear();
}

Status Line::setPortSpeed(uint32_t baud) {
    Status status = port_->setSpeed(baud);
    if (status.ok()) baud_ = baud;
    return status;
}

Status Line::requestPortSpeed(uint32_t baud) {
    Status status = port_->requestSpeed(baud);
    if (status.ok()) baud_ = baud;
    return status;
}

Status Line::confirmPortSpeed() {
    return port_->confirmSpeed();
}

void Line::discardReceived() {
    decoder_.reset();
    ready_.clear();
    noteAnswered();
}

void Line::returnToSpeed(uint32_t baud) {
    (void)port_->setSpeed(baud);
    baud_ = baud;
}

uint8_t Line::nextSequence(const std::bitset<256> &busy) {
    do {
        ++sequence_;
    } while (busy.test(sequence_));
    return sequence_;
}

bool Line::arrivingSince(TimePoint since) const {
    return decoder_.midFrame() && lastByteAt_ > since && !frameOverdue();
}

// --- Flood guard and failures --------------------------------------------------

bool Line::countUnasked(size_t bytes) {
    const uint64_t skipped = decoder_.skippedBytes();
    unasked_ += bytes + (skipped - skippedSeen_);
    skippedSeen_ = skipped;
    if (unasked_ > kMaxUnasked) flooded_ = true;
    return !flooded_;
}

void Line::noteAnswered() {
    trickled_ = false;
    forgiveUnasked();
}

void Line::forgiveUnasked() {
    skippedSeen_ = decoder_.skippedBytes();
    unasked_ = 0;
}

std::string Line::lineFailureText() const {
    if (flooded_) {
        return format(
            "the device sends more than the protocol allows (%llu bytes that answer nothing "
            "since its last answer)",
            static_cast<unsigned long long>(unasked_));
    }
    return "port error: " + portErrorText();
}

std::string Line::portErrorText() const {
    return port_ ? port_->errorText(portError_) : vtl::errorText(portError_);
}

Status Line::fail(std::string text) const {
    trace(kTraceErrors, "%s: %s", label_.c_str(), text.c_str());
    return Status::failure(std::move(text));
}

// --- Request size ---------------------------------------------------------------

void Line::shrinkChunk() {
    chunk_ = std::max(kMinChunk, chunk_ / 2);
    goodRun_ = 0;
}

void Line::growChunk() {
    if (++goodRun_ >= kGrowAfter && chunk_ < maxChunk_) {
        chunk_ = std::min(maxChunk_, chunk_ * 2);
        goodRun_ = 0;
    }
}

// --- Timing model -----------------------------------------------------------------

// Every time-out is built on this: a port reached over a network adds its
// round trip.
microseconds Line::lineTime(size_t bytes) const {
    return microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / std::max<uint32_t>(baud_, 1) +
                        1) +
           extraLatency();
}

microseconds Line::extraLatency() const {
    return port_ ? port_->extraLatency() : microseconds{0};
}

microseconds Line::measuredTime(size_t bytes) const {
    const microseconds line = lineTime(bytes);
    // Measured slowness counts with room to spare: it is a smoothed figure.
    const double factor = slowness_ > kSlownessCounts ? slowness_ * kSlownessRoom : 1.0;
    return microseconds(static_cast<int64_t>(static_cast<double>(line.count()) * factor) + 1);
}

// A device that stalls, and then everything queued ahead of the answer to
// its SYNC.
microseconds Line::stallAllowance(size_t queuedAnswers) const {
    if (lost_) return milliseconds(kLostRetryMs);
    if (queuedAnswers == 0) {
        return milliseconds(kStallGiveUpMs) + lineTime(answerSize(Command::kRead, maxChunk_));
    }
    return milliseconds(kStallGiveUpMs) + measuredTime(queuedAnswers);
}

// By the command table's rule for the command and the worst cases the
// device's identity announced.
microseconds Line::deviceTime(Command command, const Piece &p, uint32_t unit) const {
    const Identity &id = timing_;
    const uint64_t end = uint64_t{p.address} + p.length;
    switch (devcore::costOf(command).time) {
        case devcore::DeviceTime::kNone:
            return microseconds{0};
        case devcore::DeviceTime::kPages: {
            const uint64_t pages = (end - 1) / kPageSize - p.address / kPageSize + 1;
            return microseconds(static_cast<int64_t>(pages * id.pageProgramUs));
        }
        case devcore::DeviceTime::kEraseUnits: {
            const uint64_t units = (end - 1) / unit - p.address / unit + 1;
            const uint32_t ms = unit == id.largeEraseUnit ? id.largeEraseMs : id.smallEraseMs;
            return milliseconds(static_cast<int64_t>(units * ms));
        }
        case devcore::DeviceTime::kHashing: {
            const uint64_t rate = uint64_t{std::max<uint32_t>(id.digestKiBPerSec, 1)} * 1024;
            return microseconds(static_cast<int64_t>(uint64_t{p.length} * 1000000 / rate));
        }
        case devcore::DeviceTime::kBootCheck:
            return milliseconds(kBootCheckMs);
    }
    return microseconds{0};
}

// What the operation takes when all goes well: the nominal line time of its
// requests and answers, the device's clamped worst-case time, and a round
// trip per window of requests.
microseconds Line::expectedTime(const Operation &op, int window) const {
    const uint32_t length = op.splittable() ? op.length : 0;
    const size_t requests = op.splittable()                    ? length / kMaxData + 1
                            : op.partial && !op.pieces.empty() ? op.pieces.size()
                                                               : 1;
    const bool writes = op.kind == OperationKind::kWrite;
    const size_t bytes = requests * (requestSize(op.command) + answerSize(op.command)) +
                         (writes || op.kind == OperationKind::kRead ? length : 0);
    const Piece whole{op.address, std::max<uint32_t>(op.length, 1), 0};
    const size_t rounds = requests / static_cast<size_t>(std::max(window, 1)) + 1;
    return lineTime(bytes) + deviceTime(op.command, whole, op.unit) +
           port_->extraLatency() * static_cast<int64_t>(rounds);
}

microseconds Line::operationCap(const Operation &op, int window) const {
    return expectedTime(op, window) * kOperationMargin + milliseconds(kOperationSlackMs);
}

// The oldest request is answered first: its answer is due once every
// request in flight has crossed (they may still sit in the port's send
// queue), the device has done its work and the answer has come back.
microseconds Line::answerAllowance(size_t bytesOnLine, microseconds deviceTime) const {
    return measuredTime(bytesOnLine) + deviceTime + milliseconds(kReplyMarginMs);
}

// Against what the line predicts (and about the typical quarter of the
// device's worst-case time).
void Line::noteAnswerTime(TimePoint since, TimePoint now, size_t frameBytes,
                          microseconds deviceTime) {
    const double expected =
        static_cast<double>((lineTime(frameBytes) + deviceTime / 4 + milliseconds(2)).count());
    const double took =
        static_cast<double>(std::chrono::duration_cast<microseconds>(now - since).count());
    slowness_ = std::clamp(0.7 * slowness_ + 0.3 * (took / expected), 1.0, kMaxSlowness);
}

void Line::noteStillArriving() {
    slowness_ = std::min(slowness_ * 2, kMaxSlowness);
}

}  // namespace vtl::link
