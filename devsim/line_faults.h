// The faults of the line between host and device, apart from the flash
// model: which sync attempts go unanswered, and the corruption and loss of
// bytes on the wire. The emulator's link server and the QEMU device
// launcher's relay apply them; the device model never sees them.
//
// Thread-safety: none; one thread applies a LineFaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "fault_spec.h"

namespace devsim {

// The line faults of a --fault list, combined: mute counts add up, rates
// combine as independent chances (two drop:0.5 lose three bytes in four).
struct LineFaultPlan {
    uint64_t mutedSyncs = 0;  // the first sync attempts that get no answer
    double noise = 0.0;       // chance that a byte arrives with bits flipped
    double drop = 0.0;        // chance that a byte is lost

    bool operator==(const LineFaultPlan &) const = default;
};

// Collects the line faults of `faults`; flash faults are left out.
LineFaultPlan planLineFaults(const std::vector<FaultSpec> &faults);

// Corrupts and drops bytes at the plan's rates, drawing from its own seeded
// generator so that a run can be repeated byte for byte.
class LineFaults {
  public:
    LineFaults(const LineFaultPlan &plan, uint64_t seed);

    // Applies the faults to bytes[from, end) in place: lost bytes are taken
    // out, the vector shrinks. `garbled`: the host's terminal runs at another
    // speed than the device's UART, so every byte that arrives is garbage.
    void apply(std::vector<uint8_t> &bytes, size_t from = 0, bool garbled = false);
    // The same on a raw buffer; returns how many bytes are left.
    size_t apply(uint8_t *bytes, size_t length, bool garbled = false);

  private:
    bool chance(double p);

    double noise_;
    double drop_;
    std::mt19937_64 random_;
};

}  // namespace devsim
