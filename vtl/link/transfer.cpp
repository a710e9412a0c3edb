#include "link/transfer.h"

#include <algorithm>
#include <cstring>

#include "common/trace.h"
#include "link/window_size.h"

namespace vtl::link {

using std::chrono::microseconds;
using std::chrono::milliseconds;

Transfer::Transfer(Line &line, PayloadCodec &codec, const Operation &op)
    : line_(line),
      codec_(codec),
      op_(op),
      start_(line.now()),
      lastAnswer_(start_),
      compress_(op.compress),
      window_(windowFor(
          line.window(), line.extraLatency(),
          std::max(requestSize(op.command, line.chunk()), answerSize(op.command, line.chunk())),
          line.baud())) {
    if (op.partial) {
        todo_.assign(op.pieces.begin(), op.pieces.end());
    } else {
        todo_.push_back({op.address, op.length, 0});
    }
    capAt_ = start_ + line_.operationCap(op, window_);
}

Status Transfer::run() {
    for (;;) {
        if (line_.now() >= capAt_) return overtime();
        // Answers already here are taken before the window is refilled, so
        // that the requests they make room for go out in one write.
        if (!awaitingAnswers() || !line_.frameReady()) {
            fillWindow();
            // An unanswered fence is left behind; its late answer is ignored.
            if (!awaitingAnswers()) break;
            keepFence();
            if (!line_.sendQueued()) return portFailure();
        }
        const auto waitStart = line_.now();
        const microseconds allowance = std::min(
            answerAllowance(),
            std::chrono::duration_cast<microseconds>(capAt_ - waitStart) + microseconds(1));
        pauseForAnswers(waitStart + allowance);
        Frame frame;
        Status s;
        switch (awaitOldest(frame, waitStart, allowance)) {
            case Wait::kPortError:
                return portFailure();
            case Wait::kStillArriving:
                continue;
            case Wait::kSilence:
                s = resendAfterSilence(allowance);
                break;
            case Wait::kAnswer:
                s = takeFrame(frame);
                break;
        }
        if (!s.ok()) return s;
    }
    traceDone();
    return {};
}

// Queues the requests; run() writes them with the fence in one go.
void Transfer::fillWindow() {
    while (static_cast<int>(flight_.size()) < window_) {
        Flight f;
        if (!nextRequest(f) && !trailingDigest(f)) break;
        ++f.piece.attempts;
        f.sentAt = line_.now();
        line_.queue(f.frame, commandName(f.command));
        ++sent_;
        if (f.trailing) sentWithDigest_ = sent_;
        ++line_.stats().framesSent;
        flight_.push_back(std::move(f));
    }
}

// The next request to send: one to send again, else a fresh piece of what
// is left; false when there is neither.
bool Transfer::nextRequest(Flight &f) {
    if (!again_.empty()) {
        f = std::move(again_.front());
        again_.pop_front();
        ++repeated_;
        ++line_.stats().framesRepeated;
        return true;
    }
    if (todo_.empty()) return false;
    cutPiece(f);
    f.sequence = line_.nextSequence(busySequences());
    build(f);
    return true;
}

// The DIGEST behind a write's last request, once everything else went.
bool Transfer::trailingDigest(Flight &f) {
    if (op_.digestOut == nullptr || digestSent_ || !todo_.empty() || !again_.empty()) return false;
    digestSent_ = true;
    f.trailing = true;
    f.command = Command::kDigest;
    f.piece = {op_.address, op_.length, 0};
    f.sequence = line_.nextSequence(busySequences());
    encodeRequest(DigestRequest{op_.address, op_.length}, f.sequence, f.frame);
    f.answerSize = answerSize(Command::kDigest);
    f.deviceTime = deviceTime(Command::kDigest, f.piece);
    return true;
}

// Takes the next piece off what is left: as much as one request carries,
// packed when the data shrinks.
void Transfer::cutPiece(Flight &f) {
    Piece &front = todo_.front();
    f.piece = front;
    uint32_t take = front.length;
    if (compress_) {
        take = codec_.pack(op_, front, line_.chunk(), f.packed, line_.stats());
    } else if (op_.splittable()) {
        take = std::min(take, line_.chunk());
    }
    f.piece.length = take;
    if (take < front.length) {
        front.address += take;
        front.length -= take;
    } else {
        todo_.pop_front();
    }
}

// Encodes the request for `f.piece` under `f.sequence`, with the size of its
// answer and the device time it may take.
void Transfer::build(Flight &f) const {
    const Piece &p = f.piece;
    f.command = op_.command;
    switch (op_.kind) {
        case OperationKind::kWrite:
            if (f.packed.empty()) {
                const WriteRequest w{p.address, {op_.source + (p.address - op_.address), p.length}};
                encodeRequest(w, f.sequence, f.frame);
            } else {
                encodeRequest(WriteDeflateRequest{p.address, p.length, f.packed}, f.sequence,
                              f.frame);
                f.command = Command::kWriteDeflate;
            }
            break;
        case OperationKind::kRead:
            if (codec_.unpacksReads()) {
                encodeRequest(ReadDeflateRequest{p.address, p.length}, f.sequence, f.frame);
                f.command = Command::kReadDeflate;
            } else {
                encodeRequest(ReadRequest{p.address, p.length}, f.sequence, f.frame);
            }
            break;
        case OperationKind::kErase:
            encodeRequest(EraseRequest{p.address, p.length, op_.unit}, f.sequence, f.frame);
            break;
        case OperationKind::kReboot:
            encodeRequest(RebootRequest{}, f.sequence, f.frame);
            break;
        case OperationKind::kDigest:
            encodeRequest(DigestRequest{p.address, p.length}, f.sequence, f.frame);
            break;
    }
    f.answerSize = answerSize(f.command, p.length);
    f.deviceTime = deviceTime(f.command, p);
}

bool Transfer::awaitingAnswers() const {
    return std::any_of(flight_.begin(), flight_.end(), [](const Flight &f) { return !f.fence; });
}

// A fence behind the requests in flight: the device answers in order, so
// the fence's answer shows at once which requests before it were lost,
// where otherwise only a time-out would tell. One is out at a time: about
// one small SYNC per window of requests.
void Transfer::keepFence() {
    if (std::any_of(flight_.begin(), flight_.end(), [](const Flight &f) { return f.fence; })) {
        return;
    }
    Flight f;
    f.fence = true;
    f.token = line_.randomToken();
    f.sequence = line_.nextSequence(busySequences());
    encodeRequest(SyncRequest{f.token, line_.session(), kProtocolVersion}, f.sequence, f.frame);
    f.answerSize = answerSize(Command::kSync);
    line_.queue(f.frame, "SYNC");
    flight_.push_back(std::move(f));
}

// The oldest request is answered first: its answer is due once every
// request in flight has crossed (they may still sit in the port's send
// queue), the device has done its work and the answer has come back.
microseconds Transfer::answerAllowance() const {
    size_t bytes = flight_.front().answerSize;
    for (const auto &f : flight_) bytes += f.frame.size();
    return line_.answerAllowance(bytes, flight_.front().deviceTime);
}

int Transfer::outstanding() const {
    return static_cast<int>(
        std::count_if(flight_.begin(), flight_.end(), [](const Flight &f) { return !f.fence; }));
}

// Writes only: their requests come in runs, an interval apart, and their
// answers are a few bytes, so what piles up in a pause fits any port's
// receive buffer. A read's answers are whole data frames, of which a
// terminal holds only a few (a pseudo-terminal about 16 KiB): a pause would
// hold the device's answers up. An erase or a digest stands alone.
void Transfer::pauseForAnswers(Clock::TimePoint deadline) {
    if (op_.kind != OperationKind::kWrite || line_.frameReady()) return;
    const int n = outstanding();
    const microseconds pause = line_.pace().pauseFor(n);
    if (pause.count() == 0) return;
    const auto start = line_.now();
    // A pause takes at most half of what the oldest answer is allowed: one
    // that would take more means answers slower than the line's measure
    // allows for, and the wait itself watches those come (an answer still
    // arriving, the device's slowness) until the allowance has grown.
    if (start + 2 * pause > deadline) return;
    line_.clock().sleepUntil(start + pause);
    const auto paused = std::chrono::duration_cast<microseconds>(line_.now() - start);
    line_.pace().notePause(paused, n, static_cast<int>(line_.takeArrived()));
    gapFrom_.reset();
}

// The gap between two answers that each came while the transfer waited for
// it, the second request having been sent before the first answer came:
// the device's interval between answers.
void Transfer::measureGap(const Flight &f) {
    if (!line_.lastFrameAwaited()) {
        gapFrom_.reset();
        return;
    }
    const auto now = line_.now();
    if (gapFrom_ && f.sentAt <= *gapFrom_) {
        line_.pace().noteGap(std::chrono::duration_cast<microseconds>(now - *gapFrom_));
    }
    gapFrom_ = now;
}

Transfer::Wait Transfer::awaitOldest(Frame &frame, Clock::TimePoint waitStart,
                                     microseconds allowance) {
    const Line::Rx rx = line_.receive(frame, waitStart + allowance);
    if (rx == Line::Rx::kError) return Wait::kPortError;
    if (rx == Line::Rx::kFrame) return Wait::kAnswer;
    // A frame still arriving is progress, not a lost link: the device is
    // slower than its line. Wait on, and count on it being slower.
    if (line_.arrivingSince(waitStart)) {
        line_.noteStillArriving();
        trace(kTraceErrors, "%s: %s: answer still arriving after %lld ms; waiting longer",
              line_.label().c_str(), op_.name.c_str(),
              static_cast<long long>(allowance.count() / 1000));
        return Wait::kStillArriving;
    }
    return Wait::kSilence;
}

Status Transfer::resendAfterSilence(microseconds allowance) {
    ++line_.stats().timeouts;
    trace(kTraceErrors, "%s: %s: no answer within %lld ms to %zu request(s); resynchronising",
          line_.label().c_str(), op_.name.c_str(), static_cast<long long>(allowance.count() / 1000),
          flight_.size());
    line_.shrinkChunk();
    ++line_.stats().resyncs;
    size_t queued = 0;
    for (const auto &f : flight_) queued += f.answerSize;
    const auto giveUpAt = std::min(line_.now() + line_.stallAllowance(queued), capAt_);
    if (!line_.synchronise(kSyncAttempts, giveUpAt, true)) {
        if (line_.flooded()) return portFailure();
        line_.noteLost();
        return line_.fail(op_.name + (line_.trickled()
                                          ? ": no whole answer in time, its bytes come slower "
                                            "than the line carries them (the device answers too "
                                            "slowly); link lost"
                                          : ": no answer from the device (link lost)"));
    }
    while (!flight_.empty()) {
        Flight f = std::move(flight_.front());
        flight_.pop_front();
        if (!f.fence && !retry(std::move(f))) return exhausted(f.piece);
    }
    return {};
}

Status Transfer::takeFrame(const Frame &frame) {
    const auto r = decodeResponse(frame);
    const size_t k = r ? findAnswered(*r) : flight_.size();
    if (k == flight_.size()) {
        if (!line_.countUnasked(frame.payload.size() + kFrameOverhead)) return portFailure();
        if (r && r->command == Command::kSync) return {};  // a late fence answer
        // A repeated answer carries the number of a request answered
        // before; one that no request of this operation had is misnumbered.
        if (r && !answered_.test(r->sequence) &&
            std::any_of(flight_.begin(), flight_.end(),
                        [&](const Flight &f) { return f.command == r->command; })) {
            misnumbered_ = true;
        }
        ++line_.stats().strayFrames;
        trace(kTraceErrors, "%s: %s: ignoring a stray or repeated answer (seq %u)",
              line_.label().c_str(), op_.name.c_str(), frame.sequence);
        return {};
    }
    line_.noteAnswered();
    answered_.set(r->sequence);
    if (Status s = settleLost(k); !s.ok()) return s;
    Flight f = std::move(flight_.front());
    flight_.pop_front();
    if (f.fence) return {};
    if (f.trailing) {
        // Good only when no write went out after it: the device answers and
        // works in order, so it hashed what every earlier write left.
        if (r->status == DeviceStatus::kOk && r->body.size() == kDigestSize &&
            sent_ == sentWithDigest_) {
            std::memcpy(op_.digestOut, r->body.data(), kDigestSize);
            *op_.digestGood = true;
        }
        return {};
    }
    if (op_.splittable()) measureAnswerTime(f);
    if (op_.kind == OperationKind::kWrite) measureGap(f);
    return takeAnswer(std::move(f), *r);
}

// The request in flight that `r` answers; flight_.size() when none.
size_t Transfer::findAnswered(const Response &r) const {
    auto answers = [&](const Flight &f) {
        if (f.sequence != r.sequence) return false;
        if (!f.fence) return r.command == f.command;
        const auto body = r.command == Command::kSync ? decodeSyncBody(r.body) : std::nullopt;
        return body && body->token == f.token;
    };
    size_t k = 0;
    while (k < flight_.size() && !answers(flight_[k])) ++k;
    return k;
}

// The device answers in order: the `count` requests sent before the one
// answered are still waiting because they, or their answers, were lost.
Status Transfer::settleLost(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Flight f = std::move(flight_.front());
        flight_.pop_front();
        if (f.fence) continue;
        ++line_.stats().lostAnswers;
        trace(kTraceErrors, "%s: %s: request seq %u (0x%08X+%u) got no answer; sending it again",
              line_.label().c_str(), op_.name.c_str(), f.sequence, f.piece.address, f.piece.length);
        line_.shrinkChunk();
        if (!retry(std::move(f))) return exhausted(f.piece);
    }
    return {};
}

// How long this answer took against what the line predicts (and about the
// typical quarter of the device's worst-case time): from the later of its
// send and the previous answer, to now. An answer that was here before the
// transfer looked (gathered by a pause, or read with the one before it)
// came earlier than now, so its time says nothing of the device.
void Transfer::measureAnswerTime(const Flight &f) {
    const auto now = line_.now();
    const auto since = std::max(f.sentAt, lastAnswer_);
    lastAnswer_ = now;
    if (!line_.lastFrameAwaited()) return;
    line_.noteAnswerTime(since, now, std::max(f.frame.size(), f.answerSize), f.deviceTime);
}

Status Transfer::takeAnswer(const Flight &f, const Response &r) {
    const bool packedCommand =
        f.command == Command::kWriteDeflate || f.command == Command::kReadDeflate;
    if (r.status == DeviceStatus::kUnknownCommand && packedCommand) {
        // Announced but not known: the piece goes again plain, and so does
        // everything after it in this session.
        codec_.refuse(f.command, line_, op_.name);
        compress_ = false;
        todo_.push_front(Piece{f.piece.address, f.piece.length, 0});
        return {};
    }
    if (r.status != DeviceStatus::kOk) {
        return abandon(op_.name + ": " + statusText(r.status) + where(f.piece));
    }
    const char *malformed = nullptr;
    if (op_.kind == OperationKind::kRead) {
        uint8_t *to = op_.target + (f.piece.address - op_.address);
        if (f.command == Command::kReadDeflate) {
            malformed = codec_.unpackRead(r.body, to, f.piece.length, line_.stats());
        } else if (r.body.size() != f.piece.length) {
            malformed = r.body.size() > f.piece.length ? "a read answer longer than asked"
                                                       : "a read answer shorter than asked";
        } else {
            std::memcpy(to, r.body.data(), f.piece.length);
        }
        if (malformed) line_.shrinkChunk();
    } else if (op_.kind == OperationKind::kDigest) {
        if (r.body.size() != kDigestSize) malformed = "a digest answer of the wrong length";
        if (!malformed)
            std::memcpy(op_.target + size_t{f.piece.index} * kDigestSize, r.body.data(),
                        kDigestSize);
    }
    if (malformed) {
        // Whole but malformed: taken for a stray frame, the request goes again.
        malformed_ = malformed;
        ++line_.stats().malformedAnswers;
        trace(kTraceErrors, "%s: %s: %s (seq %u); asking again", line_.label().c_str(),
              op_.name.c_str(), malformed, f.sequence);
        ++line_.stats().strayFrames;
        Flight again = f;
        if (!retry(std::move(again))) return exhausted(f.piece);
        return {};
    }
    line_.growChunk();
    return {};
}

// Puts a request that got no good answer back in line; false when it has
// used up its attempts.
bool Transfer::retry(Flight &&f) {
    if (f.trailing) return true;  // the caller asks for a digest of its own
    if (f.piece.attempts >= kMaxFrameAttempts) return false;
    // The device takes a repeat for one only while it is recent: an old
    // request goes out again as a new one.
    if (static_cast<uint8_t>(line_.lastSequence() - f.sequence) >= kRecentRequests) {
        if (op_.splittable()) {
            todo_.push_front(f.piece);
        } else {
            f.sequence = line_.nextSequence(busySequences());
            f.frame.clear();
            build(f);
            again_.push_back(std::move(f));
        }
        return true;
    }
    // The first repeat is unchanged, so a device that executed the request
    // and lost only its answer recognises it; a request that fails again is
    // split when the request size has shrunk below it.
    const uint32_t chunk = line_.chunk();
    if (op_.splittable() && f.piece.attempts >= 2 && f.piece.length > chunk) {
        std::vector<Piece> parts;
        // Fresh pieces get fresh attempts: halving can happen only a few
        // times, so the sends per byte stay bounded.
        for (uint32_t off = 0; off < f.piece.length; off += chunk) {
            parts.push_back({f.piece.address + off, std::min(chunk, f.piece.length - off), 0});
        }
        todo_.insert(todo_.begin(), parts.begin(), parts.end());
    } else {
        again_.push_back(std::move(f));
    }
    return true;
}

std::bitset<256> Transfer::busySequences() const {
    std::bitset<256> busy;
    for (const auto &f : flight_) busy.set(f.sequence);
    for (const auto &f : again_) busy.set(f.sequence);
    return busy;
}

Status Transfer::portFailure() const {
    return line_.fail(op_.name + ": " + line_.lineFailureText());
}

// After a failed operation the answers still in flight are drained so that
// the next operation starts on a quiet line.
Status Transfer::abandon(std::string text) {
    (void)line_.synchronise(kSyncAttempts, line_.now(), true);
    return line_.fail(std::move(text));
}

Status Transfer::exhausted(const Piece &p) {
    return abandon(format("%s: no good answer after %d attempts%s %s", op_.name.c_str(),
                          kMaxFrameAttempts, where(p).c_str(), whyNoGoodAnswer().c_str()));
}

Status Transfer::overtime() {
    const auto took = line_.now() - start_;
    const auto cap = capAt_ - start_;
    return abandon(format(
        "%s: not done after %lld ms, longer than it may take (%lld ms at %u baud with its "
        "retries) %s",
        op_.name.c_str(),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(cap).count()), line_.baud(),
        malformed_.empty() && !misnumbered_ ? "(the device answers too slowly)"
                                            : whyNoGoodAnswer().c_str()));
}

std::string Transfer::whyNoGoodAnswer() const {
    if (!malformed_.empty()) return "(malformed answers: " + malformed_ + ")";
    if (misnumbered_) return "(answers with a sequence number no request had)";
    return "(line errors)";
}

// Where in a split operation a failure happened.
std::string Transfer::where(const Piece &p) const {
    return op_.splittable() && p.length != op_.length
               ? format(" (at 0x%08X+%u)", p.address, p.length)
               : std::string();
}

void Transfer::traceDone() const {
    trace(kTraceOperations, "%s: %s: ok in %.1f ms (%llu requests, %llu sent again)",
          line_.label().c_str(), op_.name.c_str(),
          std::chrono::duration<double, std::milli>(line_.now() - start_).count(),
          static_cast<unsigned long long>(sent_ - repeated_),
          static_cast<unsigned long long>(repeated_));
}

}  // namespace vtl::link
