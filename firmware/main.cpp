// Firmware of the QEMU sifive_u device: the boot loader. It runs the device
// core (devcore/) on the board's UART0 (the link), its SPI NOR flash and its
// machine timer, and starts the application the boot selection data names.
// UART1 carries the device's log, one line each, which the launcher
// (vtl-qemu-device) prints:
//
//   ready: flash 9D7019, 33554432 bytes, serial 1   at every power-up
//   loader: starting image 0                        also on the link
//   connection 1 at 115200 baud (session ...)   lines of the device core
//   reboot: boot: image 0 OK (3 sections); stack 3320 bytes   after each REBOOT
//
// At power-up the loader listens on the link for kListenMs: a host's SYNC
// keeps it in the loader (the link served as before) while its session
// lasts. Then it decides
// by the device core's boot rules (devcore/device_boot_check.h: every section's
// CRCs, the A/B fall-back), writes the decision's line on the link and the
// log, copies the chosen image's app section to its load address and jumps
// to it with the image's index, the unit's id and the way back
// (firmware/app/app_entry.h). With no good image it stays in the loader.
// A REBOOT logs the boot check's verdict and then restarts the loader as a
// power-up would; an application that hears a SYNC comes back (and the
// loader stays), and one that traps comes back too.
#include "app/app_entry.h"
#include "devcore/device.h"
#include "devcore/device_boot_check.h"
#include "devcore/text.h"
#include "idle.h"
#include "mmio.h"
#include "sifive_otp.h"
#include "sifive_uart.h"
#include "spi_nor.h"

extern "C" uint8_t __stack_bottom[];
extern "C" uint8_t __stack_top[];
extern "C" [[noreturn]] void loader_enter(uint32_t mode);
extern "C" void loader_trap();

namespace fw {
namespace {

constexpr uintptr_t kUart0 = 0x10010000;
constexpr uintptr_t kUart1 = 0x10011000;
constexpr uintptr_t kSpi0 = 0x10040000;
constexpr uintptr_t kOtp = 0x10070000;
constexpr uint32_t kBaud = 115200;
constexpr uint32_t kUart0Interrupt = 4;  // PLIC source of UART0
constexpr uint32_t kIdleUs = 2000;       // longest sleep: keeps the core's time-outs on time
// What the device announces per request and in flight. QEMU's UART moves
// 15-75 KiB/s whatever its rate, while a host reckons its time-outs from the
// rate: smaller answers and fewer of them in flight keep each answer well
// within the time a host allows it at high rates.
constexpr devcore::DeviceConfig kLinkLimits{.maxData = 1024, .window = 2};
// The link UART's receive ring: what the host may send while the core is
// busy. The window the device announces is its promise that this much
// arrives without loss: that many of its largest requests (WRITE_Z's header
// is the longer), a fence (SYNC) and a DIGEST behind them.
constexpr size_t kRingSize = 4096;
static_assert(kRingSize >= kLinkLimits.window *
                                   (devcore::kFrameOverhead +
                                    devcore::costOf(devcore::Command::kWriteDeflate).requestFixed +
                                    kLinkLimits.maxData) +
                               devcore::kFrameOverhead +
                               devcore::costOf(devcore::Command::kSync).requestFixed +
                               devcore::kFrameOverhead +
                               devcore::costOf(devcore::Command::kDigest).requestFixed,
              "the ring holds the announced window of requests");
constexpr uint8_t kStackPaint = 0xA5;
// How long a power-up waits for a host before it starts an image: long
// enough for a host that retries its SYNC every 100 ms, short enough not to
// hold a unit's start up.
constexpr uint32_t kListenMs = 500;
// Where applications run: above the loader's 1 MiB.
constexpr devcore::AppWindow kAppWindow{fw::app::kRamStart, fw::app::kRamEnd};
// How the loader was entered (start.S).
enum EntryMode : uint32_t { kPowerUp = 0, kFromApp = 1, kAppTrapped = 2 };

// Worst-case erase and program times of serial NOR chips of this class,
// announced to the host for its time-outs (QEMU itself takes no time).
constexpr devcore::FlashInfo kFlashTimes{0, 1000, 300, 800};

// Bytes of stack never touched since start: the stack was painted there.
uint32_t stackUsed() {
    const uint8_t *p = __stack_bottom;
    while (p < __stack_top && *p == kStackPaint) ++p;
    return static_cast<uint32_t>(__stack_top - p);
}

// Paints the stack below the current frame, so stackUsed() can tell the
// high-water mark.
__attribute__((noinline)) void paintStack() {
    uint8_t *limit = static_cast<uint8_t *>(__builtin_frame_address(0)) - 256;
    for (uint8_t *p = __stack_bottom; p < limit; ++p) *p = kStackPaint;
}

class SifiveBoard final : public devcore::Board, public devcore::FlashSource {
  public:
    SifiveBoard() : link_(kUart0, ring_, sizeof ring_), log_(kUart1), flash_(kSpi0) {}

    bool init() {
        log_.init(kBaud);
        link_.init(kBaud);
        haveSerial_ = SifiveOtp(kOtp).serial(serial_);
        if (!flash_.init()) return false;
        interruptsInit(link_, kUart0Interrupt);
        return true;
    }
    // Sleeps until the link has a byte (or a little while passed).
    void idle() { idleWait(kIdleUs); }
    const SpiNor &flash() const { return flash_; }
    bool serial(uint32_t &out) const {
        out = serial_;
        return haveSerial_;
    }
    void logText(const char *text) { log_.write(text); }
    // A line on the link, for whoever listens there (not a frame).
    void linkLine(const char *text) {
        link_.write(text);
        link_.write("\r\n");
    }
    void linkDrain() { link_.drain(); }

    // devcore::Board
    size_t uartRead(uint8_t *buffer, size_t capacity) override {
        size_t n = 0;
        while (n < capacity && link_.read(buffer[n])) ++n;
        return n;
    }
    void uartWrite(const uint8_t *data, size_t length) override { link_.write(data, length); }
    bool uartSupports(uint32_t baud) override { return baud >= 9600; }
    void uartSetSpeed(uint32_t baud) override { link_.setSpeed(baud); }
    devcore::FlashInfo flashInfo() override {
        devcore::FlashInfo info = kFlashTimes;
        info.size = flash_.size();
        // The chip answered its id, or init() would have failed.
        info.jedecKnown = true;
        for (int i = 0; i < 3; ++i)
            info.jedecId[i] = static_cast<uint8_t>(flash_.jedecId() >> (16 - 8 * i));
        return info;
    }
    // The board's serial number from the OTP fuses, most significant byte
    // first, so that its hex text reads as the number does.
    size_t uniqueId(uint8_t *out, size_t capacity) override {
        if (!haveSerial_ || capacity < 4) return 0;
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(serial_ >> (24 - 8 * i));
        return 4;
    }
    bool flashRead(uint32_t address, uint8_t *out, uint32_t length) override {
        flash_.read(address, out, length);
        return true;
    }
    bool flashErase(uint32_t address, uint32_t unit) override {
        if (unit == devcore::kLargeEraseUnit) {  // the chip's units are the usual two
            flash_.eraseLarge(address);
        } else {
            flash_.eraseSmall(address);
        }
        return true;
    }
    bool flashProgram(uint32_t address, const uint8_t *data, uint32_t length) override {
        flash_.program(address, data, length);
        return true;
    }
    bool flashBusy() override { return flash_.busy(); }
    uint32_t millis() override { return static_cast<uint32_t>(microseconds() / 1000); }
    // A restart as at power-up, after the boot check's verdict in the log.
    void reboot() override {
        link_.drain();
        devcore::Line verdict;
        devcore::checkBoot(*this, flash_.size(), verdict);
        devcore::Line line;
        line.add("reboot: ").add(verdict.text()).add("; stack ").dec(stackUsed()).add(" bytes");
        log(line.text());
        log_.drain();
        loader_enter(kPowerUp);
    }
    void log(const char *line) override {
        log_.write(line);
        log_.write("\r\n");
    }

    // devcore::FlashSource
    bool read(uint32_t address, uint8_t *out, uint32_t length) override {
        return flashRead(address, out, length);
    }

  private:
    uint8_t ring_[kRingSize];
    SifiveUart link_;
    SifiveUart log_;
    SpiNor flash_;
    uint32_t serial_ = 0;
    bool haveSerial_ = false;
};

}  // namespace
}  // namespace fw

namespace fw {
namespace {

// Serves the link for kListenMs, and on for as long as a host holds a
// session (one that connects to flash the unit keeps the loader until it
// reboots the unit; one that only looks, or closes after a reboot, lets the
// loader go on).
void serveWhileHostHolds(SifiveBoard &board, devcore::Device &device) {
    const uint64_t end = microseconds() + uint64_t{kListenMs} * 1000;
    for (;;) {
        device.poll();
        if (microseconds() >= end && device.listening()) return;
        board.idle();
    }
}

// Copies the app section to its load address and jumps to it; returns only
// when the copy does not read back as the flash holds it.
void startApp(SifiveBoard &board, const devcore::BootChoice &choice, const char *unitId) {
    auto *load = reinterpret_cast<uint8_t *>(uintptr_t{choice.app.loadAddress});
    board.flashRead(choice.app.dataAddress, load, choice.app.dataSize);
    asm volatile("fence.i" ::: "memory");  // the copy is code now
    board.linkDrain();
    interruptsStop();
    asm volatile("csrw mtvec, %0" : : "r"(&loader_trap));
    const auto entry = reinterpret_cast<app::Entry>(uintptr_t{choice.app.loadAddress});
    entry(static_cast<uint32_t>(choice.started), unitId, [] { loader_enter(kFromApp); });
}

}  // namespace
}  // namespace fw

extern "C" [[noreturn]] void firmware_main(uint32_t mode) {
    using namespace fw;
    paintStack();
    static SifiveBoard board;
    if (!board.init()) {
        board.log("error: no SPI NOR flash answers");
        for (;;) asm volatile("wfi");
    }
    static devcore::Device device(board, kLinkLimits);
    devcore::Line ready;
    ready.add("ready: flash ").hex(board.flash().jedecId(), 6).add(", ");
    ready.dec(board.flash().size()).add(" bytes, serial ");
    uint32_t serial = 0;
    // The unit's id as the link reports it: the serial's bytes in lower-case
    // hex, kept for the application.
    // Zeroed storage (the loader keeps no initialised data: start.S only
    // zeroes .bss when it enters again).
    static char unitId[9];
    if (board.serial(serial)) {
        ready.dec(serial);
        for (int i = 0; i < 8; ++i) {
            const unsigned nibble = (serial >> (28 - 4 * i)) & 0xF;
            unitId[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
        }
    } else {
        ready.add("none");
        for (int i = 0; i < 5; ++i) unitId[i] = "none"[i];
    }
    board.log(ready.text());
    if (mode == kFromApp) {
        board.log("loader: the application handed over to a host");
    } else if (mode == kAppTrapped) {
        board.log("loader: the application trapped; staying in the loader");
        board.linkLine("loader: the application trapped; staying in the loader");
    } else {
        serveWhileHostHolds(board, device);
        devcore::BootChoice choice;
        devcore::Line line;
        devcore::chooseBoot(board, board.flash().size(), kAppWindow, choice, line);
        board.log(line.text());
        board.linkLine(line.text());
        if (choice.started >= 0) startApp(board, choice, unitId);
    }
    for (;;) {
        device.poll();
        board.idle();
    }
}
