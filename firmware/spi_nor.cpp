#include "spi_nor.h"

#include "mmio.h"

namespace fw {
namespace {

constexpr uintptr_t kSckDiv = 0x00;
constexpr uintptr_t kCsId = 0x10;
constexpr uintptr_t kCsDef = 0x14;
constexpr uintptr_t kCsMode = 0x18;  // 0 AUTO (select per frame), 2 HOLD (keep selected)
constexpr uintptr_t kFmt = 0x40;     // bits 16..19: frame length
constexpr uintptr_t kTxData = 0x48;  // bit 31: FIFO full
constexpr uintptr_t kRxData = 0x4C;  // bit 31: FIFO empty
constexpr uintptr_t kFctrl = 0x60;   // bit 0: memory-mapped flash mode
constexpr uint32_t kFlag = 1u << 31;
constexpr uint32_t kCsModeAuto = 0;
constexpr uint32_t kCsModeHold = 2;

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kRead4 = 0x13;
constexpr uint8_t kProgram4 = 0x12;
constexpr uint8_t kErase4k4 = 0x21;
constexpr uint8_t kErase64k4 = 0xDC;
constexpr uint8_t kStatusBusy = 0x01;

}  // namespace

bool SpiNor::init() {
    writeReg(base_ + kFctrl, 0);  // register access, not memory-mapped reads
    writeReg(base_ + kSckDiv, 3);
    writeReg(base_ + kCsId, 0);
    writeReg(base_ + kCsDef, 1);
    writeReg(base_ + kFmt, 8u << 16);  // 8-bit frames, MSB first, single lane
    writeReg(base_ + kCsMode, kCsModeAuto);
    select();
    transfer(kReadId);
    jedec_ = uint32_t{transfer(0)} << 16;
    jedec_ |= uint32_t{transfer(0)} << 8;
    jedec_ |= transfer(0);
    deselect();
    // The third ID byte is the capacity: 2^n bytes.
    const uint8_t capacity = static_cast<uint8_t>(jedec_);
    if (jedec_ == 0 || jedec_ == 0xFFFFFF || capacity < 0x10 || capacity > 0x1F) return false;
    size_ = 1u << capacity;
    return true;
}

// One byte each way. The receive FIFO drops bytes when full, so each byte is
// collected before the next goes out.
uint8_t SpiNor::transfer(uint8_t out) {
    while (readReg(base_ + kTxData) & kFlag) {
    }
    writeReg(base_ + kTxData, out);
    for (;;) {
        const uint32_t v = readReg(base_ + kRxData);
        if (!(v & kFlag)) return static_cast<uint8_t>(v);
    }
}

void SpiNor::select() {
    writeReg(base_ + kCsMode, kCsModeHold);
}

void SpiNor::deselect() {
    writeReg(base_ + kCsMode, kCsModeAuto);
}

void SpiNor::command(uint8_t opcode, uint32_t address) {
    transfer(opcode);
    for (int shift = 24; shift >= 0; shift -= 8) transfer(static_cast<uint8_t>(address >> shift));
}

void SpiNor::writeEnable() {
    select();
    transfer(kWriteEnable);
    deselect();
}

void SpiNor::read(uint32_t address, uint8_t *out, uint32_t length) {
    select();
    command(kRead4, address);
    for (uint32_t i = 0; i < length; ++i) out[i] = transfer(0);
    deselect();
}

void SpiNor::eraseSmall(uint32_t address) {
    writeEnable();
    select();
    command(kErase4k4, address);
    deselect();
}

void SpiNor::eraseLarge(uint32_t address) {
    writeEnable();
    select();
    command(kErase64k4, address);
    deselect();
}

void SpiNor::program(uint32_t address, const uint8_t *data, uint32_t length) {
    writeEnable();
    select();
    command(kProgram4, address);
    for (uint32_t i = 0; i < length; ++i) transfer(data[i]);
    deselect();
}

bool SpiNor::busy() {
    select();
    transfer(kReadStatus);
    const uint8_t status = transfer(0);
    deselect();
    return status & kStatusBusy;
}

}  // namespace fw
