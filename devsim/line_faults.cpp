/*
 * Reduces a list of faults to one mute count and two rates, then damages byte buffers at those
 * rates. planLineFaults builds the plan, LineFaults copies its rates, and the vector form of apply
 * hands its tail to the raw form.
 */
#include "line_faults.h"

namespace devsim {
namespace {

// Chance that at least one of two independent events happens: 0.5 and 0.5 give 1 - 0.5 * 0.5 =
// 0.75.
double combined(double a, double b) {
    return 1.0 - (1.0 - a) * (1.0 - b);
}

}  // namespace

LineFaultPlan planLineFaults(const std::vector<FaultSpec> &faults) {
    LineFaultPlan plan;
    for (const auto &f : faults) {
        switch (f.kind) {
            case FaultSpec::Kind::kMute:
                plan.mutedSyncs += f.count;
                break;
            case FaultSpec::Kind::kNoise:
                plan.noise = combined(plan.noise, f.rate);
                break;
            case FaultSpec::Kind::kDrop:
                plan.drop = combined(plan.drop, f.rate);
                break;
            default:
                break;
        }
    }
    return plan;
}

LineFaults::LineFaults(const LineFaultPlan &plan, uint64_t seed)
    : noise_(plan.noise), drop_(plan.drop), random_(seed) {}

void LineFaults::apply(std::vector<uint8_t> &bytes, size_t from, bool garbled) {
    if (from >= bytes.size()) return;
    bytes.resize(from + apply(bytes.data() + from, bytes.size() - from, garbled));
}

size_t LineFaults::apply(uint8_t *bytes, size_t length, bool garbled) {
    if (!garbled && noise_ <= 0.0 && drop_ <= 0.0) return length;
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = bytes[i];
        // A rate of zero draws no random number, and a dropped byte draws none for noise. Changing
        // these draws or their order changes what a given seed produces.
        if (drop_ > 0.0 && chance(drop_)) continue;
        if (garbled) {
            b = static_cast<uint8_t>(random_());
        } else if (noise_ > 0.0 && chance(noise_)) {
            // The mask lies between 1 and 255, never 0, so a byte hit by noise always differs from
            // the one sent.
            b ^= static_cast<uint8_t>(1 + random_() % 255);
        }
        // kept never exceeds i, so compacting in place overwrites only bytes already read.
        bytes[kept++] = b;
    }
    return kept;
}

bool LineFaults::chance(double p) {
    // The top 53 bits, scaled by 2^-53, give a value from 0 up to but not including 1, so p = 1
    // always hits and p = 0 never does.
    return static_cast<double>(random_() >> 11) * 0x1p-53 < p;
}

}  // namespace devsim
