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
constexpr uint64_t kMstatusMie = 1u << 3;
constexpr uint64_t kCauseInterrupt = 1ull << 63;
constexpr uint64_t kCauseTimer = 7;
constexpr uint64_t kCauseExternal = 11;

SifiveUart *gUart = nullptr;
uint32_t gSource = 0;

void setTimer(uint64_t at) {
    *reinterpret_cast<volatile uint64_t *>(kMtimecmp0) = at;
}

// Every trap of hart 0. The timer only wakes wfi: it is pushed to the end of
// time. An exception is a fault in the firmware: the hart stops.
extern "C" __attribute__((interrupt("machine"), aligned(4))) void machineTrap() {
    uint64_t cause;
    asm volatile("csrr %0, mcause" : "=r"(cause));
    if (!(cause & kCauseInterrupt)) {
        for (;;) asm volatile("wfi");
    }
    const uint64_t code = cause & ~kCauseInterrupt;
    if (code == kCauseTimer) {
        setTimer(UINT64_MAX);
    } else if (code == kCauseExternal) {
        const uint32_t claimed = readReg(kPlicClaim0);
        if (claimed == gSource && gUart != nullptr) gUart->onInterrupt();
        if (claimed != 0) writeReg(kPlicClaim0, claimed);
    }
}

}  // namespace

void interruptsInit(SifiveUart &uart, uint32_t source) {
    gUart = &uart;
    gSource = source;
    setTimer(UINT64_MAX);
    writeReg(kPlic + 4 * source, 1);  // priority 1: above the threshold
    writeReg(kPlicEnable0 + 4 * (source / 32), 1u << (source % 32));
    writeReg(kPlicThreshold0, 0);
    asm volatile("csrw mtvec, %0" : : "r"(&machineTrap));
    asm volatile("csrs mie, %0" : : "r"(kMieMtie | kMieMeie));
    asm volatile("csrs mstatus, %0" : : "r"(kMstatusMie));
    uart.enableReceiveInterrupt();
}

void interruptsStop() {
    asm volatile("csrc mstatus, %0" : : "r"(kMstatusMie));
    asm volatile("csrw mie, zero");
    writeReg(kPlicEnable0 + 4 * (gSource / 32), 0);
    if (gUart != nullptr) gUart->disableReceiveInterrupt();
    setTimer(UINT64_MAX);
}

void idleWait(uint32_t maxUs) {
    // With interrupts held off, a byte that arrives after the check still
    // wakes wfi (it resumes on any pending enabled interrupt); the handler
    // then runs once they are on again.
    asm volatile("csrc mstatus, %0" : : "r"(kMstatusMie));
    if (!gUart->pending()) {
        setTimer(microseconds() + maxUs);
        asm volatile("wfi");
    }
    asm volatile("csrs mstatus, %0" : : "r"(kMstatusMie));
}

}  // namespace fw
