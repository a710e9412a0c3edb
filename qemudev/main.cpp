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
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "fault_spec.h"
#include "qemu_process.h"
#include "terminal.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kFlashSize = 32u << 20;  // the board's IS25WP256
constexpr milliseconds kReadyTimeout{15000};
constexpr milliseconds kHostIdle{2000};  // the device's session idle time
constexpr size_t kHostQueueLimit = 1u << 20;
constexpr size_t kRelayChunk = 256;  // host bytes taken from the terminal at once

const char kUsage[] =
    "usage: vtl-qemu-device --link PATH --flash FILE [--firmware ELF] [--qemu PROGRAM]\n"
    "                       [--seed N] [--fault noise:RATE|drop:RATE]...\n"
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
    "  --seed N          seed of the line fault generator (default 1)\n"
    "  --fault SPEC      noise:RATE or drop:RATE on the line, both ways; repeatable\n"
    "  --help            show this text\n"
    "\n"
    "Stop with SIGINT or SIGTERM.\n";

std::atomic<bool> gStop{false};

extern "C" void onStopSignal(int) {
    gStop.store(true);
}

struct Options {
    std::string linkPath;
    qemudev::QemuOptions qemu;
    uint64_t seed = 1;
    double noise = 0.0;
    double drop = 0.0;
    std::string faults = "none";
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string errnoText(const std::string &what) {
    return what + ": " + vtl::errorText(errno);
}

void say(const std::string &line) {
    std::printf("vtl-qemu-device: %s\n", line.c_str());
    std::fflush(stdout);
}

Options parseOptions(int argc, char **argv) {
    enum { kLink = 256, kFlash, kFirmware, kQemu, kSeed, kFault, kHelp };
    static const option kLongOptions[] = {
        {"link", required_argument, nullptr, kLink},
        {"flash", required_argument, nullptr, kFlash},
        {"firmware", required_argument, nullptr, kFirmware},
        {"qemu", required_argument, nullptr, kQemu},
        {"seed", required_argument, nullptr, kSeed},
        {"fault", required_argument, nullptr, kFault},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    o.qemu.firmware = VTL_FIRMWARE_PATH;
    std::vector<std::string> faults;
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, "+:", kLongOptions, nullptr);
        if (c == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case kLink:
                o.linkPath = value;
                break;
            case kFlash:
                o.qemu.flash = value;
                break;
            case kFirmware:
                o.qemu.firmware = value;
                break;
            case kQemu:
                o.qemu.qemu = value;
                break;
            case kSeed: {
                const auto seed =
                    devsim::parseUnsigned(value, std::numeric_limits<uint64_t>::max());
                if (!seed) throw UsageError("bad --seed '" + value + "'");
                o.seed = *seed;
                break;
            }
            case kFault: {
                std::string error;
                const auto spec = devsim::parseFaultSpec(value, error);
                if (!spec) throw UsageError(error);
                using Kind = devsim::FaultSpec::Kind;
                if (spec->kind == Kind::kNoise) {
                    o.noise = 1.0 - (1.0 - o.noise) * (1.0 - spec->rate);
                } else if (spec->kind == Kind::kDrop) {
                    o.drop = 1.0 - (1.0 - o.drop) * (1.0 - spec->rate);
                } else {
                    throw UsageError("bad fault '" + value +
                                     "': the QEMU device takes line faults only "
                                     "(noise:RATE, drop:RATE)");
                }
                faults.push_back(value);
                break;
            }
            case kHelp:
                std::fputs(kUsage, stdout);
                std::exit(0);
            case ':':
                throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
            default:
                throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.linkPath.empty()) throw UsageError("--link PATH is required");
    if (o.qemu.flash.empty()) throw UsageError("--flash FILE is required");
    if (!faults.empty()) {
        o.faults.clear();
        for (const auto &f : faults) o.faults += (o.faults.empty() ? "" : " ") + f;
    }
    return o;
}

// The flash file, locked for the launcher's lifetime so that a second device
// cannot use it; created erased when missing or empty.
devsim::UniqueFd openFlash(const std::string &path) {
    devsim::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw std::runtime_error(errnoText("cannot open flash file " + path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error(errno == EWOULDBLOCK
                                     ? "flash file " + path + " is in use by another device"
                                     : errnoText("cannot lock flash file " + path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("flash file " + path + " is not a regular file");
    if (st.st_size == 0) {
        const std::vector<uint8_t> erased(1u << 20, 0xFF);
        for (uint32_t done = 0; done < kFlashSize; done += erased.size()) {
            if (::write(fd.get(), erased.data(), erased.size()) !=
                static_cast<ssize_t>(erased.size()))
                throw std::runtime_error(errnoText("cannot write flash file " + path));
        }
    } else if (static_cast<uint64_t>(st.st_size) != kFlashSize) {
        throw std::runtime_error("flash file " + path + " holds " + std::to_string(st.st_size) +
                                 " bytes, not the board's " + std::to_string(kFlashSize));
    }
    return fd;
}

// Corruption and loss of bytes on the relayed line, from a seeded generator.
class LineFaults {
  public:
    LineFaults(double noise, double drop, uint64_t seed)
        : noise_(noise), drop_(drop), random_(seed) {}

    void apply(std::string &bytes) {
        if (noise_ <= 0.0 && drop_ <= 0.0) return;
        size_t kept = 0;
        for (char c : bytes) {
            if (drop_ > 0.0 && chance(drop_)) continue;
            if (noise_ > 0.0 && chance(noise_)) c ^= static_cast<char>(1 + random_() % 255);
            bytes[kept++] = c;
        }
        bytes.resize(kept);
    }

  private:
    bool chance(double p) { return static_cast<double>(random_() >> 11) * 0x1p-53 < p; }

    double noise_;
    double drop_;
    std::mt19937_64 random_;
};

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

// Prints every complete line of the firmware's log; true once "ready:" came.
bool printLines(std::string &log, bool &failed) {
    bool ready = false;
    size_t end;
    while ((end = log.find('\n')) != std::string::npos) {
        std::string line = log.substr(0, end);
        log.erase(0, end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        say(line);
        if (line.rfind("ready:", 0) == 0) ready = true;
        if (line.rfind("error:", 0) == 0) failed = true;
    }
    return ready;
}

int run(const Options &options) {
    struct stat st {};
    if (::lstat(options.linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw std::runtime_error(options.linkPath +
                                 " exists and is not a symbolic link; not replacing it");
    const devsim::UniqueFd flashLock = openFlash(options.qemu.flash);
    devsim::PseudoTerminal terminal;
    say("flash " + options.qemu.flash + ", " + std::to_string(kFlashSize) + " bytes, firmware " +
        options.qemu.firmware + ", seed " + std::to_string(options.seed) + ", faults " +
        options.faults);

    qemudev::QemuProcess qemu(options.qemu);
    setNonBlocking(qemu.log());
    setNonBlocking(qemu.link());
    // A small socket buffer towards the board: see the relay loop.
    const int sendBuffer = 4096;
    ::setsockopt(qemu.link(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    setNonBlocking(qemu.monitor());
    setNonBlocking(terminal.master());
    qemu.resume();

    std::string log;
    std::string status;
    bool failed = false;
    bool ready = false;
    const auto readyBy = Clock::now() + kReadyTimeout;
    while (!ready) {
        if (gStop.load()) return 0;
        if (qemu.exited(status))
            throw std::runtime_error("QEMU " + status + " before the firmware was ready");
        if (failed) throw std::runtime_error("the firmware could not start");
        if (Clock::now() > readyBy) throw std::runtime_error("the firmware did not report ready");
        pollfd p{qemu.log(), POLLIN, 0};
        ::poll(&p, 1, 50);
        drain(qemu.log(), log);
        ready = printLines(log, failed);
    }
    devsim::DeviceLink link(options.linkPath, terminal.name());
    say("listening on " + options.linkPath + " -> " + terminal.name());

    LineFaults faults(options.noise, options.drop, options.seed);
    std::string toDevice, toHost, fromHost, fromDevice, ignored;
    auto lastHost = Clock::now();
    bool hostActive = false;
    while (!gStop.load()) {
        pollfd fds[4] = {{terminal.master(), static_cast<short>(toDevice.empty() ? POLLIN : 0), 0},
                         {qemu.link(), POLLIN, 0},
                         {qemu.log(), POLLIN, 0},
                         {qemu.monitor(), POLLIN, 0}};
        if (!toHost.empty()) fds[0].events |= POLLOUT;
        if (!toDevice.empty()) fds[1].events |= POLLOUT;
        ::poll(fds, 4, 50);

        // The host's bytes stay in the terminal until the board can take
        // them, as on a real line: a host that flushes its queue then drops
        // them, instead of the board working through a stale backlog.
        fromHost.clear();
        if (toDevice.empty()) drain(terminal.master(), fromHost, kRelayChunk);
        if (!fromHost.empty()) {
            lastHost = Clock::now();
            hostActive = true;
            faults.apply(fromHost);
            toDevice += fromHost;
        }
        fromDevice.clear();
        if (!drain(qemu.link(), fromDevice) && qemu.exited(status)) break;
        faults.apply(fromDevice);
        toHost += fromDevice;
        // Nobody reads the terminal: a real line loses what nobody takes.
        if (toHost.size() > kHostQueueLimit) toHost.erase(0, toHost.size() - kHostQueueLimit);
        flush(qemu.link(), toDevice);
        flush(terminal.master(), toHost);

        drain(qemu.log(), log);
        printLines(log, failed);
        ignored.clear();
        drain(qemu.monitor(), ignored);

        // A client that left without lifting its exclusive mode would lock
        // the next one out, since our own descriptor keeps the terminal open.
        if (hostActive && Clock::now() - lastHost > kHostIdle) {
            hostActive = false;
            ::ioctl(terminal.slave(), TIOCNXCL);
        }
        if (qemu.exited(status)) break;
    }
    if (!gStop.load()) {
        say("QEMU " + status);
        return kExitRuntime;
    }
    qemu.stop();
    say("stopped");
    return 0;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vtl-qemu-device: %s\n\n%s", e.what(), kUsage);
        return kExitUsage;
    }
    installStopHandlers();
    try {
        return run(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtl-qemu-device: %s\n", e.what());
        return kExitRuntime;
    }
}
