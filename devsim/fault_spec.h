// The faults that the emulator's --fault option injects: their texts, the
// parsed form, and the one table of kinds that the parser, the formatter and
// the users of faults (model, server, QEMU launcher) share.
//
//   erase@ADDR:COUNT  erase4k@ADDR:COUNT  write@ADDR:COUNT  read@ADDR:COUNT
//       the first COUNT operations of that kind whose range holds ADDR fail
//   corrupt-read@ADDR:COUNT
//       the data of the first COUNT reads whose range holds ADDR comes back
//       with one bit flipped (status good)
//   write-lie@ADDR:COUNT
//       the first COUNT writes whose range holds ADDR report success but
//       program nothing or only a seeded random part of the range
//   random:RATE     each flash step (an erase of one unit, a program of one
//                   page, a read) goes wrong with probability RATE, in
//                   a way drawn from the seeded generator: an erase or read
//                   fails, a write fails part-way or lies, a read returns a
//                   flipped bit
//   power@erase:ADDR:N  power@write:ADDR:N
//       the power fails in the middle of the N-th erase (of a unit) or
//       write (of a page) whose range holds ADDR: the bytes of that
//       operation below ADDR are erased or programmed, those from ADDR on
//       stay as they were; the link goes silent and the device powers up
//       again a second later (device_model.h, server/device_session.h)
//   mute:COUNT      the first COUNT synchronisation attempts get no answer
//   noise:RATE      each byte on the line is corrupted with probability RATE
//   drop:RATE       each byte on the line is lost with probability RATE
//
// ADDR and COUNT accept decimal and 0x hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace devsim {

struct FaultSpec {
    enum class Kind {
        kErase,
        kErase4k,
        kWrite,
        kWriteLie,
        kRead,
        kCorruptRead,
        kMute,
        kNoise,
        kDrop,
        kRandom,
        kPowerErase,
        kPowerWrite
    };
    Kind kind = Kind::kErase;
    uint32_t address = 0;  // flash faults
    uint32_t count = 0;    // flash faults and mute; N of a power cut
    double rate = 0.0;     // noise, drop and random

    bool operator==(const FaultSpec &) const = default;
};

// How a kind is written after its name.
enum class FaultForm {
    kAddressCount,  // KIND@ADDR:COUNT
    kCount,         // KIND:COUNT
    kRate,          // KIND:RATE
    kAddressNth,    // KIND:ADDR:N (the kind's name holds its own '@')
};

// What a kind acts on: the flash model, or the line (line_faults.h).
enum class FaultTarget { kFlash, kLine };

struct FaultKindInfo {
    FaultSpec::Kind kind;
    const char *name;  // as written in a spec ("erase4k", "corrupt-read")
    FaultForm form;
    FaultTarget target;
};

// Every kind, once, in the order help texts list them.
std::span<const FaultKindInfo> faultKinds();
const FaultKindInfo &faultKindInfo(FaultSpec::Kind kind);

// Parses one --fault value; on failure returns nothing and sets `error`.
std::optional<FaultSpec> parseFaultSpec(const std::string &text, std::string &error);

// The text --fault takes for this fault; parseFaultSpec reads it back as the
// same fault.
std::string formatFaultSpec(const FaultSpec &spec);

// Parses an unsigned number in decimal or 0x hexadecimal, the whole text, no
// sign; nothing when it is malformed or larger than `max`. Shared by the fault
// specs and the emulator's numeric options.
std::optional<uint64_t> parseUnsigned(const std::string &text, uint64_t max);

// The name of a fault kind as written in a spec ("erase4k", "corrupt-read").
const char *faultKindName(FaultSpec::Kind kind);
// Whether the kind acts on the flash model (the random mode does too).
bool isFlashFault(FaultSpec::Kind kind);

}  // namespace devsim
