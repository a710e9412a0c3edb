// vtl-devsim: an emulated device behind a pseudo-terminal. Parses the
// command line, opens the flash file through the device model, creates the
// pseudo-terminal and the symbolic link to it, and hands the terminal to the
// link server until SIGINT, SIGTERM or SIGHUP. Everything it logs goes to
// standard output a line at a time, flushed, for scripts that read it live.
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "fault_spec.h"
#include "line_faults.h"
#include "link/protocol.h"
#include "program.h"
#include "server/link_server.h"
#include "terminal.h"

namespace {

using devsim::UsageError;

const char kUsage[] =
    "usage: vtl-devsim --link PATH --flash FILE [--size BYTES] [--seed N]\n"
    "                  [--fault SPEC]... [--line-timing] [--flash-timing]\n"
    "                  [--uart-rate BYTES_PER_SECOND] [--protocol 1|2]\n"
    "\n"
    "Emulates a device with NOR flash behind a pseudo-terminal; PATH becomes a\n"
    "symbolic link to the terminal for as long as the emulator runs.\n"
    "\n"
    "  --link PATH      symbolic link to create (an existing link is replaced,\n"
    "                   any other file is left alone and the emulator refuses)\n"
    "  --flash FILE     flash contents, kept between runs; created erased (0xFF)\n"
    "  --size BYTES     flash size, a multiple of 64 KiB (default 4 MiB)\n"
    "  --seed N         seed of the fault generators (default 1)\n"
    "  --fault SPEC     inject a fault; repeatable:\n"
    "                     erase@ADDR:COUNT  erase4k@ADDR:COUNT  write@ADDR:COUNT\n"
    "                     read@ADDR:COUNT   corrupt-read@ADDR:COUNT\n"
    "                     write-lie@ADDR:COUNT                  random:RATE\n"
    "                     mute:COUNT        noise:RATE          drop:RATE\n"
    "  --line-timing    bytes cross the line no faster than its speed allows\n"
    "  --flash-timing   erases and writes take typical NOR flash times\n"
    "  --uart-rate N    the device moves at most N bytes a second each way,\n"
    "                   whatever the baud rate (a device slower than its line)\n"
    "  --protocol V     link protocol version to speak: 2 (default) or 1, a\n"
    "                   device without digests and compressed writes\n"
    "  --help           show this text\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Stop with SIGINT or SIGTERM.\n";

struct Options {
    std::string linkPath;
    devsim::DeviceOptions device;
    bool lineTiming = false;
    uint32_t uartRate = 0;  // bytes a second; 0: as fast as the line
    uint16_t protocol = vtl::link::kProtocolVersion;
};

enum OptionCode {
    kSize = devsim::kFirstOwnOption,
    kLineTiming,
    kFlashTiming,
    kUartRate,
    kProtocol,
};

uint32_t parseSize(const std::string &value) {
    const auto size = devsim::parseUnsigned(value, std::numeric_limits<uint32_t>::max());
    if (!size || *size == 0 || *size % 65536 != 0) {
        throw UsageError("bad --size '" + value +
                         "': expected a non-zero multiple of 65536 (64 KiB) "
                         "below 4 GiB, decimal or 0x hexadecimal");
    }
    return static_cast<uint32_t>(*size);
}

uint32_t parseUartRate(const std::string &value) {
    const auto rate = devsim::parseUnsigned(value, 100000000);
    if (!rate || *rate < 100) {
        throw UsageError("bad --uart-rate '" + value + "': expected bytes a second, at least 100");
    }
    return static_cast<uint32_t>(*rate);
}

uint16_t parseProtocol(const std::string &value) {
    if (value != "1" && value != "2") {
        throw UsageError("bad --protocol '" + value + "': expected 1 or 2");
    }
    return static_cast<uint16_t>(value[0] - '0');
}

void takeOption(Options &o, int code, const std::string &value) {
    switch (code) {
        case kSize:
            o.device.flashSize = parseSize(value);
            break;
        case kLineTiming:
            o.lineTiming = true;
            break;
        case kFlashTiming:
            o.device.flashTiming = true;
            break;
        case kUartRate:
            o.uartRate = parseUartRate(value);
            break;
        case kProtocol:
            o.protocol = parseProtocol(value);
            break;
    }
}

Options parseOptions(int argc, char **argv) {
    Options o;
    devsim::CommonOptions common;
    devsim::readOptions(argc, argv,
                        {
                            {"size", required_argument, nullptr, kSize},
                            {"line-timing", no_argument, nullptr, kLineTiming},
                            {"flash-timing", no_argument, nullptr, kFlashTiming},
                            {"uart-rate", required_argument, nullptr, kUartRate},
                            {"protocol", required_argument, nullptr, kProtocol},
                        },
                        kUsage, common,
                        [&](int code, const std::string &value) { takeOption(o, code, value); });
    o.linkPath = common.linkPath;
    o.device.flashPath = common.flashPath;
    o.device.seed = common.seed;
    o.device.faults = common.faults;
    // Known only once --size has been read, wherever it stands.
    for (const auto &f : o.device.faults) {
        const bool hasAddress =
            devsim::faultKindInfo(f.kind).form == devsim::FaultForm::kAddressCount;
        if (hasAddress && f.address >= o.device.flashSize) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "bad fault %s@0x%X: the address lies beyond the flash (%u bytes)",
                          devsim::faultKindName(f.kind), f.address, o.device.flashSize);
            throw UsageError(text);
        }
    }
    return o;
}

std::mutex gLogMutex;

void logLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::printf("vtl-devsim: %s\n", line.c_str());
    std::fflush(stdout);
}

std::string describeFaults(const std::vector<devsim::FaultSpec> &faults) {
    if (faults.empty()) return "none";
    std::string text;
    for (const auto &f : faults) {
        if (!text.empty()) text += ' ';
        text += devsim::formatFaultSpec(f);
    }
    return text;
}

int run(const Options &options) {
    // Before anything is created: a link that cannot be ours leaves no
    // flash file behind.
    devsim::checkLinkPath(options.linkPath);
    devsim::DeviceModel model(options.device);
    devsim::PseudoTerminal terminal;
    devsim::DeviceLink link(options.linkPath, terminal.name());

    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    const std::string summary =
        "flash " + options.device.flashPath + ", " + std::to_string(model.flashSize()) +
        " bytes, seed " + std::to_string(options.device.seed) + ", faults " +
        describeFaults(options.device.faults) + ", line timing " + onOff(options.lineTiming) +
        ", flash timing " + onOff(options.device.flashTiming) +
        (options.uartRate != 0 ? ", uart " + std::to_string(options.uartRate) + " bytes/s" : "") +
        ", protocol " + std::to_string(options.protocol);
    logLine(summary);
    logLine("listening on " + options.linkPath + " -> " + terminal.name());

    devsim::ServerOptions serverOptions;
    serverOptions.lineTiming = options.lineTiming;
    serverOptions.uartBytesPerSecond = options.uartRate;
    serverOptions.protocolVersion = options.protocol;
    serverOptions.lineFaults = devsim::planLineFaults(options.device.faults);
    serverOptions.seed = options.device.seed;
    const int result =
        devsim::runLinkServer(terminal, model, serverOptions, devsim::stopRequested(), logLine);
    logLine(result == 0 ? "stopped" : "link server failed; stopping");
    return result == 0 ? 0 : devsim::kExitRuntime;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    return devsim::runProgram(
        "vtl-devsim", kUsage, [&] { options = parseOptions(argc, argv); },
        [&] { return run(options); });
}
