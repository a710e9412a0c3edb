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
// Ownership: the client owns its port. Thread-safety: one thread at a time
// (the library locks each handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/protocol.h"
#include "link/serial_port.h"

namespace vtl::link {

struct LinkStats {
    uint64_t framesSent = 0;  // request frames, first sends and repeats
    uint64_t framesRepeated = 0;
    uint64_t lostAnswers = 0;  // requests found lost by a later answer
    uint64_t timeouts = 0;     // waits that ended without an answer
    uint64_t resyncs = 0;      // synchronisations after the first
    uint64_t strayFrames = 0;  // good frames that answered nothing in flight
};

class LinkClient {
  public:
    // `port` is open at `baud`. `label` starts the client's trace lines.
    LinkClient(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label);
    ~LinkClient();
    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    void setLabel(std::string label) { label_ = std::move(label); }

    // Starts a session: synchronises and takes the device's identity.
    bool connect();
    // Discards what is queued both ways and synchronises again.
    bool resync();
    // Moves both ends to `baud` and synchronises there. On failure the link
    // is back at its old speed (or lost, if even that fails) and false is
    // returned.
    bool changeSpeed(uint32_t baud);
    // Erases every `unit`-sized unit (the identity's large or small unit)
    // that [address, address+length) touches.
    bool erase(uint32_t address, uint32_t length, uint32_t unit);
    bool write(uint32_t address, const uint8_t *data, uint32_t length);
    bool read(uint32_t address, uint8_t *data, uint32_t length);
    bool reboot();
    // Ends the session (BYE, best effort) and closes the port.
    void close();

    // Why the last failed call failed, naming the operation and address.
    const std::string &error() const { return error_; }
    const Identity &identity() const { return identity_; }
    uint32_t speed() const { return baud_; }
    const LinkStats &stats() const { return stats_; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class Kind { kErase, kWrite, kRead, kReboot };
    struct Op;
    struct Piece;
    struct Flight;
    enum class Rx { kFrame, kTimeout, kError };

    std::chrono::microseconds lineTime(size_t bytes) const;
    bool send(const std::vector<uint8_t> &bytes, const char *what);
    Rx receive(Frame &frame, Clock::time_point deadline);
    bool synchronise(int attempts, Clock::time_point giveUpAt, bool flushFirst);
    bool run(const Op &op);
    bool checkRange(const Op &op);
    uint8_t nextSequence(const std::vector<uint8_t> &busy);
    void shrinkChunk();
    void growChunk();
    bool fail(std::string text);
    std::string portErrorText() const;

    std::unique_ptr<SerialPort> port_;
    uint32_t baud_;
    std::string label_;
    std::string error_;
    Identity identity_;
    bool connected_ = false;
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
};

}  // namespace vtl::link
