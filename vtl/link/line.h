// The line under the link client: the port and the frames on it, the
// synchronisation with the device, the request size, the statistics, and
// the timing model every wait of the link is built on.
//
// Timing: time-outs follow what the line measures. Answers that come slower
// than the line's speed predicts (a device slower than its baud rate, up to
// kMaxSlowness) stretch them, a frame still arriving when one runs out
// extends it, and a resynchronisation within an operation keeps trying for
// kStallGiveUpMs while what may still be queued ahead of its answer drains.
// None of that goes past an operation's cap (kOperationMargin times its
// expected time plus kOperationSlackMs, from the nominal line and the
// identity's worst cases clamped to real flash), and bytes that answer
// nothing past kMaxUnasked fail the operation as a flood. Every time is
// measured on the clock the line is given (the steady clock unless a test
// gives a virtual one); a port reached over a network adds its round trip
// to each.
//
// Request size: after a line error it halves (down to 64 bytes) and grows
// back after a run of good answers, never past what the device takes.
//
// Ownership: the line owns its port until close(); the clock outlives it.
// Thread-safety: one thread at a time (that of its link client).
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/status.h"
#include "link/answer_pace.h"
#include "link/clock.h"
#include "link/frame.h"
#include "link/host_protocol.h"
#include "link/operation.h"
#include "port/serial_port.h"

namespace vtl::link {

// printf-style text for the link's messages.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct LinkStats {
    uint64_t framesSent = 0;  // request frames, first sends and repeats
    uint64_t framesRepeated = 0;
    uint64_t lostAnswers = 0;        // requests found lost by a later answer
    uint64_t timeouts = 0;           // waits that ended without an answer
    uint64_t resyncs = 0;            // synchronisations after the first
    uint64_t strayFrames = 0;        // good frames that answered nothing in flight
    uint64_t bytesSkipped = 0;       // all-0xFF write bytes not sent (erased range)
    uint64_t packedRequests = 0;     // WRITE_Z requests (first sends)
    uint64_t packedBytes = 0;        // data bytes they carried, before compression
    uint64_t readsFromMemory = 0;    // reads answered from known contents
    uint64_t readMismatches = 0;     // reads whose bytes differed from the digest
    uint64_t packedAnswers = 0;      // READ_Z answers that came compressed
    uint64_t packedAnswerBytes = 0;  // data bytes they carried, after decoding
    uint64_t malformedAnswers = 0;   // whole answers of the wrong shape (also strayFrames)
};

class Line {
  public:
    using TimePoint = Clock::TimePoint;
    using microseconds = std::chrono::microseconds;
    enum class Rx { kFrame, kTimeout, kError };

    // `port` is open at `baud`. `label` starts the trace lines.
    Line(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label, Clock &clock);
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool isOpen() const { return port_ != nullptr; }
    // Closes the port; the line is then closed for good.
    void close();
    uint32_t baud() const { return baud_; }
    const std::string &label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    Clock &clock() const { return clock_; }
    TimePoint now() const { return clock_.now(); }
    LinkStats &stats() { return stats_; }
    const LinkStats &stats() const { return stats_; }

    // --- The device and the session --------------------------------------
    // A new session: a fresh session number, the flood guard cleared.
    void startSession();
    uint32_t session() const { return session_; }
    uint32_t randomToken() { return static_cast<uint32_t>(random_()); }
    // The identity the device gave in its last answer to a synchronisation.
    const Identity &identity() const { return identity_; }
    // Sizes requests and times waits for the device `id` describes (its
    // data size and worst cases); measured slowness starts again.
    void adopt(const Identity &id);
    // Requests in flight at most, as the device announced (1..kWindow); a
    // transfer sizes its own window from it (window_size.h).
    int window() const { return window_; }
    void setWindow(int window) { window_ = window; }

    // --- Frames ------------------------------------------------------------
    // Sends one encoded frame (`what` names it in traces), with whatever
    // queue() collected before it; false on a port failure (portError()
    // says which).
    bool send(const std::vector<uint8_t> &bytes, const char *what);
    // Adds one encoded frame to what the next sendQueued() (or send())
    // writes: frames that go out together cost one write.
    void queue(const std::vector<uint8_t> &bytes, const char *what);
    // Writes what queue() collected; true when there was nothing.
    bool sendQueued();
    // The next whole frame, unless `deadline` passes, the port fails or the
    // device floods the line first.
    Rx receive(Frame &frame, TimePoint deadline);
    // Whether the last frame receive() returned came while it waited on the
    // port for it (so its time is its arrival), rather than being there
    // already.
    bool lastFrameAwaited() const { return lastAwaited_; }
    // Whether a whole frame is here for receive() to return at once.
    bool frameReady();
    // Takes what the port has, without waiting; returns the whole frames
    // then ready.
    size_t takeArrived();
    // When transfers look for their answers (answer_pace.h).
    AnswerPace &pace() { return pace_; }
    // Sends SYNCs until one is answered (and takes the identity from it):
    // `attempts` at least, and on until `giveUpAt`. `flushFirst` discards
    // what is queued both ways first.
    bool synchronise(int attempts, TimePoint giveUpAt, bool flushFirst);
    // The SYNCs the last synchronise() sent.
    int syncAttempts() const { return syncAttempts_; }
    // Discards what is queued both ways and any part of a frame received.
    void discardQueued();
    // Moves the port to `baud` (the device has agreed to it).
    Status setPortSpeed(uint32_t baud);
    // The same in two halves (SerialPort::requestSpeed): the first SYNC at
    // the new speed goes out between them, right behind the request.
    Status requestPortSpeed(uint32_t baud);
    Status confirmPortSpeed();
    // Forgets what was received (a part of a frame included) without asking
    // the port to purge: for a network port a purge costs a round trip.
    void discardReceived();
    // Moves the port back to `baud`, whatever its driver says.
    void returnToSpeed(uint32_t baud);
    // A sequence number not in `busy`.
    uint8_t nextSequence(const std::bitset<256> &busy = {});
    // The sequence number handed out last.
    uint8_t lastSequence() const { return sequence_; }
    // Whether a frame is arriving that began after `since` (its bytes still
    // coming when a wait ran out).
    // A frame past its own time (kFrameMarginMs) is not arriving: it
    // counts as silence.
    bool arrivingSince(TimePoint since) const;
    // The link counts as lost once a resynchronisation within an operation
    // (or a resync of its own) went unanswered, until a SYNC is answered;
    // while lost, stallAllowance() is kLostRetryMs.
    void noteLost() { lost_ = true; }
    bool lost() const { return lost_; }
    // Whether a frame was cut off at its own time since the last answer.
    bool trickled() const { return trickled_; }

    // --- Flood guard and failures --------------------------------------------
    // `bytes` more arrived that answer nothing; false once the device floods
    // the line.
    bool countUnasked(size_t bytes);
    // An answer came: what was unasked is forgiven.
    void noteAnswered();
    // What was unasked is forgiven (the line was flushed).
    void forgiveUnasked();
    bool flooded() const { return flooded_; }
    int portError() const { return portError_; }
    // The text for a failure of the line: the port's error, or the flood.
    std::string lineFailureText() const;
    std::string portErrorText() const;
    // Traces the failure and returns it.
    Status fail(std::string text) const;

    // --- Request size -------------------------------------------------------
    uint32_t chunk() const { return chunk_; }
    void shrinkChunk();
    void growChunk();

    // --- Timing model ------------------------------------------------------
    // Answers measured this much slower than the line at most: a device
    // behind an adapter faster than its UART is served, one that drips its
    // answers is not waited on without end.
    static constexpr double kMaxSlowness = 32.0;
    // What the port adds to every time (a network's round trip).
    microseconds extraLatency() const;
    // The nominal line time of `bytes` plus the port's round trip.
    microseconds lineTime(size_t bytes) const;
    // The line time of `bytes`, stretched by what the line measured.
    microseconds measuredTime(size_t bytes) const;
    // The nominal time of one `command` request and its answer.
    microseconds exchangeTime(Command command) const {
        return lineTime(requestSize(command) + answerSize(command));
    }
    // What a resynchronisation inside an operation waits for at most.
    // `queuedAnswers`: bytes of answers that may still come ahead of a
    // SYNC's, at the measured pace; 0: between operations, when nothing of
    // this handle is in flight (the largest answer at the line's own pace).
    microseconds stallAllowance(size_t queuedAnswers = 0) const;
    // What the device may take for `command` on `p` at worst (erases in
    // units of `unit`), by its clamped worst cases.
    microseconds deviceTime(Command command, const Piece &p, uint32_t unit) const;
    // The longest `op` may take with its retries (kOperationMargin times
    // what it takes when all goes well, plus kOperationSlackMs), with up to
    // `window` requests in flight.
    microseconds operationCap(const Operation &op, int window) const;
    // How long to wait for the oldest answer: `bytesOnLine` (every request
    // in flight and that answer) at the measured pace, and `deviceTime`.
    microseconds answerAllowance(size_t bytesOnLine, microseconds deviceTime) const;
    // An answer came at `now`, taking that long since `since` for a frame
    // of `frameBytes` at most each way and `deviceTime`: the measured
    // slowness follows it.
    void noteAnswerTime(TimePoint since, TimePoint now, size_t frameBytes, microseconds deviceTime);
    // A wait ran out with an answer still arriving: count on the device
    // being slower.
    void noteStillArriving();

  private:
    Rx awaitSyncAnswer(const std::vector<uint32_t> &tokens, microseconds quiet);
    // The identity's worst-case times clamped to what real flash needs, so
    // that a device announcing minutes cannot keep the host waiting that
    // long.
    static Identity clampedTimes(const Identity &id);
    microseconds expectedTime(const Operation &op, int window) const;

    std::unique_ptr<SerialPort> port_;
    uint32_t baud_;
    std::string label_;
    Clock &clock_;
    Identity identity_;
    Identity timing_;  // identity_ with its times clamped (clampedTimes)
    // Flood guard: bytes that answered nothing since the last answer, and
    // the decoder's skipped count when last looked at.
    uint64_t unasked_ = 0;
    uint64_t skippedSeen_ = 0;
    bool flooded_ = false;
    uint32_t session_ = 0;
    uint8_t sequence_ = 0;
    uint32_t chunk_ = kMaxData;  // data bytes per request now
    uint32_t maxChunk_ = kMaxData;
    int window_ = kWindow;
    int goodRun_ = 0;
    int syncAttempts_ = 0;
    FrameDecoder decoder_;
    std::deque<Frame> ready_;  // whole frames decoded ahead of receive()
    int arrivedError_ = 0;     // the port failed as takeArrived() read
    bool lastAwaited_ = false;
    std::vector<uint8_t> rxBuffer_;
    std::vector<uint8_t> outgoing_;  // queued frames
    AnswerPace pace_;
    std::mt19937 random_;
    LinkStats stats_;
    int portError_ = 0;
    TimePoint lastByteAt_{};    // when the last byte arrived
    TimePoint frameStartAt_{};  // when the frame being received began
    bool lost_ = false;
    bool trickled_ = false;
    // Hands `count` received bytes to the decoder and notes their time.
    void pushReceived(size_t count);
    // When the frame being received must be whole, and whether it is past.
    TimePoint frameDeadline() const;
    bool frameOverdue() const;
    // Answer times measured against the line's speed: 1 when the device
    // keeps up with its line, more when it is slower (a smoothed ratio).
    double slowness_ = 1.0;
};

}  // namespace vtl::link
