// The emulated device's flash chip: the NOR rules (erase units, writes that
// only clear bits), its identity, the flash faults it was told to inject, the
// time its operations take, and its boot check. The device core (devcore/),
// run by server/, decodes frames and calls it. Where the bytes live (file,
// mapping, lock) is the FlashStore's business; the line's faults are the
// server's (line_faults.h).
//
// Ownership: the model owns its FlashStore for its lifetime; changes reach
// the file (page cache) before an operation returns, so they are on disk
// when the command has been answered and survive the emulator's end.
// Thread-safety: none; one server thread drives the model.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_spec.h"

namespace devsim {

// Result of a flash operation as the device reports it.
enum class FlashStatus {
    kOk,
    kOutOfRange,  // the range leaves the flash
    kFailed,      // the flash operation failed (an injected fault)
};

// What the device tells the library about itself when the link synchronises.
struct DeviceIdentity {
    uint32_t flashSize = 4u << 20;
    uint32_t largeEraseUnit = 65536;
    uint32_t smallEraseUnit = 4096;
    uint32_t largeEraseMs = 0;                      // worst-case time of one 64 KiB erase
    uint32_t smallEraseMs = 0;                      // worst-case time of one 4 KiB erase
    uint32_t pageProgramUs = 0;                     // worst-case time to program 256 bytes
    uint32_t digestKiBPerSec = 0;                   // worst-case hashing speed
    std::vector<uint8_t> uniqueId;                  // 0 to kMaxUniqueId bytes
    std::optional<std::array<uint8_t, 3>> jedecId;  // none: unknown
};

// Most bytes of a device's unique id.
inline constexpr size_t kMaxUniqueId = 16;

struct DeviceOptions {
    std::string flashPath;  // created full of 0xFF when missing
    uint32_t flashSize = 4u << 20;
    uint64_t seed = 1;
    std::vector<FaultSpec> faults;  // flash faults are used here, line faults by the server
    bool flashTiming = false;       // erases and writes take typical NOR times
    // The device's unique id (at most kMaxUniqueId bytes); empty: the first 8
    // bytes of the SHA-256 of the flash file's canonical path, so that a
    // device keeps its id across runs and two files are two devices.
    std::vector<uint8_t> uniqueId;
    // The flash chip's JEDEC id; none: the device reports it unknown (an
    // emulated chip has none of its own).
    std::optional<std::array<uint8_t, 3>> jedecId;
    // The chip's erase units: powers of two, small <= large, the small one
    // at least 256 bytes; the flash size a multiple of the large one. Chips
    // with sectors of 128 or 256 KiB exist; erase times grow with the unit.
    uint32_t largeEraseUnit = 65536;
    uint32_t smallEraseUnit = 4096;
};

// How the model spends the time a flash operation takes (with flash timing).
// The program's sleeps the thread; tests pass one that advances a virtual
// clock, so timing is checked exactly and without waiting.
using FlashDelay = std::function<void(std::chrono::nanoseconds)>;
void sleepFor(std::chrono::nanoseconds duration);

class DeviceModel {
  public:
    // A missing or empty flash file becomes an erased chip of flashSize bytes
    // (a non-zero multiple of 64 KiB). Throws std::runtime_error with a clear
    // text when the file cannot be created, opened or mapped, has another
    // size, or is held by another model (see flash_store.h).
    explicit DeviceModel(const DeviceOptions &options, FlashDelay delay = sleepFor);
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    const DeviceIdentity &identity() const;

    // Erases every `unit`-sized unit (the identity's large or small unit)
    // that [address, address+length) touches; length 0 erases nothing. Any
    // other unit is refused as kOutOfRange. A failed erase erases nothing; an
    // erase cut by the power erases only the bytes below the cut's address.
    // With flash timing each unit takes 150 ms per 64 KiB of a large unit or
    // 45 ms per 4 KiB of a small one (150 ms and 45 ms with the usual units).
    FlashStatus erase(uint32_t address, uint32_t length, uint32_t unit);
    // NOR write: each byte becomes old & new. A failed write programs the
    // pages before a page boundary drawn from the seeded generator, never the
    // whole range. A lying write (write-lie, or the random mode) reports
    // kOk but programs nothing or a seeded random choice of the range's
    // 16-byte pieces, never all of them. A page whose new bytes are all 0xFF
    // is not programmed (it would change nothing): with flash timing each
    // other 256-byte page touched takes 0.7 ms, a skipped one nothing.
    FlashStatus write(uint32_t address, const uint8_t *data, uint32_t length);
    // Fills `out`; a corrupt-read fault flips one bit of the returned data
    // (the flash keeps it). A failed read leaves `out` untouched.
    // Out-of-range accesses are refused before any fault is consumed.
    FlashStatus read(uint32_t address, uint8_t *out, uint32_t length);

    // The read a digest of the range makes: the flash's bytes, apart from
    // the read path of READ (so a corrupt-read fault does not reach it).
    // With flash timing it takes the typical time of reading and hashing.
    FlashStatus readForDigest(uint32_t address, uint8_t *out, uint32_t length);

    // The read a device makes of a unit of `unit` bytes before erasing it,
    // to skip the erase when the unit is blank: the flash's bytes, past
    // READ's faults; with flash timing the typical time of the read. An
    // erase fault of the unit's kind whose address lies in the range fails
    // it (and is used up) as it would have failed the erase, so a fault
    // table means the same whether or not the unit needed its erase.
    FlashStatus readBeforeErase(uint32_t address, uint8_t *out, uint32_t length, uint32_t unit);

    // A power cut (power@erase, power@write) that happened since the last
    // call: its description ("power cut in the middle of the erase at
    // 0x00011000"). The operation it cut returned kFailed, having erased or
    // programmed only the bytes below the cut's address; the device is
    // without power from then on (its session's business).
    std::optional<std::string> takePowerCut();

    // Restart: runs the boot check on the flash contents and returns its
    // one-line verdict (for the emulator's log).
    std::string reboot();

    const uint8_t *flash() const;
    uint32_t flashSize() const;

    // How flash time is spent from now on (the link server keeps the line
    // moving meanwhile); the previous way is returned.
    FlashDelay setFlashDelay(FlashDelay delay);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace devsim
