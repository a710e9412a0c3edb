// The device end's table of the link protocol: commands, statuses, frame
// layout, limits and the time-outs the device keeps, with their units.
// docs/protocol.md describes the protocol in full; the host's side of the
// table (its own time-outs, the request values) is in vtl/link/host_protocol.h,
// which takes the codes below from here so both ends share one set.
//
// Freestanding: constants only, no library headers beyond <stdint.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

// Frame: A5 5A, payload length u16, command, sequence, CRC-8 of bytes 2..5,
// payload, CRC-32 (zlib) of everything before it. Little-endian numbers.
inline constexpr uint8_t kMarker0 = 0xA5;
inline constexpr uint8_t kMarker1 = 0x5A;
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kTrailerSize = 4;
inline constexpr size_t kFrameOverhead = kHeaderSize + kTrailerSize;
inline constexpr size_t kMaxPayload = 4096 + 32;  // a data command's 4 KiB and its own header
inline constexpr size_t kMaxFrame = kFrameOverhead + kMaxPayload;

// Version 2 adds DIGEST, WRITE_Z and READ_Z, each announced by a capability
// bit; version 3 adds the device's unique id and its flash chip's JEDEC id to
// the identity. Hosts still speak versions 1 and 2 to a device that announces
// them.
inline constexpr uint16_t kProtocolVersion = 3;
inline constexpr uint16_t kOldestProtocolVersion = 1;
inline constexpr uint8_t kResponseBit = 0x80;  // set in the command byte of every answer
inline constexpr uint32_t kMaxData = 4096;     // flash bytes per WRITE/READ at most
// Requests a host keeps in flight at most: a device announces its own window
// (1..kMaxWindow), what it can take in a row without losing bytes. The core
// keeps nothing per request in flight (it handles each frame as it arrives;
// its repeat records go by sequence number), so the bound is the host's: 16
// covers a round trip of about 0.6 s at 921,600 baud with 4 KiB requests.
inline constexpr uint8_t kMaxWindow = 16;

//   code name       request payload                   answer after the status byte
enum class Command : uint8_t {
    kSync = 0x01,      // token u32, session u32, ver u16  token u32, identity (below)
    kSetSpeed = 0x02,  // baud u32                         - (switches after answering)
    kErase = 0x03,     // address u32, length u32, unit u32 - (unit 65536 or 4096)
    kWrite = 0x04,     // address u32, data (1..4096)      -
    kRead = 0x05,      // address u32, length u32 (1..4096) data
    kReboot = 0x06,    // -                                -
    kBye = 0x07,       // -                                - (ends the session)
    // From version 2, when the identity's capability bit says so:
    kDigest = 0x08,        // address u32, length u32       SHA-256 of the range (32 bytes)
    kWriteDeflate = 0x09,  // address u32, length u32,      -   (raw deflate whose output
                           // data (1..4096)                     is `length` bytes)
    kReadDeflate = 0x0A,   // address u32, length u32       encoding u8, data: 0 = the bytes
                           // (1..4096)                       as READ, 1 = raw deflate of them
};
inline constexpr uint8_t kFirstCommand = 0x01;
inline constexpr uint8_t kLastVersion1Command = 0x07;
inline constexpr uint8_t kLastCommand = 0x0A;

// The device time a host allows for a command before its answer is due,
// from the worst cases the identity announces.
enum class DeviceTime : uint8_t {
    kNone,        // answered as soon as it has arrived
    kPages,       // page program time for each kPageSize page the data touches
    kEraseUnits,  // the unit's erase time for each unit the range touches
    kHashing,     // the range's length at the announced hashing speed
    kBootCheck,   // kBootCheckMs: the device checks its image before it answers
};

// What each command costs: the fixed bytes of its request payload, whether
// data (at least one byte) follows them, the fixed bytes of its answer after
// the status byte, whether the answer also carries the data asked for (at
// its longest), and its device time. Request checks, frame sizes and answer
// time-outs of both ends follow from this table alone.
struct CommandCost {
    uint8_t requestFixed;
    bool requestCarriesData;
    uint8_t answerFixed;
    bool answerCarriesData;
    DeviceTime time;
};

// Identity in the SYNC answer: version u16, flash size u32, large unit u32,
// small unit u32, worst-case large erase u32 (ms), small erase u32 (ms),
// 256-byte page program u32 (us), largest data per request u16, requests the
// device can queue u8 (29 bytes, version 1); then capabilities u32, largest
// WRITE_Z output u32, deflate window bits u8, worst-case hashing speed u32
// (KiB/s) (42 bytes, version 2); then the unique id's length u8 (0..16), the
// id in 16 bytes (its length first, the rest 0), JEDEC flags u8 (bit 0: the
// id is known), the flash chip's JEDEC id in 3 bytes: manufacturer, memory
// type, capacity (63 bytes, version 3).
inline constexpr size_t kIdentitySizeVersion1 = 29;
inline constexpr size_t kIdentitySizeVersion2 = 42;
inline constexpr size_t kIdentitySize = 63;
inline constexpr size_t kMaxUniqueId = 16;  // bytes of a device's unique id at most
inline constexpr size_t kJedecIdSize = 3;
inline constexpr uint8_t kJedecKnown = 0x01;  // JEDEC flags: the chip answered its id
inline constexpr size_t kDigestSize = 32;     // DIGEST's answer: a SHA-256

//   indexed by code - kFirstCommand
//   request  +data   answer              +data   device time
inline constexpr CommandCost kCommandCosts[] = {
    {10, false, 4 + kIdentitySize, false, DeviceTime::kNone},  // SYNC: token, identity
    {4, false, 0, false, DeviceTime::kNone},                   // SET_SPEED
    {12, false, 0, false, DeviceTime::kEraseUnits},            // ERASE
    {4, true, 0, false, DeviceTime::kPages},                   // WRITE
    {8, false, 0, true, DeviceTime::kNone},                    // READ
    {0, false, 0, false, DeviceTime::kBootCheck},              // REBOOT
    {0, false, 0, false, DeviceTime::kNone},                   // BYE
    {8, false, kDigestSize, false, DeviceTime::kHashing},      // DIGEST
    {8, true, 0, false, DeviceTime::kPages},                   // WRITE_Z
    {8, false, 1, true, DeviceTime::kNone},                    // READ_Z: encoding, data
};
static_assert(sizeof kCommandCosts / sizeof kCommandCosts[0] == kLastCommand - kFirstCommand + 1,
              "one row for every command");

constexpr const CommandCost &costOf(Command command) {
    return kCommandCosts[static_cast<uint8_t>(command) - kFirstCommand];
}

// Capability bits of the identity (version 2 on).
enum Capability : uint32_t {
    kCapDigest = 1u << 0,        // DIGEST
    kCapWriteDeflate = 1u << 1,  // WRITE_Z
    kCapReadDeflate = 1u << 2,   // READ_Z
};

// First byte of a READ_Z answer's body (after the status): how the data
// that follows is carried. The device sends raw deflate only when it is
// shorter than the data.
enum class ReadEncoding : uint8_t {
    kPlain = 0,
    kDeflate = 1,
};

inline constexpr uint32_t kMaxInflated = 32768;  // largest output of one WRITE_Z

enum class Status : uint8_t {
    kOk = 0,
    kUnknownCommand = 1,
    kBadRequest = 2,   // malformed payload, erase unit other than the device's two
    kOutOfRange = 3,   // the range leaves the flash
    kFlashFailed = 4,  // the flash refused or did not finish an operation
    kBadSpeed = 5,     // rate outside what the device supports
};

// Time-outs the device keeps (milliseconds).
//   kFrameGapMs      25  silence in the middle of a frame drops what arrived
//                        of it: a frame's bytes come back to back
//   kSpeedConfirmMs 500  after SET_SPEED a good frame must arrive at the new
//                        speed within this time, or the old speed returns
//   kSessionIdleMs 2000  a session without a good frame for this long is over
//   kBootCheckMs   1000  what checking its image before answering REBOOT
//                        takes the device at most
inline constexpr uint32_t kFrameGapMs = 25;
inline constexpr uint32_t kSpeedConfirmMs = 500;
inline constexpr uint32_t kSessionIdleMs = 2000;
inline constexpr uint32_t kBootCheckMs = 1000;

// Line rates a device may be asked for (baud).
inline constexpr uint32_t kMinBaud = 300;
inline constexpr uint32_t kMaxBaud = 12000000;  // what USB serial bridges offer at most

// Flash geometry: the erase units of most chips (a device announces its own
// in its identity) and the program page every device shares.
inline constexpr uint32_t kLargeEraseUnit = 65536;
inline constexpr uint32_t kSmallEraseUnit = 4096;
inline constexpr uint32_t kPageSize = 256;

// A request that comes again within this many requests, with its sequence
// number and payload, is a repeat (half the sequence numbers). A host sends
// a request again under its old sequence number only within this window;
// an older one goes out as a new request.
inline constexpr uint32_t kRecentRequests = 128;

}  // namespace devcore
