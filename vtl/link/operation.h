// What one call of the link client asks of the device (an Operation), and
// the parts of its range that go in one request each (Pieces). The line
// builds an operation's time cap on it; a Transfer carries it out.
//
// Plain values; an Operation points into the caller's buffers, which outlive
// it. Thread-safety: that of its link client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/host_protocol.h"

namespace vtl::link {

enum class OperationKind { kErase, kWrite, kRead, kReboot, kDigest };

// A part of an operation's range that goes in one request.
struct Piece {
    uint32_t address = 0;
    uint32_t length = 0;
    int attempts = 0;    // sends so far
    uint32_t index = 0;  // digests of several ranges: where its answer goes
};

struct Operation {
    Operation(OperationKind k, Command c, uint32_t a = 0, uint32_t n = 0, std::string text = {})
        : kind(k), command(c), address(a), length(n), name(std::move(text)) {}
    OperationKind kind;
    Command command;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t unit = 0;  // erases
    const uint8_t *source = nullptr;
    uint8_t *target = nullptr;
    std::string name;  // "write 0x00010000+65536": starts every message
    // Writes: the parts of the range to send (all-0xFF pages of an erased
    // range left out), when `partial`; and whether data may go as WRITE_Z.
    // Digests of several ranges: one piece each (its `index` places its 32
    // bytes in `target`), `partial` set.
    bool partial = false;
    std::vector<Piece> pieces;
    bool compress = false;
    // Writes to a device with DIGEST: a DIGEST of the whole range goes right
    // behind the last write, in the same window, so the check costs no round
    // trip of its own. `digestGood` is set when its answer came and no write
    // went out after it (else the caller asks again).
    uint8_t *digestOut = nullptr;
    bool *digestGood = nullptr;

    // Writes and reads go in pieces of the request size; the others whole.
    bool splittable() const {
        return kind == OperationKind::kWrite || kind == OperationKind::kRead;
    }
};

}  // namespace vtl::link
