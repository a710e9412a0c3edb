// vtl-devsim: an emulated device behind a pseudo-terminal. Parses the
// command line, opens the flash file through the device model, creates the
// pseudo-terminal and the symbolic link to it, and hands the terminal to the
// link server until SIGINT, SIGTERM or SIGHUP. Everything it logs goes to
// standard output a line at a time, flushed, for scripts that read it live.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "fault_spec.h"
#include "line_faults.h"
#include "link/host_protocol.h"
#include "program.h"
#include "server/link_server.h"
#include "terminal.h"

namespace {

using devsim::UsageError;

// Handed to both readOptions and runProgram. The limits and defaults in it are typed by hand, so a
// change to a parse function below, to Options or to constants such as kMaxWindow and kMaxUniqueId
// has to be repeated here.
const char kUsage[] =
    "usage: vtl-devsim --link PATH --flash FILE [--size BYTES] [--seed N]\n"
    "                  [--fault SPEC]... [--line-timing] [--flash-timing]\n"
    "                  [--uart-rate BYTES_PER_SECOND] [--protocol 1|2|3]\n"
    "                  [--uid HEX] [--jedec HEX] [--erase-unit SIZE[/SIZE]]\n"
    "                  [--window N]\n"
    "\n"
    "Emulates a device with NOR flash behind a pseudo-terminal; PATH becomes a\n"
    "symbolic link to the terminal for as long as the emulator runs.\n"
    "\n"
    "  --link PATH      symbolic link to create (a stale link, a killed emulator's,\n"
    "                   is replaced; a running emulator's link, any other link or\n"
    "                   file is left alone and the emulator refuses)\n"
    "  --flash FILE     flash contents, kept between runs; created erased (0xFF)\n"
    "  --size BYTES     flash size, a multiple of 64 KiB (default 4 MiB)\n"
    "  --seed N         seed of the fault generators (default 1)\n"
    "  --fault SPEC     inject a fault; repeatable:\n"
    "                     erase@ADDR:COUNT  erase4k@ADDR:COUNT  write@ADDR:COUNT\n"
    "                     read@ADDR:COUNT   corrupt-read@ADDR:COUNT\n"
    "                     write-lie@ADDR:COUNT                  random:RATE\n"
    "                     mute:COUNT        noise:RATE          drop:RATE\n"
    "                     power@erase:ADDR:N  power@write:ADDR:N  (a power cut)\n"
    "  --line-timing    bytes cross the line no faster than its speed allows\n"
    "  --flash-timing   erases and writes take typical NOR flash times\n"
    "  --uart-rate N    the device moves at most N bytes a second each way,\n"
    "                   whatever the baud rate (a device slower than its line)\n"
    "  --protocol V     link protocol version to speak: 3 (default); 2, a device\n"
    "                   that reports no ids; 1, one without digests and\n"
    "                   compressed writes either\n"
    "  --uid HEX        the device's unique id, 1 to 16 bytes in hex (default:\n"
    "                   8 bytes derived from the flash file's full path)\n"
    "  --jedec HEX      the flash chip's JEDEC id, 3 bytes in hex (default:\n"
    "                   reported unknown)\n"
    "  --erase-unit U   the chip's erase units: one size sets the large unit\n"
    "                   (the small stays 4k), two (256k/8k) set both; powers\n"
    "                   of two, in bytes or with k or m (default 64k/4k)\n"
    "  --window N       requests in flight the device announces it takes,\n"
    "                   1 to 16 (default 16; 8 plays an older device)\n"
    "  --help           show this text\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Stop with SIGINT or SIGTERM.\n";

// What the command line settles. The initial values are the defaults of options that are not
// given, and `device` goes to the model as it stands, with line faults still in its list.
struct Options {
    std::string linkPath;
    devsim::DeviceOptions device;
    bool lineTiming = false;
    uint32_t uartRate = 0;  // bytes a second; 0: as fast as the line
    uint16_t protocol = vtl::link::kProtocolVersion;
    uint8_t window = devcore::kMaxWindow;
};

// Each code links a row of the table in parseOptions to a case in takeOption; a new option needs
// both, since a code without a case is dropped silently. Numbering starts at kFirstOwnOption, so
// no code here lies below it.
enum OptionCode {
    kSize = devsim::kFirstOwnOption,
    kLineTiming,
    kFlashTiming,
    kUartRate,
    kProtocol,
    kUid,
    kJedec,
    kEraseUnit,
    kWindow,
};

// Takes plain numbers only, without the k and m of --erase-unit: "0x100000" is 1048576, 16 times
// 65536, and passes, while "1m" is refused. The largest size accepted is 0xFFFF0000, the last
// multiple of 64 KiB that fits 32 bits.
uint32_t parseSize(const std::string &value) {
    const auto size = devsim::parseUnsigned(value, std::numeric_limits<uint32_t>::max());
    if (!size || *size == 0 || *size % 65536 != 0) {
        throw UsageError("bad --size '" + value +
                         "': expected a non-zero multiple of 65536 (64 KiB) "
                         "below 4 GiB, decimal or 0x hexadecimal");
    }
    return static_cast<uint32_t>(*size);
}

// Accepts 100 to 100000000. The lower bound also keeps out 0, which in Options means that no limit
// was asked for.
uint32_t parseUartRate(const std::string &value) {
    const auto rate = devsim::parseUnsigned(value, 100000000);
    if (!rate || *rate < 100) {
        throw UsageError("bad --uart-rate '" + value + "': expected bytes a second, at least 100");
    }
    return static_cast<uint32_t>(*rate);
}

// Compares the one character with the digits of the oldest and newest version, so "02" and "0x2"
// are refused. This works only while versions have a single digit. The length is tested first, so
// value[0] is read only when there is a character.
uint16_t parseProtocol(const std::string &value) {
    if (value.size() != 1 || value[0] < '0' + vtl::link::kOldestProtocolVersion ||
        value[0] > '0' + vtl::link::kProtocolVersion) {
        throw UsageError("bad --protocol '" + value + "': expected 1, 2 or 3");
    }
    return static_cast<uint16_t>(value[0] - '0');
}

// The maximum goes to parseUnsigned, so a larger number comes back as nothing and shares the
// refusal of malformed text; only 0 needs its own test.
uint8_t parseWindow(const std::string &value) {
    const auto window = devsim::parseUnsigned(value, devcore::kMaxWindow);
    if (!window || *window == 0) {
        throw UsageError("bad --window '" + value + "': expected 1 to " +
                         std::to_string(devcore::kMaxWindow) + " requests");
    }
    return static_cast<uint8_t>(*window);
}

// Hex digits (an optional 0x first), two a byte: `least` to `most` bytes.
std::vector<uint8_t> parseHexBytes(const char *option, const std::string &value, size_t least,
                                   size_t most) {
    std::string digits = value;
    // Only the prefix is removed here; "0x" alone leaves no digits and then fails the `least`
    // test, as both callers ask for at least one byte.
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
    const auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    // An odd number of digits skips the loop, so digits[i + 1] below stays inside the text.
    bool good = digits.size() % 2 == 0;
    for (size_t i = 0; good && i < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        good = high >= 0 && low >= 0;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163. After a bad digit a
        // meaningless byte is still added, but `good` is false by then, which ends the loop and
        // leads to the throw.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    if (!good || bytes.size() < least || bytes.size() > most) {
        // One number when the limits agree ("3"), a range otherwise ("1 to 16").
        const std::string count = least == most
                                      ? std::to_string(least)
                                      : std::to_string(least) + " to " + std::to_string(most);
        throw UsageError(std::string("bad ") + option + " '" + value + "': expected " + count +
                         " bytes in hex, two digits a byte");
    }
    return bytes;
}

// "256k", "8192", "0x40000", "1m": a power of two from 256 bytes to 16 MiB.
uint32_t parseUnit(const std::string &text, const std::string &whole) {
    std::string digits = text;
    uint64_t scale = 1;
    // The suffix can be cut off before the number is read because neither k nor m is a hexadecimal
    // digit: "0x10k" is 16 * 1024 = 16384.
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
        scale = 1024;
        digits.pop_back();
    } else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M')) {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    // Capping the number at 2^24 before scaling keeps the product at 2^44 or less, far inside 64
    // bits. Text that is no number becomes unit 0 and is caught by the lower bound below.
    const auto value = devsim::parseUnsigned(digits, 1u << 24);
    const uint64_t unit = value ? *value * scale : 0;
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, but "3k" gives
    // 3072 & 3071 = 2048 and is refused. The message quotes `whole`, the option's full value, and
    // not just the half being read.
    if (unit < 256 || unit > (1u << 24) || (unit & (unit - 1)) != 0) {
        throw UsageError("bad --erase-unit '" + whole +
                         "': expected one or two sizes (LARGE or LARGE/SMALL), each a power of "
                         "two from 256 bytes to 16m, in bytes or with k or m");
    }
    return static_cast<uint32_t>(unit);
}

// One size: the large unit. Two: both, the larger one being the large unit.
void parseEraseUnits(const std::string &value, devsim::DeviceOptions &device) {
    const size_t slash = value.find('/');
    // Without a slash, substr takes the whole value. A second slash stays in the second part,
    // where parseUnit refuses it, as it refuses an empty part.
    const uint32_t first = parseUnit(value.substr(0, slash), value);
    if (slash == std::string::npos) {
        device.largeEraseUnit = first;
        // Keeps small <= large, which DeviceOptions asks for: "2k" alone lowers the small unit
        // from 4096 to 2048 as well.
        if (device.smallEraseUnit > first) device.smallEraseUnit = first;
        return;
    }
    const uint32_t second = parseUnit(value.substr(slash + 1), value);
    // The order of the two does not matter: "8k/256k" means the same as "256k/8k".
    device.largeEraseUnit = std::max(first, second);
    device.smallEraseUnit = std::min(first, second);
}

// Shortens whole KiB only: 65536 becomes "64k", 512 stays "512".
std::string unitText(uint32_t unit) {
    return unit % 1024 == 0 ? std::to_string(unit / 1024) + "k" : std::to_string(unit);
}

std::string hexText(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        // Two digits and the terminating zero. The format pads, so byte 10 prints as "0a" and each
        // byte keeps its two digits.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Stores one option as it is read. Only checks that need no other option belong here, because the
// rest may not have been read yet; those wait for the end of parseOptions. A bad value leaves as a
// UsageError from the parse function, before the field is assigned.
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
        case kUid:
            o.device.uniqueId = parseHexBytes("--uid", value, 1, devsim::kMaxUniqueId);
            break;
        case kEraseUnit:
            parseEraseUnits(value, o.device);
            break;
        case kWindow:
            o.window = parseWindow(value);
            break;
        case kJedec: {
            // Equal limits mean exactly three bytes or a throw, so the three indexes below exist.
            const auto bytes = parseHexBytes("--jedec", value, 3, 3);
            o.device.jedecId = std::array<uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
            break;
        }
    }
}

// Reads everything first and checks afterwards what depends on two options. The program's own
// options reach `o` through takeOption during readOptions; the shared ones are collected in
// `common` and copied over once it returns.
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
                            {"uid", required_argument, nullptr, kUid},
                            {"jedec", required_argument, nullptr, kJedec},
                            {"erase-unit", required_argument, nullptr, kEraseUnit},
                            {"window", required_argument, nullptr, kWindow},
                        },
                        kUsage, common,
                        [&](int code, const std::string &value) { takeOption(o, code, value); });
    o.linkPath = common.linkPath;
    o.device.flashPath = common.flashPath;
    o.device.seed = common.seed;
    o.device.faults = common.faults;
    // parseSize already ensures a multiple of 64 KiB, so this can fail only for larger units:
    // --size 0x50000 is 327680 bytes, which leaves 65536 over when divided by a 128k unit.
    if (o.device.flashSize % o.device.largeEraseUnit != 0) {
        throw UsageError("bad --erase-unit: the flash size " + std::to_string(o.device.flashSize) +
                         " is not a multiple of the large erase unit (" +
                         std::to_string(o.device.largeEraseUnit) + " bytes)");
    }
    // Known only once --size has been read, wherever it stands.
    for (const auto &f : o.device.faults) {
        const devsim::FaultForm form = devsim::faultKindInfo(f.kind).form;
        // Mute and rate faults have no address to check. For the others the last valid address is
        // one below the size: 0x3FFFFF with the default 4 MiB.
        const bool hasAddress =
            form == devsim::FaultForm::kAddressCount || form == devsim::FaultForm::kAddressNth;
        if (hasAddress && f.address >= o.device.flashSize) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "bad fault %s: the address lies beyond the flash (%u bytes)",
                          devsim::formatFaultSpec(f).c_str(), o.device.flashSize);
            throw UsageError(text);
        }
    }
    return o;
}

std::mutex gLogMutex;

// Also given to the link server as its logger. The lock spans both the print and the flush, so
// lines from two threads cannot mix. Without the flush, output to a pipe would sit in the stdio
// buffer.
void logLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::printf("vtl-devsim: %s\n", line.c_str());
    std::fflush(stdout);
}

// Prints the faults in command-line order, each as text that --fault accepts, so a run can be
// repeated from its log.
std::string describeFaults(const std::vector<devsim::FaultSpec> &faults) {
    if (faults.empty()) return "none";
    std::string text;
    for (const auto &f : faults) {
        if (!text.empty()) text += ' ';
        text += devsim::formatFaultSpec(f);
    }
    return text;
}

// Builds the device from the inside out, serves it until the server returns, and turns the result
// into the exit code. The locals are destroyed in reverse order: the link goes before the terminal
// whose name it was given, and the model last. Keep the declarations in this order.
int run(const Options &options) {
    // Before anything is created: a link that cannot be ours leaves no
    // flash file behind.
    devsim::checkLinkPath(options.linkPath);
    devsim::DeviceModel model(options.device);
    devsim::PseudoTerminal terminal;
    devsim::DeviceLink link(options.linkPath, terminal.name());

    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    // The size, erase units and ids come from the model and not from the options, because the
    // options may leave the unique id empty for the model to derive. The line therefore shows the
    // values the device reports.
    const std::string summary =
        "flash " + options.device.flashPath + ", " + std::to_string(model.flashSize()) +
        " bytes, seed " + std::to_string(options.device.seed) + ", faults " +
        describeFaults(options.device.faults) + ", line timing " + onOff(options.lineTiming) +
        ", flash timing " + onOff(options.device.flashTiming) +
        (options.uartRate != 0 ? ", uart " + std::to_string(options.uartRate) + " bytes/s" : "") +
        ", protocol " + std::to_string(options.protocol) + ", window " +
        std::to_string(options.window) + ", erase units " +
        unitText(model.identity().largeEraseUnit) + "/" +
        unitText(model.identity().smallEraseUnit) + ", id " + hexText(model.identity().uniqueId) +
        ", jedec " +
        (model.identity().jedecId
             ? hexText({model.identity().jedecId->begin(), model.identity().jedecId->end()})
             : std::string("unknown"));
    logLine(summary);
    // Logged after the link object has been built, so a script that waits for this line can open
    // the path.
    logLine("listening on " + options.linkPath + " -> " + terminal.name());

    devsim::ServerOptions serverOptions;
    serverOptions.lineTiming = options.lineTiming;
    serverOptions.uartBytesPerSecond = options.uartRate;
    serverOptions.protocolVersion = options.protocol;
    serverOptions.window = options.window;
    // The model and this plan get the same fault list: the model uses the flash faults, and
    // planLineFaults picks out those of the line. The seed is shared in the same way, so one
    // --seed governs both.
    serverOptions.lineFaults = devsim::planLineFaults(options.device.faults);
    serverOptions.seed = options.device.seed;
    // Blocks here for the whole run. Zero is a normal stop; any other result is logged as a
    // failure and becomes kExitRuntime.
    const int result =
        devsim::runLinkServer(terminal, model, serverOptions, devsim::stopRequested(), logLine);
    logLine(result == 0 ? "stopped" : "link server failed; stopping");
    return result == 0 ? 0 : devsim::kExitRuntime;
}

}  // namespace

// `options` is declared outside both lambdas because the first fills it and the second reads it,
// each by reference.
int main(int argc, char **argv) {
    Options options;
    return devsim::runProgram(
        "vtl-devsim", kUsage, [&] { options = parseOptions(argc, argv); },
        [&] { return run(options); });
}
