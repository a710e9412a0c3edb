// One flash operation of the link client carried out on the line: the
// pipelined requests, their answers, and what happens when either is lost.
//
// The steps, in the order a transfer goes through them:
//   fillWindow        sends requests until a window of them is in flight
//                     (sized to the port's round trip: window_size.h):
//                     first those to send again, then fresh pieces of what is
//                     left (cut to the request size, or packed as WRITE_Z)
//   keepFence         keeps one SYNC behind the requests in flight, so the
//                     answer to it shows at once which requests before it
//                     were lost
//   pauseForAnswers   with several writes in flight, pauses for all but
//                     the last two and takes what came in one read, rather
//                     than waking for each answer (answer_pace.h)
//   awaitOldest       waits for the next frame as long as the oldest request
//                     in flight may take (answerAllowance)
//   takeFrame         matches a frame to the request it answers; requests
//                     sent before that one were lost (settleLost)
//   takeAnswer        takes the answer's status and data
//   resendAfterSilence  when nothing came in time: resynchronises and sends
//                     every request in flight again
//   retry             puts a request that got no good answer back in line,
//                     under its old sequence number while the device still
//                     recognises a repeat, split when the request size shrank
//
// A Transfer lives for one call of LinkClient::run; it works on the client's
// line (frames, timing, statistics, request size) and payload codec, which
// outlive it. Thread-safety: that of its client.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "link/clock.h"
#include "link/frame.h"
#include "link/host_protocol.h"
#include "link/line.h"
#include "link/operation.h"
#include "link/payload_codec.h"

namespace vtl::link {

// A request on its way: sent, and not yet answered.
struct Flight {
    uint8_t sequence = 0;
    Command command = Command::kSync;
    std::vector<uint8_t> packed;  // WRITE_Z data; empty: a plain request
    Clock::TimePoint sentAt{};
    bool fence = false;     // a SYNC behind the last request (keepFence)
    bool trailing = false;  // the DIGEST behind a write (Operation::digestOut)
    uint32_t token = 0;     // the fence's SYNC token
    Piece piece;
    std::vector<uint8_t> frame;
    size_t answerSize = 0;
    std::chrono::microseconds deviceTime{0};
};

class Transfer {
  public:
    // `op` has passed the client's range check and outlives the transfer.
    Transfer(Line &line, PayloadCodec &codec, const Operation &op);

    Status run();

  private:
    enum class Wait { kAnswer, kStillArriving, kSilence, kPortError };

    void fillWindow();
    bool nextRequest(Flight &f);
    bool trailingDigest(Flight &f);
    void cutPiece(Flight &f);
    void build(Flight &f) const;
    std::chrono::microseconds deviceTime(Command command, const Piece &p) const {
        return line_.deviceTime(command, p, op_.unit);
    }
    bool awaitingAnswers() const;
    void keepFence();
    std::chrono::microseconds answerAllowance() const;
    int outstanding() const;
    void pauseForAnswers(Clock::TimePoint deadline);
    void measureGap(const Flight &f);
    Wait awaitOldest(Frame &frame, Clock::TimePoint waitStart, std::chrono::microseconds allowance);
    Status resendAfterSilence(std::chrono::microseconds allowance);
    Status takeFrame(const Frame &frame);
    size_t findAnswered(const Response &r) const;
    Status settleLost(size_t count);
    void measureAnswerTime(const Flight &f);
    Status takeAnswer(const Flight &f, const Response &r);
    bool retry(Flight &&f);
    std::bitset<256> busySequences() const;
    Status portFailure() const;
    Status abandon(std::string text);
    Status exhausted(const Piece &p);
    Status overtime();
    // Why answers were not good, for messages: "(line errors)" unless a
    // malformed or misnumbered answer was seen.
    std::string whyNoGoodAnswer() const;
    std::string where(const Piece &p) const;
    void traceDone() const;

    Line &line_;
    PayloadCodec &codec_;
    const Operation &op_;
    std::deque<Piece> todo_;     // what is left to send, in order
    std::deque<Flight> flight_;  // in the order they went out
    std::deque<Flight> again_;   // to be sent again unchanged
    Clock::TimePoint start_;
    Clock::TimePoint lastAnswer_;
    // When the last answer taken as it arrived came (answer_pace.h); none
    // when the last answer was taken later.
    std::optional<Clock::TimePoint> gapFrom_;
    // The operation ends by then, whatever arrives (a device that drips its
    // answers a byte at a time included).
    Clock::TimePoint capAt_;
    bool compress_ = false;      // WRITE_Z, until the device refuses it
    int window_;                 // requests in flight at most (fences aside)
    std::string malformed_;      // what was wrong with the last malformed answer
    bool misnumbered_ = false;   // an answer came whose sequence no request had
    std::bitset<256> answered_;  // sequence numbers answered in this operation
    bool digestSent_ = false;
    uint64_t sentWithDigest_ = 0;  // sent_ once the trailing DIGEST went
    uint64_t sent_ = 0;
    uint64_t repeated_ = 0;
};

}  // namespace vtl::link
