// Reader of the SiFive OTP (one-time programmable fuses) of the sifive_u
// board: the board's serial number, which the boot firmware of the FU540
// keeps in fuse word 0xFC with its complement in word 0xFD. QEMU fills them
// from `-machine sifive_u,serial=N`.
//
// Read-only: fuses are never programmed here. Not interrupt-safe: one caller
// (start-up) uses it.
#pragma once

#include <stdint.h>

namespace fw {

class SifiveOtp {
  public:
    explicit SifiveOtp(uintptr_t base) : base_(base) {}

    // The serial number; false when the fuses hold none (the word and its
    // complement disagree, as in fuses never programmed).
    bool serial(uint32_t &out);

  private:
    uint32_t readWord(uint32_t index);

    uintptr_t base_;
};

}  // namespace fw
