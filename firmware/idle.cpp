#include "idle.h"

#include "mmio.h"

namespace fw {
namespace {

constexpr uintptr_t kPlic = 0x0C000000;
constexpr uintptr_t kPlicEnable0 = kPlic + 0x2000;  // context 0: hart 0, machine mode
constexpr uintptr_t kPlicThreshold0 = kPlic + 0x200000;
constexpr uintptr_t kPlicClaim0 = kPlic + 0x200004;
constexpr uintptr_t kMtimecmp0 = 0x02004000;
constexpr uint64_t kMieMtie = 1u << 7;
constexpr uint64_t kMieMeie = 1u << 11;

}  // namespace

void idleInit(uint32_t source) {
    writeReg(kPlic + 4 * source, 1);  // priority 1: above the threshold
    writeReg(kPlicEnable0 + 4 * (source / 32), 1u << (source % 32));
    writeReg(kPlicThreshold0, 0);
    const uint64_t bits = kMieMtie | kMieMeie;
    asm volatile("csrs mie, %0" : : "r"(bits));
}

void idleWait(uint32_t maxUs) {
    *reinterpret_cast<volatile uint64_t *>(kMtimecmp0) = microseconds() + maxUs;
    asm volatile("wfi");
    const uint32_t claimed = readReg(kPlicClaim0);
    if (claimed != 0) writeReg(kPlicClaim0, claimed);
}

}  // namespace fw
