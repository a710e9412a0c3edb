#include "sifive_uart.h"

#include "mmio.h"

namespace fw {
namespace {

constexpr uintptr_t kTxData = 0x00;  // bit 31: FIFO full
constexpr uintptr_t kRxData = 0x04;  // bit 31: FIFO empty; reading pops the byte
constexpr uintptr_t kTxCtrl = 0x08;  // bit 0: enable; bits 16..18: watermark
constexpr uintptr_t kRxCtrl = 0x0C;  // bit 0: enable
constexpr uintptr_t kIe = 0x10;      // bit 1: receive FIFO above its watermark
constexpr uintptr_t kIp = 0x14;      // bit 0: transmit FIFO below its watermark
constexpr uintptr_t kDiv = 0x18;     // baud = clock / (div + 1)
constexpr uint32_t kFlag = 1u << 31;
// The peripheral clock (tlclk) of the FU540 at its reset frequency.
constexpr uint32_t kPeripheralHz = 500000000;

}  // namespace

void SifiveUart::init(uint32_t baud) {
    writeReg(base_ + kTxCtrl, 1u | (1u << 16));  // watermark 1: "empty" in kIp bit 0
    writeReg(base_ + kRxCtrl, 1u);
    writeReg(base_ + kDiv, kPeripheralHz / baud - 1);
}

void SifiveUart::setSpeed(uint32_t baud) {
    drain();
    writeReg(base_ + kDiv, kPeripheralHz / baud - 1);
}

bool SifiveUart::read(uint8_t &byte) {
    if (!interrupts_) {
        const uint32_t v = readReg(base_ + kRxData);
        if (v & kFlag) return false;
        byte = static_cast<uint8_t>(v);
        return true;
    }
    const uint32_t tail = tail_;
    if (tail == head_) return false;
    asm volatile("" ::: "memory");  // the index is read before the byte
    byte = ring_[tail & (ringSize_ - 1)];
    asm volatile("" ::: "memory");  // the byte is taken before its slot is given back
    tail_ = tail + 1;
    if (ringFull_ && head_ - (tail + 1) <= ringSize_ - 16) {
        ringFull_ = false;
        setReceiveInterrupt(true);
    }
    return true;
}

void SifiveUart::write(const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        while (readReg(base_ + kTxData) & kFlag) {
        }
        writeReg(base_ + kTxData, data[i]);
    }
}

void SifiveUart::write(const char *text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    write(reinterpret_cast<const uint8_t *>(text), n);
}

void SifiveUart::enableReceiveInterrupt() {
    writeReg(base_ + kRxCtrl, 1u);  // watermark 0: any byte raises the line
    interrupts_ = true;
    setReceiveInterrupt(true);
}

void SifiveUart::disableReceiveInterrupt() {
    setReceiveInterrupt(false);
    interrupts_ = false;
}

void SifiveUart::setReceiveInterrupt(bool on) {
    writeReg(base_ + kIe, on ? 1u << 1 : 0u);
}

void SifiveUart::onInterrupt() {
    uint32_t head = head_;
    while (head - tail_ < ringSize_) {
        const uint32_t v = readReg(base_ + kRxData);
        if (v & kFlag) {
            asm volatile("" ::: "memory");  // the bytes are in before the index says so
            head_ = head;
            return;
        }
        ring_[head & (ringSize_ - 1)] = static_cast<uint8_t>(v);
        ++head;
    }
    // Full: leave the rest in the FIFO and stop the line until read() has
    // made room, or the handler would be called again at once.
    asm volatile("" ::: "memory");
    head_ = head;
    ringFull_ = true;
    setReceiveInterrupt(false);
}

void SifiveUart::drain() {
    // Below a watermark of 1 means the FIFO is empty; the shift register
    // then holds at most the last byte.
    while ((readReg(base_ + kIp) & 1u) == 0) {
    }
}

}  // namespace fw
