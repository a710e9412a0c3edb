// Everything the device core needs from the hardware it runs on: the UART,
// the NOR flash, a millisecond clock, a restart and a log. A port of the core
// to a board implements this interface and nothing else; the emulator
// implements it over a pseudo-terminal and a file.
//
// Contracts every implementation keeps (docs/qemu-device.md, "Porting the
// device core to a board", says what each driver must guarantee on real
// hardware):
// - No call blocks for long except where said; none throws.
// - The core calls it from one thread (or the firmware's main loop), never
//   from an interrupt handler; a driver that fills buffers from interrupts
//   guards them itself.
// - Addresses and lengths handed to the flash calls are already checked
//   against the flash size, and erase and program calls are aligned as
//   documented below: a driver need not check them again.
//
// Ownership: the core keeps a reference; the board outlives the core.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

// What the flash chip is and how long its operations may take at worst; the
// core announces the figures to the host, which bases its time-outs on them,
// and gives up on an operation that takes twice as long.
struct FlashInfo {
    uint32_t size = 0;           // bytes; a non-zero multiple of the large unit
    uint32_t largeEraseMs = 0;   // one large-unit erase, worst case
    uint32_t smallEraseMs = 0;   // one small-unit erase, worst case
    uint32_t pageProgramUs = 0;  // one 256-byte page program, worst case
    // Reading and hashing for a digest, worst case (KiB a second); 0: the
    // core announces a cautious default.
    uint32_t digestKiBPerSec = 0;
    // The chip's answer to the JEDEC id command (0x9F): manufacturer, memory
    // type, capacity; announced only when jedecKnown.
    bool jedecKnown = false;
    uint8_t jedecId[3] = {0, 0, 0};
    // The chip's erase units (bytes, powers of two, small <= large, the
    // small one at least a page); 0: kLargeEraseUnit and kSmallEraseUnit,
    // what most serial NOR chips have. The core erases in these and refuses
    // any other.
    uint32_t largeEraseUnit = 0;
    uint32_t smallEraseUnit = 0;
};

class Board {
  public:
    // --- UART ---------------------------------------------------------------
    // Bytes received so far, up to `capacity`; returns at once (0 when none).
    // Used by Device::poll(); a board that pushes bytes itself
    // (Device::receive) may return 0.
    virtual size_t uartRead(uint8_t *buffer, size_t capacity) = 0;
    // Sends `length` bytes in order. May block until they are queued for the
    // line, never for longer than the line needs to take them.
    virtual void uartWrite(const uint8_t *data, size_t length) = 0;
    // Whether the UART can run at `baud` (between kMinBaud and kMaxBaud).
    virtual bool uartSupports(uint32_t baud) = 0;
    // Moves the line to `baud` once every byte written before has left at the
    // old speed.
    virtual void uartSetSpeed(uint32_t baud) = 0;
    // A new host took over: bytes still queued for the old one are stale and
    // may be dropped. Optional.
    virtual void uartDiscardOutput() {}

    // --- Flash --------------------------------------------------------------
    virtual FlashInfo flashInfo() = 0;
    // Copies [address, address+length) into `out`; false when the flash
    // could not be read (`out` is then undefined). Blocking. Besides READ,
    // the core reads for DIGEST and to check a unit before erasing it.
    virtual bool flashRead(uint32_t address, uint8_t *out, uint32_t length) = 0;
    // Starts erasing the unit of `unit` bytes (the large or the small erase
    // unit of flashInfo()) at `address`, a multiple of `unit`. The core reads
    // the unit first and does not call this for a unit that is already blank
    // (all 0xFF). The chip may still
    // be busy on return; the core polls flashBusy(). False: refused.
    virtual bool flashErase(uint32_t address, uint32_t unit) = 0;
    // Starts programming `length` bytes (1..kPageSize) that lie within one
    // 256-byte page: each byte becomes old AND new. The data need not stay
    // valid after the call returns. The core polls flashBusy() after it.
    virtual bool flashProgram(uint32_t address, const uint8_t *data, uint32_t length) = 0;
    // True while an erase or program is still running.
    virtual bool flashBusy() = 0;

    // --- Identity -------------------------------------------------------------
    // Copies the device's unique id (a serial number from fuses, a chip's
    // unique id, ...) into `out`, at most `capacity` (16) bytes, and returns
    // its length; 0: the board has none. Called once, when the core starts.
    virtual size_t uniqueId(uint8_t *out, size_t capacity) {
        (void)out;
        (void)capacity;
        return 0;
    }

    // --- Time and system ----------------------------------------------------
    // Milliseconds from any origin; wraps around at 2^32.
    virtual uint32_t millis() = 0;
    // The host asked for a restart; called once the answer has been written.
    // A board may run its boot check and reset (and never return) or return
    // to go on serving the link.
    virtual void reboot() = 0;
    // One line of the device's log (no newline): connections, speed changes,
    // reboots. Optional.
    virtual void log(const char *line) { (void)line; }
    // Emulator hook for injected faults: sees each good request before the
    // core handles it (its payload too); false makes the core act as if the
    // request had never arrived. Real boards keep the default.
    virtual bool deliver(uint8_t command, const uint8_t *payload, size_t length) {
        (void)command;
        (void)payload;
        (void)length;
        return true;
    }

  protected:
    ~Board() = default;
};

}  // namespace devcore
