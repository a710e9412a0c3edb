// The host end of the device link: synchronisation, speed changes, and flash
// operations carried in pipelined request frames with retries.
//
// Transfers of up to 65,536 bytes go out as WRITE or READ requests of at most
// the device's data size (4 KiB), with up to a window of requests in flight,
// so the line does not sit idle waiting for answers. The device answers in
// order, so an answer for a later request shows that an earlier one was lost:
// that request is sent again at once. A SYNC kept behind the requests in
// flight (the fence) makes that work for the last requests of a transfer
// too. Only when no answer comes in time is the link resynchronised and
// every request still in flight sent again. A
// request sent again keeps its sequence number, so a device that did execute
// it (and only lost its answer) recognises the duplicate and answers from its
// record. After a line error the request size halves (down to 64 bytes), and
// grows back after a run of good answers; a request that fails a second time
// and is larger than the new size is split into fresh requests (with fresh
// attempts), which is harmless because reads have no effect and writing the
// same bytes again leaves NOR flash unchanged.
// Errors the device reports (flash failed, address beyond flash) end the
// operation at once.
//
// Checked transfers (devices that announce DIGEST): every write ends by
// comparing the device's SHA-256 of the range with that of the bytes given,
// and every read checks what arrived against it, reading again a bounded
// number of times; a device without DIGEST has its writes read back
// instead. What the client knows about the flash from its own operations on
// this handle (the ranges it erased, the last kKeepWritten bytes it wrote
// and verified) saves line time: all-0xFF pages of a write into an erased
// range are not sent, and a read of a range whose contents it knows is
// answered from that knowledge once the device's digest confirms it; a read
// of bytes this handle wrote and verified by digest itself (a read-back) is
// answered without asking again. None of that is trusted without a digest. Write data goes as raw
// deflate (WRITE_Z) where the device decodes it and it shrinks; reads go as READ_Z where the device
// announces it, and come back as raw deflate whenever the device found the data shrinks (decoded
// here with zlib).
//
// Time-outs follow what the client measures: answers that come slower than
// the line's speed predicts (a device slower than its baud rate) stretch
// them, a frame still arriving when one runs out extends it, and a
// resynchronisation within an operation keeps trying for kStallGiveUpMs
// while everything that may still be queued ahead of its answer drains.
// They are measured on the clock the client is given (the steady clock
// unless a test gives a virtual one). A flash operation's requests and
// answers on the line are a Transfer (transfer.h), step by step.
//
// Every operation returns a Status: ok, or the failure's message naming the
// operation and address.
//
// Ownership: the client owns its port; the clock outlives it. Thread-safety:
// one thread at a time (the library locks each handle).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/status.h"
#include "link/clock.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/serial_port.h"
#include "link/transfer.h"

namespace vtl::link {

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

// Most bytes one write or read call moves.
inline constexpr uint32_t kMaxTransfer = 65536;
// Bytes of recent verified writes kept per link for reads that follow them.
inline constexpr size_t kKeepWritten = 128 * 1024;
// Reads of one range before a digest mismatch fails the operation.
inline constexpr int kReadAttempts = 3;

class LinkClient {
  public:
    // `port` is open at `baud`. `label` starts the client's trace lines.
    LinkClient(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label,
               Clock &clock = Clock::steady());
    ~LinkClient();
    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    void setLabel(std::string label) { label_ = std::move(label); }

    // Starts a session: synchronises and takes the device's identity.
    Status connect();
    // Discards what is queued both ways and synchronises again.
    Status resync();
    // Moves both ends to `baud` and synchronises there. On failure the link
    // is back at its old speed (or lost, if even that fails).
    Status changeSpeed(uint32_t baud);
    // Erases every `unit`-sized unit (the identity's large or small unit)
    // that [address, address+length) touches.
    Status erase(uint32_t address, uint32_t length, uint32_t unit);
    Status write(uint32_t address, const uint8_t *data, uint32_t length);
    Status read(uint32_t address, uint8_t *data, uint32_t length);
    Status reboot();
    // The device's SHA-256 of [address, address+length) (devices with DIGEST).
    Status digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]);
    // Ends the session (BYE, best effort) and closes the port.
    void close();

    const Identity &identity() const { return identity_; }
    uint32_t speed() const { return baud_; }
    const LinkStats &stats() const { return stats_; }

  private:
    friend class Transfer;
    using TimePoint = Clock::TimePoint;
    enum class Rx { kFrame, kTimeout, kError };
    // Answers measured this much slower than the line at most: a device
    // behind an adapter faster than its UART is served, one that drips its
    // answers is not waited on without end.
    static constexpr double kMaxSlowness = 32.0;

    std::chrono::microseconds lineTime(size_t bytes) const;
    bool send(const std::vector<uint8_t> &bytes, const char *what);
    Rx receive(Frame &frame, TimePoint deadline);
    bool synchronise(int attempts, TimePoint giveUpAt, bool flushFirst);
    Rx awaitSyncAnswer(const std::vector<uint32_t> &tokens, std::chrono::microseconds quiet);
    // The line time of `bytes`, stretched by what the client measured.
    std::chrono::microseconds measuredTime(size_t bytes) const;
    Status run(const Operation &op);
    Status readChecked(const Operation &op);
    // `trailing`: the device's digest that came behind the write, if good.
    Status verifyWritten(const Operation &op, const std::array<uint8_t, kDigestSize> *trailing);
    uint32_t pack(const Operation &op, const Piece &piece, std::vector<uint8_t> &packed);
    std::vector<Piece> piecesToSend(uint32_t address, const uint8_t *data, uint32_t length) const;
    bool knownContents(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const;
    bool verifiedContents(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const;
    void forget(uint64_t begin, uint64_t end);
    void noteErased(uint64_t begin, uint64_t end);
    void noteWritten(uint32_t address, const uint8_t *data, uint32_t length);
    // `queuedAnswers`: bytes of answers that may still come ahead of a SYNC's,
    // at the measured pace; 0: between operations, when nothing of this
    // handle is in flight (the largest answer at the line's own pace).
    std::chrono::microseconds stallAllowance(size_t queuedAnswers = 0) const;
    Status checkRange(const Operation &op);
    Status fallBack(uint32_t old, const std::string &name, const std::string &why);
    uint8_t nextSequence(const std::vector<uint8_t> &busy);
    void shrinkChunk();
    void growChunk();
    // Traces the failure and returns it.
    Status fail(std::string text) const;
    std::string portErrorText() const;

    std::unique_ptr<SerialPort> port_;
    uint32_t baud_;
    std::string label_;
    Clock &clock_;
    Identity identity_;
    Identity timing_;  // identity_ with its times clamped (clampedTimes)
    bool connected_ = false;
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
    FrameDecoder decoder_;
    std::vector<uint8_t> rxBuffer_;
    std::mt19937 random_;
    LinkStats stats_;
    int portError_ = 0;
    TimePoint lastByteAt_{};  // when the last byte arrived

    // Answer times measured against the line's speed: 1 when the device
    // keeps up with its line, more when it is slower (a smoothed ratio).
    double slowness_ = 1.0;
    // Compression ratio of recent WRITE_Z data, to size the next piece; and
    // how many pieces in a row did not shrink.
    double packRatio_ = 2.0;
    int incompressibleRun_ = 0;
    struct Deflater;
    std::unique_ptr<Deflater> deflater_;
    // Decoder of compressed READ_Z answers; set while the device announces
    // READ_Z.
    struct Unpacker;
    std::unique_ptr<Unpacker> unpacker_;
    // Takes a READ_Z answer's body into `out` (`length` bytes); nullptr when
    // good, else what is wrong with it.
    const char *unpackRead(std::span<const uint8_t> body, uint8_t *out, uint32_t length);
    // Turns compressed writes (or reads) off for the rest of the session: the
    // device announced the command but does not know it.
    void refusePacked(Command command, const std::string &name);
    // Protocol-1 devices have no digest: a range is read until two reads
    // agree (a third read on a mismatch).
    Status readTwice(const Operation &op);
    // The identity's worst-case times clamped to what real flash needs, so
    // that a device announcing minutes cannot keep the host waiting that
    // long.
    Identity clampedTimes(const Identity &id) const;
    // Bytes that answered nothing since the last answer (flood guard):
    // `answered` marks an answer, else `bytes` more arrived that answer
    // nothing. False once a device floods the line.
    bool countUnasked(size_t bytes);
    void noteAnswered();
    // The text for a failure of the line: the port's error, or the flood.
    std::string lineFailureText() const;
    // The nominal line time of `bytes` (without measured slowness) plus the
    // port's round trip: what an operation's cap is built on.
    std::chrono::microseconds nominalTime(size_t bytes) const { return lineTime(bytes); }

    // What this handle knows of the flash: erased ranges [begin, end), sorted
    // and disjoint, and the bytes of the last verified writes (no overlaps).
    struct Written {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::pair<uint64_t, uint64_t>> erased_;
    std::deque<Written> written_;
    size_t writtenBytes_ = 0;
};

}  // namespace vtl::link
