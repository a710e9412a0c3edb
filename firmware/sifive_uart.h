// Driver of the SiFive UART (FU540 UART0/UART1): 8N1, transmit and receive
// FIFOs of 8 bytes; the divisor follows the asked rate from the peripheral
// clock. Transmission waits while the transmit FIFO is full.
//
// Reception, once enableReceiveInterrupt() was called, goes through a ring
// (a caller's buffer) filled by the interrupt handler (onInterrupt()), so no
// byte is lost while the main loop is busy with the flash for up to a second
// as long as the host sends no more than the ring holds. A full ring stops
// the handler from taking bytes (their FIFO then fills, and QEMU holds the
// rest back) until read() has made room. Without the interrupt, read() takes
// from the FIFO directly.
//
// Concurrency: one main-loop caller, plus onInterrupt() from the machine
// trap on the same hart; the ring's indices are each written by one side
// only, so no lock is needed.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fw {

class SifiveUart {
  public:
    // `ring` (of `ringSize` bytes, a power of two) receives through the
    // interrupt; a UART that only sends needs none.
    explicit SifiveUart(uintptr_t base, uint8_t *ring = nullptr, uint32_t ringSize = 0)
        : base_(base), ring_(ring), ringSize_(ringSize) {}

    void init(uint32_t baud);
    void setSpeed(uint32_t baud);
    // Pops one received byte; false when none waits.
    bool read(uint8_t &byte);
    void write(const uint8_t *data, size_t length);
    void write(const char *text);
    // Waits until every byte written has left the transmit FIFO.
    void drain();

    // Raises the UART's interrupt line while a byte waits; from then on
    // onInterrupt() must be called for it. Needs the ring.
    void enableReceiveInterrupt();
    // Lowers the line again; read() then takes from the FIFO directly.
    void disableReceiveInterrupt();
    // Moves what the receive FIFO holds into the ring.
    void onInterrupt();
    // True while received bytes wait in the ring.
    bool pending() const { return head_ != tail_; }

  private:
    void setReceiveInterrupt(bool on);

    uintptr_t base_;
    uint8_t *ring_;
    uint32_t ringSize_;
    bool interrupts_ = false;
    volatile bool ringFull_ = false;
    volatile uint32_t head_ = 0;  // written by onInterrupt()
    volatile uint32_t tail_ = 0;  // written by read()
};

}  // namespace fw
