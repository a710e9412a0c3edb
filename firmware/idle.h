// Sleeping until something happens: the hart waits (wfi) until the link
// UART has a byte or a short timer expires, so QEMU's vCPU does not spin on
// the UART's registers while the host's bytes are still on their way (which
// also makes them arrive faster) and a real board saves power.
//
// Interrupts stay globally disabled (mstatus.MIE = 0): wfi wakes on a
// pending enabled interrupt without taking a trap, so no handler is needed.
// The PLIC claim/complete after each wake lets the UART's level signal
// through again. Only hart 0 uses it.
#pragma once

#include <stdint.h>

namespace fw {

// Routes the interrupt `source` of the PLIC to hart 0 (machine mode) and
// enables the external and timer interrupts in mie.
void idleInit(uint32_t source);
// Sleeps at most `maxUs` microseconds, less when an interrupt comes.
void idleWait(uint32_t maxUs);

}  // namespace fw
