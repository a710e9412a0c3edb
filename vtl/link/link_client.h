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
// The port, synchronisation, request size, statistics and every time-out
// (following what is measured of the device) belong to the client's Line
// (line.h). A flash operation's requests and answers on the line are a
// Transfer (transfer.h), step by step.
//
// Every operation returns a Status: ok, or the failure's message naming the
// operation and address.
//
// Ownership: the client owns its line (and through it the port); the clock
// outlives it. Thread-safety: one thread at a time (the library locks each
// handle).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "link/clock.h"
#include "link/flash_knowledge.h"
#include "link/host_protocol.h"
#include "link/line.h"
#include "link/operation.h"
#include "link/payload_codec.h"
#include "port/serial_port.h"

namespace vtl::link {

// Most bytes one write or read call moves.
inline constexpr uint32_t kMaxTransfer = 65536;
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

    void setLabel(std::string label) { line_.setLabel(std::move(label)); }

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
    // The device's digests of `count` ranges into `out` (count x 32 bytes),
    // the requests all in flight together (a window at a time). Ranges of
    // no bytes are answered here.
    Status digests(const uint32_t *addresses, const uint32_t *lengths, uint32_t count,
                   uint8_t *out);
    // Ends the session (BYE, best effort) and closes the port.
    void close();

    const Identity &identity() const { return line_.identity(); }
    uint32_t speed() const { return line_.baud(); }
    const LinkStats &stats() const { return line_.stats(); }

  private:
    Status run(const Operation &op);
    Status readChecked(const Operation &op);
    // Counts and traces a read answered from what this handle knows the
    // range holds (`why`).
    Status answeredFromMemory(const Operation &op, const char *why);
    // Protocol-1 devices have no digest: a range is read until two reads
    // agree (a third read on a mismatch).
    Status readTwice(const Operation &op);
    // `trailing`: the device's digest that came behind the write, if good.
    Status verifyWritten(const Operation &op, const std::array<uint8_t, kDigestSize> *trailing);
    Status checkRange(const Operation &op);
    Status fallBack(uint32_t old, const std::string &name, const std::string &why);
    Status fail(std::string text) const { return line_.fail(std::move(text)); }

    Line line_;
    bool connected_ = false;
    // WRITE_Z and READ_Z while the device takes them.
    PayloadCodec codec_;
    // What this handle knows of the flash (flash_knowledge.h).
    FlashKnowledge knowledge_;
};

}  // namespace vtl::link
