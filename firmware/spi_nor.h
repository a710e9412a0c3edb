// Driver of a serial NOR flash (the sifive_u board's IS25WP256, 32 MiB) on
// the SiFive SPI controller, single-bit mode, chip select 0.
//
// Every command is one transaction with chip select held from its first to
// its last byte. Addresses are sent in 4 bytes with the 4-byte-address
// command set (0x13 read, 0x12 page program, 0x21 4 KiB erase, 0xDC 64 KiB
// erase), so the whole chip is reachable without a mode switch. Write enable
// (0x06) precedes every erase and program; the caller polls busy() (status
// register bit 0) until the chip is done. A program never crosses a 256-byte
// page (the chip would wrap to the page start).
//
// Not interrupt-safe: one caller (the main loop) uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fw {

class SpiNor {
  public:
    explicit SpiNor(uintptr_t controllerBase) : base_(controllerBase) {}

    // Sets the controller up and reads the JEDEC ID; false when no known
    // chip answers.
    bool init();
    uint32_t jedecId() const { return jedec_; }
    uint32_t size() const { return size_; }

    void read(uint32_t address, uint8_t *out, uint32_t length);
    void eraseSmall(uint32_t address);  // 4 KiB unit
    void eraseLarge(uint32_t address);  // 64 KiB unit
    void program(uint32_t address, const uint8_t *data, uint32_t length);
    bool busy();

  private:
    uint8_t transfer(uint8_t out);
    void select();
    void deselect();
    void command(uint8_t opcode, uint32_t address);
    void writeEnable();

    uintptr_t base_;
    uint32_t jedec_ = 0;
    uint32_t size_ = 0;
};

}  // namespace fw
