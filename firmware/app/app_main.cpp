// The sample application, vtl-demo: what a unit runs once the loader has
// checked and started its image. On start it writes one banner line on the
// link,
//
//   app vtl-demo 1.4.0 image 1 unit 00000001
//
// then a line every kTickSeconds ("app vtl-demo 1.4.0 image 1 up 3 s"). A
// host's SYNC on the link sends it back into the loader, which stays and
// answers the host's next try, so a new flash needs no power cycle.
//
// Its name and version are the marked string kAppMarker ("VTLAPP1 NAME
// VERSION"), which the emulator finds in the app section to write the same
// banner (docs/image-format.md). Freestanding like the loader: polled UART,
// no interrupts, no heap.
#include "app_entry.h"
#include "devcore/crc.h"
#include "devcore/device_protocol.h"
#include "devcore/text.h"
#include "mmio.h"
#include "sifive_uart.h"

extern "C" const char kAppMarker[] = "VTLAPP1 " VTL_APP_NAME " " VTL_APP_VERSION;

namespace {

constexpr uintptr_t kUart0 = 0x10010000;
constexpr uint32_t kBaud = 115200;
constexpr uint64_t kTickSeconds = 3;
constexpr size_t kMarkerPrefix = 8;  // "VTLAPP1 "

// Spots the header of a SYNC request in the bytes the host sends: the two
// markers, the length, the command, the sequence and the header's CRC-8.
class SyncWatch {
  public:
    bool feed(uint8_t byte) {
        for (size_t i = 0; i + 1 < devcore::kHeaderSize; ++i) last_[i] = last_[i + 1];
        last_[devcore::kHeaderSize - 1] = byte;
        return last_[0] == devcore::kMarker0 && last_[1] == devcore::kMarker1 &&
               last_[4] == static_cast<uint8_t>(devcore::Command::kSync) &&
               devcore::crc8(last_ + 2, 4) == last_[6];
    }

  private:
    uint8_t last_[devcore::kHeaderSize] = {};
};

void writeLine(fw::SifiveUart &link, const devcore::Line &line) {
    link.write(line.text());
    link.write("\r\n");
}

}  // namespace

extern "C" [[noreturn]] void app_main(uint32_t image, const char *unitId, fw::app::Return back) {
    fw::SifiveUart link(kUart0);
    link.init(kBaud);
    const char *nameAndVersion = kAppMarker + kMarkerPrefix;
    devcore::Line banner;
    banner.add("app ").add(nameAndVersion).add(" image ").dec(image).add(" unit ").add(unitId);
    writeLine(link, banner);

    SyncWatch watch;
    uint64_t up = 0;
    uint64_t next = fw::microseconds() + kTickSeconds * 1000000;
    for (;;) {
        uint8_t byte;
        while (link.read(byte))
            if (watch.feed(byte)) back();
        if (fw::microseconds() >= next) {
            up += kTickSeconds;
            next += kTickSeconds * 1000000;
            devcore::Line line;
            line.add("app ").add(nameAndVersion).add(" image ").dec(image).add(" up ").dec(up);
            writeLine(link, line.add(" s"));
        }
    }
}
