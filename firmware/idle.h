// The board's interrupts and sleep: UART0's receive interrupt (through the
// PLIC) fills the link UART's ring, and the main loop sleeps (wfi) until a
// byte came or a short timer expired. Sleeping keeps QEMU's vCPU from
// spinning on the UART's registers while the host's bytes are still on their
// way (which also makes them arrive faster), and a real board saves power.
//
// Only hart 0 uses it; the trap handler runs on the same hart.
#pragma once

#include <stdint.h>

#include "sifive_uart.h"

namespace fw {

// Routes PLIC interrupt `source` (the UART's) to hart 0 in machine mode,
// installs the trap handler and enables interrupts. `uart` must live for
// the firmware's run.
void interruptsInit(SifiveUart &uart, uint32_t source);
// Turns every interrupt off again (PLIC source, UART, hart), before the
// loader hands the hart to an application.
void interruptsStop();
// Sleeps at most `maxUs` microseconds, less when an interrupt comes; not at
// all while received bytes wait.
void idleWait(uint32_t maxUs);

}  // namespace fw
