#include "sifive_otp.h"

#include "mmio.h"

namespace fw {
namespace {

// Registers of the OTP controller (offsets from its base).
constexpr uintptr_t kPa = 0x00;     // address of the fuse word to read
constexpr uintptr_t kPce = 0x0C;    // chip enable
constexpr uintptr_t kPclk = 0x10;   // clock
constexpr uintptr_t kPdout = 0x18;  // the word read
constexpr uintptr_t kPdstb = 0x1C;  // deep standby off (1: active)
constexpr uintptr_t kPtrim = 0x34;  // trim enable
constexpr uint32_t kEnable = 1;

constexpr uint32_t kSerialWord = 0xFC;  // the serial; its complement follows

}  // namespace

// A fuse word is read with the macro enabled and out of standby, the
// address set and one clock pulse.
uint32_t SifiveOtp::readWord(uint32_t index) {
    writeReg(base_ + kPa, index);
    writeReg(base_ + kPclk, 1);
    writeReg(base_ + kPclk, 0);
    return readReg(base_ + kPdout);
}

bool SifiveOtp::serial(uint32_t &out) {
    writeReg(base_ + kPce, kEnable);
    writeReg(base_ + kPdstb, kEnable);
    writeReg(base_ + kPtrim, kEnable);
    const uint32_t value = readWord(kSerialWord);
    const uint32_t complement = readWord(kSerialWord + 1);
    writeReg(base_ + kPtrim, 0);
    writeReg(base_ + kPdstb, 0);
    writeReg(base_ + kPce, 0);
    if (value != ~complement) return false;
    out = value;
    return true;
}

}  // namespace fw
