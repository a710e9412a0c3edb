// Firmware of the QEMU sifive_u device: the device core (devcore/) on the
// board's UART0 (the link), its SPI NOR flash and its machine timer. UART1
// carries the device's log, one line each, which the launcher
// (vtl-qemu-device) prints:
//
//   ready: flash 9D7019, 33554432 bytes, serial 1   the link is served from now on
//   connection 1 at 115200 baud (session ...)   lines of the device core
//   reboot: boot: image 0 OK (3 sections); stack 3320 bytes   after each REBOOT
//
// A REBOOT runs the boot check on the flash and logs its verdict, then the
// firmware goes on serving the link (it is its own boot loader: the images
// it flashes are not code for this board).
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
    void reboot() override {
        link_.drain();
        devcore::Line verdict;
        devcore::checkBoot(*this, flash_.size(), verdict);
        devcore::Line line;
        line.add("reboot: ").add(verdict.text()).add("; stack ").dec(stackUsed()).add(" bytes");
        log(line.text());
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

extern "C" [[noreturn]] void firmware_main() {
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
    if (board.serial(serial)) {
        ready.dec(serial);
    } else {
        ready.add("none");
    }
    board.log(ready.text());
    for (;;) {
        device.poll();
        board.idle();
    }
}
