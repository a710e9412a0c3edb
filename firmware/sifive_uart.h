// Driver of the SiFive UART (FU540 UART0/UART1): 8N1, transmit and receive
// FIFOs of 8 bytes. Transmission waits while the transmit FIFO is full;
// reception pops what the receive FIFO holds. The divisor follows the
// asked rate from the peripheral clock.
//
// Not interrupt-safe: one caller (the main loop) uses each instance.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fw {

class SifiveUart {
  public:
    explicit SifiveUart(uintptr_t base) : base_(base) {}

    void init(uint32_t baud);
    void setSpeed(uint32_t baud);
    // Pops one received byte; false when the FIFO is empty.
    bool read(uint8_t &byte);
    void write(const uint8_t *data, size_t length);
    void write(const char *text);
    // Waits until every byte written has left the transmit FIFO.
    void drain();
    // Raises the receive interrupt line while a byte waits (for wfi).
    void enableReceiveInterrupt();

  private:
    uintptr_t base_;
};

}  // namespace fw
