// The device end of the link protocol, freestanding: frames in, commands
// executed on the board's flash, answers out. No heap, no exceptions, no
// RTTI, no operating system; all memory is in the object (about 13 KiB), so
// a firmware keeps it in static storage.
//
// What it keeps: the line speed (with the confirmation window after a speed
// change), the current session (the host's session number from SYNC, so
// that a new host is a new connection), and a record of the last answer to
// each sequence number of the commands that change something (ERASE, WRITE,
// SET_SPEED, REBOOT): a request that comes again with the same sequence
// number and the same payload is answered from the record and not executed
// twice. A host repeats a request only within one operation, soon after the
// first send, so a record counts only while it is recent (fewer than
// kRecentRequests requests ago) and only until a request of another kind
// changes something: the same bytes written again after an erase are a new
// write, not a repeat.
//
// Version 2 (DeviceConfig::protocolVersion) adds DIGEST (a SHA-256 of a
// flash range from the core's own reads of it) and WRITE_Z (raw-deflate
// write data, decoded with a 4 KiB window and programmed a window at a
// time); a core configured for version 1 announces neither and answers
// them UNKNOWN_COMMAND, as an older device would. READ_Z answers a read with
// the data raw-deflated by the core (deflate.h) when that is shorter, and
// plain otherwise; the encoder borrows the decoder's code tables. WRITE and WRITE_Z are one
// kind of change for the record. A page whose new bytes are all 0xFF is not
// programmed: it would change nothing. Version 3 adds the board's unique id
// and the flash chip's JEDEC id to the identity a SYNC answers with.
//
// Flash work: an erase touches every unit of the asked size (one of the
// board's two erase units; any other is refused) that its range touches,
// one unit at a time, and skips a unit that reads all 0xFF (it is erased
// already); a write is cut at 256-byte page boundaries;
// after each step the core polls the board's busy flag and fails the
// request (FLASH_FAILED) when the chip stays busy for twice its announced
// worst case.
//
// Driving it: a firmware's main loop calls poll() (bytes from the board's
// UART, then tick()); a host that moves bytes itself (the emulator) calls
// receive() and tick(). Time comes from Board::millis().
//
// Ownership: refers to the board, which must outlive it. Thread-safety: none;
// one thread (or one main loop) drives it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board.h"
#include "device_protocol.h"
#include "inflate.h"

namespace devcore {

static_assert(kMaxData >= Inflater::kWindowSize, "the decoder's window is the data buffer");

struct DeviceConfig {
    // Largest data per WRITE/READ (1..kMaxData) and the requests the device
    // can take in a row without losing bytes (1..kMaxWindow): a board
    // without flow control announces what its receive buffer holds.
    uint16_t maxData = kMaxData;
    uint8_t window = kMaxWindow;
    uint32_t initialBaud = 115200;  // the line's speed before any host is heard
    // 1: without the version 2 commands; 2: without the version 3 identity.
    uint16_t protocolVersion = kProtocolVersion;
};

class Device {
  public:
    Device(Board &board, const DeviceConfig &config = {});
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Takes whatever the UART has received, handles it, then tick().
    void poll();
    // Bytes that reached the device now; every complete good frame in them
    // is handled (and answered) before this returns.
    void receive(const uint8_t *data, size_t length);
    // Time-driven behaviour: a speed change that no good frame confirmed in
    // time goes back to the old speed; a frame start followed by silence is
    // dropped.
    void tick();
    // When tick() next has something to do (a Board::millis() value); false
    // when nothing is due.
    bool nextDeadline(uint32_t &atMs) const;

    uint32_t speed() const { return speed_; }
    // No session, or none heard from for kSessionIdleMs: the device may take
    // the speed of whatever host talks next (autobaud, where the board can
    // measure it).
    bool listening() const;
    void followHostSpeed(uint32_t baud) { speed_ = baud; }

    uint32_t connections() const { return connections_; }
    uint32_t duplicates() const { return duplicates_; }

  private:
    struct Record {
        uint32_t generation = 0;  // valid while equal to generation_
        uint32_t check = 0;       // CRC-32 of the request's payload
        uint32_t received = 0;    // requests_ when it was executed
        uint8_t command = 0;
        uint8_t status = 0;
    };

    void parse();
    bool midFrame() const;
    void handle(uint8_t command, uint8_t sequence, const uint8_t *payload, size_t length);
    Status execute(uint8_t command, uint8_t sequence, const uint8_t *payload, size_t length);
    void answer(uint8_t command, uint8_t sequence, Status status, const uint8_t *body = nullptr,
                size_t bodyLength = 0);
    // An answer written in parts: head, body parts adding up to the length
    // given to the head, tail. `crc` runs through them.
    void answerHead(uint8_t command, uint8_t sequence, Status status, size_t bodyLength,
                    uint32_t &crc);
    void answerPart(const uint8_t *bytes, size_t length, uint32_t &crc);
    void answerTail(uint32_t crc);
    Status sync(uint8_t sequence, uint32_t token, uint32_t session);
    Status setSpeed(uint8_t sequence, uint32_t baud);
    Status readIntoBuffer(uint32_t address, uint32_t length);
    Status read(uint8_t sequence, uint32_t address, uint32_t length);
    Status readDeflate(uint8_t sequence, uint32_t address, uint32_t length);
    Status erase(uint32_t address, uint32_t length, uint32_t unit);
    bool unitBlank(uint32_t address, uint32_t unit, bool &blank);
    Status write(uint32_t address, const uint8_t *data, uint32_t length);
    Status digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]);
    Status writeDeflate(uint32_t address, uint32_t length, const uint8_t *data, size_t size);
    bool waitReady(uint32_t limitMs);
    bool inFlash(uint32_t address, uint32_t length) const;
    void logLine(const char *line);

    Board &board_;
    DeviceConfig config_;
    FlashInfo flash_;

    uint8_t rx_[kMaxFrame];  // the bytes of an unfinished frame (and what follows it)
    size_t rxLength_ = 0;
    // A READ's data, a digest's flash bytes, and the window of WRITE_Z's
    // decoder: one request at a time uses it.
    uint8_t data_[kMaxData];
    Inflater inflater_{data_};  // WRITE_Z's code tables (about 1.3 KiB)
    Record records_[256];
    uint32_t generation_ = 1;
    uint8_t lastChange_ = 0;  // command of the last state-changing request
    uint32_t requests_ = 0;   // good requests received

    uint32_t speed_;
    uint32_t previousSpeed_ = 0;
    bool confirming_ = false;  // a speed change awaits a good frame
    uint32_t confirmFrom_ = 0;
    uint32_t session_ = 0;  // 0: none
    uint32_t lastGood_ = 0;
    uint32_t lastByte_ = 0;
    uint32_t connections_ = 0;
    uint32_t duplicates_ = 0;
    uint32_t largeUnit_ = kLargeEraseUnit;  // the chip's erase units
    uint32_t smallUnit_ = kSmallEraseUnit;
    uint8_t uniqueId_[kMaxUniqueId] = {};  // the board's, taken once
    uint8_t uniqueIdLength_ = 0;
};

}  // namespace devcore
