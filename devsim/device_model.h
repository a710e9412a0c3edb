// The emulated device: its NOR flash (kept in a file), its identity, the
// flash faults it was told to inject, and its boot check. All device state is
// in this one object; the device core (devcore/), run by server/, decodes
// frames and calls it.
//
// Ownership: the model owns the flash file mapping for its lifetime; changes
// reach the file (page cache) before an operation returns, so they are on
// disk when the command has been answered and survive the emulator's end.
// Thread-safety: none; one server thread drives the model.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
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
    uint32_t largeEraseMs = 0;     // worst-case time of one 64 KiB erase
    uint32_t smallEraseMs = 0;     // worst-case time of one 4 KiB erase
    uint32_t pageProgramUs = 0;    // worst-case time to program 256 bytes
    uint32_t digestKiBPerSec = 0;  // worst-case hashing speed
};

struct DeviceOptions {
    std::string flashPath;  // created full of 0xFF when missing
    uint32_t flashSize = 4u << 20;
    uint64_t seed = 1;
    std::vector<FaultSpec> faults;  // flash faults are used here, line faults by the server
    bool flashTiming = false;       // erases and writes take typical NOR times
};

class DeviceModel {
  public:
    // A missing or empty flash file becomes an erased chip of flashSize bytes
    // (a non-zero multiple of 64 KiB). Throws std::runtime_error with a clear
    // text when the file cannot be created, opened or mapped, has another
    // size, or is held by another model (an exclusive lock for the lifetime).
    explicit DeviceModel(const DeviceOptions &options);
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    const DeviceIdentity &identity() const;

    // Erases every `unit`-sized unit (65536 or 4096) that [address,
    // address+length) touches; length 0 erases nothing. Any other unit is
    // refused as kOutOfRange. A failed erase erases nothing. With flash
    // timing each unit takes 150 ms (64 KiB) or 45 ms (4 KiB).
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

    // Restart: runs the boot check on the flash contents and returns its
    // one-line verdict (for the emulator's log).
    std::string reboot();

    // Line faults for the server: how many sync attempts are still to be
    // ignored (mute), and the byte corruption / loss rates (several specs of
    // one kind add up: mute counts add, rates combine as independent
    // chances). random() is the server's generator, seeded from the seed but
    // apart from the one that picks flash fault remains.
    bool consumeMuteSync();
    double noiseRate() const;
    double dropRate() const;
    std::mt19937_64 &random();

    const uint8_t *flash() const;
    uint32_t flashSize() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace devsim
