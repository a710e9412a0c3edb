// vtl-devsim: an emulated device behind a pseudo-terminal. Parses the
// command line, opens the flash file through the device model, creates the
// pseudo-terminal and the symbolic link to it, and hands the terminal to the
// link server until SIGINT, SIGTERM or SIGHUP. Everything it logs goes to
// standard output a line at a time, flushed, for scripts that read it live.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "device_model.h"
#include "fault_spec.h"
#include "server/link_server.h"
#include "unique_fd.h"

namespace {

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: vtl-devsim --link PATH --flash FILE [--size BYTES] [--seed N]\n"
    "                  [--fault SPEC]... [--line-timing] [--flash-timing]\n"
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
    "                     mute:COUNT        noise:RATE          drop:RATE\n"
    "  --line-timing    bytes cross the line no faster than its speed allows\n"
    "  --flash-timing   erases and writes take typical NOR flash times\n"
    "  --help           show this text\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Stop with SIGINT or SIGTERM.\n";

std::atomic<bool> gStop{false};

extern "C" void onStopSignal(int) {
    gStop.store(true);
}

struct Options {
    std::string linkPath;
    devsim::DeviceOptions device;
    bool lineTiming = false;
};

std::string errnoText(const std::string &what) {
    return what + ": " + vtl::errorText(errno);
}

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Options parseOptions(int argc, char **argv) {
    enum { kLink = 256, kFlash, kSize, kSeed, kFault, kLineTiming, kFlashTiming, kHelp };
    static const option kLongOptions[] = {
        {"link", required_argument, nullptr, kLink},
        {"flash", required_argument, nullptr, kFlash},
        {"size", required_argument, nullptr, kSize},
        {"seed", required_argument, nullptr, kSeed},
        {"fault", required_argument, nullptr, kFault},
        {"line-timing", no_argument, nullptr, kLineTiming},
        {"flash-timing", no_argument, nullptr, kFlashTiming},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    bool haveLink = false;
    bool haveFlash = false;
    opterr = 0;  // the messages below say more than getopt's
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, "+:", kLongOptions, nullptr);
        if (c == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case kLink:
                o.linkPath = value;
                haveLink = !value.empty();
                break;
            case kFlash:
                o.device.flashPath = value;
                haveFlash = !value.empty();
                break;
            case kSize: {
                const auto size =
                    devsim::parseUnsigned(value, std::numeric_limits<uint32_t>::max());
                if (!size || *size == 0 || *size % 65536 != 0) {
                    throw UsageError("bad --size '" + value +
                                     "': expected a non-zero multiple of 65536 (64 KiB) "
                                     "below 4 GiB, decimal or 0x hexadecimal");
                }
                o.device.flashSize = static_cast<uint32_t>(*size);
                break;
            }
            case kSeed: {
                const auto seed =
                    devsim::parseUnsigned(value, std::numeric_limits<uint64_t>::max());
                if (!seed) {
                    throw UsageError("bad --seed '" + value +
                                     "': expected a 64-bit number, decimal or 0x hexadecimal");
                }
                o.device.seed = *seed;
                break;
            }
            case kFault: {
                std::string error;
                const auto spec = devsim::parseFaultSpec(value, error);
                if (!spec) throw UsageError(error);
                o.device.faults.push_back(*spec);
                break;
            }
            case kLineTiming:
                o.lineTiming = true;
                break;
            case kFlashTiming:
                o.device.flashTiming = true;
                break;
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
    if (!haveLink) throw UsageError("--link PATH is required");
    if (!haveFlash) throw UsageError("--flash FILE is required");
    for (const auto &f : o.device.faults) {
        const bool flashFault =
            f.kind != devsim::FaultSpec::Kind::kMute && f.kind != devsim::FaultSpec::Kind::kNoise &&
            f.kind != devsim::FaultSpec::Kind::kDrop && f.kind != devsim::FaultSpec::Kind::kRandom;
        if (flashFault && f.address >= o.device.flashSize) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "bad fault %s@0x%X: the address lies beyond the flash (%u bytes)",
                          devsim::faultKindName(f.kind), f.address, o.device.flashSize);
            throw UsageError(text);
        }
    }
    return o;
}

// The pseudo-terminal: the master side for the link server and an open
// slave descriptor of our own from the start, so the master never sees a
// hang-up, not even from a client that comes and goes between the ready line
// and the server's start. The slave is raw from the start so that no echo or
// line editing touches the bytes before a client sets its own modes.
class PseudoTerminal {
  public:
    PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_.get() < 0)
            throw std::runtime_error(errnoText("cannot create a pseudo-terminal"));
        if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
            throw std::runtime_error(errnoText("cannot unlock the pseudo-terminal"));
        }
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
            throw std::runtime_error(errnoText("cannot name the pseudo-terminal"));
        }
        name_ = name;
        slave_ = std::make_unique<devsim::UniqueFd>(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave_->get() < 0) throw std::runtime_error(errnoText("cannot open " + name_));
        if (::fchmod(slave_->get(), 0600) != 0) {
            throw std::runtime_error(errnoText("cannot restrict the mode of " + name_));
        }
        termios modes{};
        if (::tcgetattr(slave_->get(), &modes) == 0) {
            ::cfmakeraw(&modes);
            ::tcsetattr(slave_->get(), TCSANOW, &modes);
        }
    }
    int master() const { return master_.get(); }
    const std::string &name() const { return name_; }

  private:
    devsim::UniqueFd master_;
    std::unique_ptr<devsim::UniqueFd> slave_;
    std::string name_;
};

// Whether PATH may become the emulator's link: it does not exist, or it is
// a stale link, one that points at a pseudo-terminal that no longer exists
// or that was made after the link (the number of a killed emulator's
// terminal, taken again by another), or one that points at `ours`.
// Anything else is refused with the reason: a live emulator's link (its
// terminal still exists), a user's own link, or a file that is not a link.
void checkLinkPath(const std::string &path, const std::string &ours = {}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw std::runtime_error(errnoText("cannot check " + path));
    }
    if (!S_ISLNK(st.st_mode))
        throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) throw std::runtime_error(errnoText("cannot read link " + path));
    const std::string points(target, static_cast<size_t>(n));
    if (!ours.empty() && points == ours) return;
    if (points.rfind("/dev/pts/", 0) != 0) {
        throw std::runtime_error(path + " is a symbolic link to " + points +
                                 ", not to an emulator's terminal; not replacing it");
    }
    struct stat terminal {};
    if (::lstat(points.c_str(), &terminal) != 0) {
        if (errno == ENOENT) return;  // its terminal is gone
        throw std::runtime_error(errnoText("cannot check " + points));
    }
    // Terminal numbers are reused: a terminal made after the link is not
    // the one the link was made for, whose emulator is gone.
    const auto newer = [](const timespec &a, const timespec &b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (newer(terminal.st_ctim, st.st_mtim)) return;
    throw std::runtime_error(path + " is the link of a running emulator (" + points +
                             " exists); not replacing it");
}

// The symbolic link PATH -> the terminal's device. A stale link (see
// checkLinkPath) is replaced in one rename; anything else is refused. The
// destructor removes the link only while it still points at our terminal,
// so a newer emulator's link survives.
class DeviceLink {
  public:
    DeviceLink(const std::string &path, const std::string &target) : path_(path), target_(target) {
        checkLinkPath(path, target);
        if (::symlink(target.c_str(), path.c_str()) == 0) return;
        if (errno != EEXIST) throw std::runtime_error(errnoText("cannot create link " + path));
        const std::string temp = path + ".devsim-" + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            throw std::runtime_error(errnoText("cannot create link " + temp));
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const std::string error = errnoText("cannot replace link " + path);
            ::unlink(temp.c_str());
            throw std::runtime_error(error);
        }
    }
    ~DeviceLink() {
        char current[256];
        const ssize_t n = ::readlink(path_.c_str(), current, sizeof current);
        if (n >= 0 && std::string(current, static_cast<size_t>(n)) == target_) {
            ::unlink(path_.c_str());
        }
    }
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

  private:
    std::string path_;
    std::string target_;
};

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait ends with EINTR
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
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
    checkLinkPath(options.linkPath);
    devsim::DeviceModel model(options.device);
    PseudoTerminal terminal;
    DeviceLink link(options.linkPath, terminal.name());

    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    const std::string summary =
        "flash " + options.device.flashPath + ", " + std::to_string(model.flashSize()) +
        " bytes, seed " + std::to_string(options.device.seed) + ", faults " +
        describeFaults(options.device.faults) + ", line timing " + onOff(options.lineTiming) +
        ", flash timing " + onOff(options.device.flashTiming);
    logLine(summary);
    logLine("listening on " + options.linkPath + " -> " + terminal.name());

    devsim::ServerOptions serverOptions;
    serverOptions.lineTiming = options.lineTiming;
    const int result =
        devsim::runLinkServer(terminal.master(), model, serverOptions, gStop, logLine);
    logLine(result == 0 ? "stopped" : "link server failed; stopping");
    return result == 0 ? 0 : kExitRuntime;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vtl-devsim: %s\n\n%s", e.what(), kUsage);
        return kExitUsage;
    }
    // Handlers first: a signal between the link's creation and the server's
    // start must still remove the link.
    installStopHandlers();
    try {
        return run(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtl-devsim: %s\n", e.what());
        return kExitRuntime;
    }
}
