// vtl-qemu-device: the device firmware on QEMU's sifive_u board behind a
// pseudo-terminal. Locks and prepares the flash file, starts QEMU paused,
// connects to the board's UART0, lets it run, and once the firmware reports
// ready puts a symbolic link to the terminal at --link. Bytes are relayed
// between the terminal and UART0 (with optional line faults) until SIGINT,
// SIGTERM or SIGHUP; the firmware's log lines (UART1) are printed as they
// come, one line each, flushed, prefixed "vtl-qemu-device: ".
//
// The relay instead of QEMU's own pty: the launcher keeps the terminal open
// for its whole run, so clients may come and go without QEMU noticing a
// hang-up (it would drop the firmware's output until it polled again), and it
// can lift a departed client's exclusive mode as the emulator does.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "fault_spec.h"
#include "flash_store.h"
#include "line_faults.h"
#include "program.h"
#include "qemu_process.h"
#include "terminal.h"

namespace {

using devsim::UsageError;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint32_t kFlashSize = 32u << 20;  // the board's IS25WP256
constexpr milliseconds kReadyTimeout{15000};
constexpr milliseconds kHostIdle{2000};  // the device's session idle time
constexpr size_t kHostQueueLimit = 1u << 20;
constexpr size_t kRelayChunk = 256;  // host bytes taken from the terminal at once

const char kUsage[] =
    "usage: vtl-qemu-device --link PATH --flash FILE [--firmware ELF] [--qemu PROGRAM]\n"
    "                       [--serial N] [--seed N] [--fault noise:RATE|drop:RATE]...\n"
    "\n"
    "Runs the device firmware on QEMU's sifive_u board (SiFive UART, SPI NOR of\n"
    "32 MiB); PATH becomes a symbolic link to its serial line once it is ready.\n"
    "\n"
    "  --link PATH       symbolic link to create (an existing link is replaced,\n"
    "                    any other file is left alone and the launcher refuses)\n"
    "  --flash FILE      flash contents, kept between runs; created erased (0xFF)\n"
    "                    when missing; must be 32 MiB; one device per file\n"
    "  --firmware ELF    firmware to run (default: the one built with this program)\n"
    "  --qemu PROGRAM    QEMU to run (default qemu-system-riscv64)\n"
    "  --serial N        the board's serial number in its OTP fuses, which the\n"
    "                    firmware reports as its unique id (default 1)\n"
    "  --seed N          seed of the line fault generator (default 1)\n"
    "  --fault SPEC      noise:RATE or drop:RATE on the line, both ways; repeatable\n"
    "  --help            show this text\n"
    "\n"
    "Stop with SIGINT or SIGTERM.\n";

struct Options {
    std::string linkPath;
    qemudev::QemuOptions qemu;
    uint64_t seed = 1;
    devsim::LineFaultPlan lineFaults;
    std::string faults = "none";
};

std::string errnoText(const std::string &what) {
    return what + ": " + vtl::errorText(errno);
}

void say(const std::string &line) {
    std::printf("vtl-qemu-device: %s\n", line.c_str());
    std::fflush(stdout);
}

Options parseOptions(int argc, char **argv) {
    enum { kFirmware = devsim::kFirstOwnOption, kQemu, kSerial };
    Options o;
    o.qemu.firmware = VTL_FIRMWARE_PATH;
    devsim::CommonOptions common;
    devsim::readOptions(argc, argv,
                        {
                            {"firmware", required_argument, nullptr, kFirmware},
                            {"qemu", required_argument, nullptr, kQemu},
                            {"serial", required_argument, nullptr, kSerial},
                        },
                        kUsage, common, [&](int code, const std::string &value) {
                            if (code == kSerial) {
                                const auto serial = devsim::parseUnsigned(value, 0xFFFFFFFFu);
                                if (!serial) {
                                    throw UsageError("bad --serial '" + value +
                                                     "': expected a 32-bit number, decimal or "
                                                     "0x hexadecimal");
                                }
                                o.qemu.serial = static_cast<uint32_t>(*serial);
                                return;
                            }
                            (code == kFirmware ? o.qemu.firmware : o.qemu.qemu) = value;
                        });
    // The firmware answers every sync itself: only the relay's faults apply.
    for (size_t i = 0; i < common.faults.size(); ++i) {
        using Kind = devsim::FaultSpec::Kind;
        if (common.faults[i].kind != Kind::kNoise && common.faults[i].kind != Kind::kDrop) {
            throw UsageError("bad fault '" + common.faultTexts[i] +
                             "': the QEMU device takes line faults only (noise:RATE, drop:RATE)");
        }
        o.faults = i == 0 ? common.faultTexts[i] : o.faults + " " + common.faultTexts[i];
    }
    o.linkPath = common.linkPath;
    o.qemu.flash = common.flashPath;
    o.seed = common.seed;
    o.lineFaults = devsim::planLineFaults(common.faults);
    return o;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(errnoText("cannot make a descriptor non-blocking"));
}

// Reads what is there, at most `limit` bytes; false at end of file or on an
// error other than "no data now".
bool drain(int fd, std::string &into, size_t limit = SIZE_MAX) {
    char buffer[65536];
    while (limit > 0) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit));
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            limit -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EIO);  // EIO: no client on the pty
    }
    return true;
}

void flush(int fd, std::string &pending) {
    while (!pending.empty()) {
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // full: later
    }
}

// The firmware's log (UART1 and QEMU's own messages): each complete line is
// printed as it comes; "ready:" and "error:" lines are noted.
class FirmwareLog {
  public:
    void read(int fd) {
        drain(fd, pending_);
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (line.empty()) continue;
            say(line);
            if (line.rfind("ready:", 0) == 0) ready_ = true;
            if (line.rfind("error:", 0) == 0) failed_ = true;
        }
    }
    bool ready() const { return ready_; }
    bool failed() const { return failed_; }

  private:
    std::string pending_;
    bool ready_ = false;
    bool failed_ = false;
};

// Lets the paused board run and waits for the firmware's ready line. False
// when told to stop first; throws when QEMU ends, the firmware fails or
// takes too long.
bool startFirmware(qemudev::QemuProcess &qemu, FirmwareLog &log) {
    qemu.resume();
    std::string status;
    const auto readyBy = steady_clock::now() + kReadyTimeout;
    while (!log.ready()) {
        if (devsim::stopRequested().load()) return false;
        if (qemu.exited(status))
            throw std::runtime_error("QEMU " + status + " before the firmware was ready");
        if (log.failed()) throw std::runtime_error("the firmware could not start");
        if (steady_clock::now() > readyBy)
            throw std::runtime_error("the firmware did not report ready");
        pollfd p{qemu.log(), POLLIN, 0};
        ::poll(&p, 1, 50);
        log.read(qemu.log());
    }
    return true;
}

// Bytes between the terminal and the board's UART0, with the line's faults,
// until told to stop or QEMU ends. Each turn runs the pumps in order: the
// host's bytes towards the board, the board's towards the host, both
// written on, the logs read, a departed client's exclusive mode lifted.
class Relay {
  public:
    Relay(const devsim::PseudoTerminal &terminal, qemudev::QemuProcess &qemu, FirmwareLog &log,
          const Options &options)
        : terminal_(terminal), qemu_(qemu), log_(log), faults_(options.lineFaults, options.seed) {}

    // Returns how QEMU ended, or "" when told to stop.
    std::string run() {
        while (!devsim::stopRequested().load()) {
            waitForBytes();
            fromHost();
            if (!fromBoard()) break;
            flush(qemu_.link(), toDevice_);
            flush(terminal_.master(), toHost_);
            log_.read(qemu_.log());
            ignored_.clear();
            drain(qemu_.monitor(), ignored_);
            liftExclusiveModeWhenIdle();
            if (qemu_.exited(status_)) break;
        }
        return devsim::stopRequested().load() ? "" : status_;
    }

  private:
    void waitForBytes() {
        pollfd fds[4] = {
            {terminal_.master(), static_cast<short>(toDevice_.empty() ? POLLIN : 0), 0},
            {qemu_.link(), POLLIN, 0},
            {qemu_.log(), POLLIN, 0},
            {qemu_.monitor(), POLLIN, 0}};
        if (!toHost_.empty()) fds[0].events |= POLLOUT;
        if (!toDevice_.empty()) fds[1].events |= POLLOUT;
        ::poll(fds, 4, 50);
    }

    // The host's bytes stay in the terminal until the board can take them,
    // as on a real line: a host that flushes its queue then drops them,
    // instead of the board working through a stale backlog.
    void fromHost() {
        std::string bytes;
        if (toDevice_.empty()) drain(terminal_.master(), bytes, kRelayChunk);
        if (bytes.empty()) return;
        lastHost_ = steady_clock::now();
        hostActive_ = true;
        applyFaults(bytes);
        toDevice_ += bytes;
    }

    // False when the board's line ended with QEMU.
    bool fromBoard() {
        std::string bytes;
        if (!drain(qemu_.link(), bytes) && qemu_.exited(status_)) return false;
        applyFaults(bytes);
        toHost_ += bytes;
        // Nobody reads the terminal: a real line loses what nobody takes.
        if (toHost_.size() > kHostQueueLimit) toHost_.erase(0, toHost_.size() - kHostQueueLimit);
        return true;
    }

    // A client that left without lifting its exclusive mode would lock the
    // next one out, since the terminal's own descriptor keeps it open.
    void liftExclusiveModeWhenIdle() {
        if (hostActive_ && steady_clock::now() - lastHost_ > kHostIdle) {
            hostActive_ = false;
            ::ioctl(terminal_.slave(), TIOCNXCL);
        }
    }

    void applyFaults(std::string &bytes) {
        bytes.resize(faults_.apply(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size()));
    }

    const devsim::PseudoTerminal &terminal_;
    qemudev::QemuProcess &qemu_;
    FirmwareLog &log_;
    devsim::LineFaults faults_;
    std::string toDevice_, toHost_, ignored_, status_;
    steady_clock::time_point lastHost_ = steady_clock::now();
    bool hostActive_ = false;
};

int run(const Options &options) {
    // Before anything is created: a link that cannot be ours starts no QEMU.
    devsim::checkLinkPath(options.linkPath);
    // Locked (and created erased) for the launcher's lifetime; QEMU opens
    // the file itself.
    const devsim::FlashFile flash(options.qemu.flash, kFlashSize, {"device", "the board's"});
    devsim::PseudoTerminal terminal;
    say("flash " + options.qemu.flash + ", " + std::to_string(kFlashSize) + " bytes, firmware " +
        options.qemu.firmware + ", seed " + std::to_string(options.seed) + ", faults " +
        options.faults);

    qemudev::QemuProcess qemu(options.qemu);
    setNonBlocking(qemu.log());
    setNonBlocking(qemu.link());
    // A small socket buffer towards the board: see Relay::fromHost.
    const int sendBuffer = 4096;
    ::setsockopt(qemu.link(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    setNonBlocking(qemu.monitor());
    setNonBlocking(terminal.master());

    FirmwareLog log;
    if (!startFirmware(qemu, log)) return 0;
    devsim::DeviceLink link(options.linkPath, terminal.name());
    say("listening on " + options.linkPath + " -> " + terminal.name());

    const std::string ended = Relay(terminal, qemu, log, options).run();
    if (!ended.empty()) {
        say("QEMU " + ended);
        return devsim::kExitRuntime;
    }
    qemu.stop();
    // What the firmware logged before QEMU quit (a reboot's verdict just
    // after its answer, say) is still in the pipe: print it before the end.
    log.read(qemu.log());
    say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    return devsim::runProgram(
        "vtl-qemu-device", kUsage, [&] { options = parseOptions(argc, argv); },
        [&] { return run(options); });
}
