#include "server/link_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "common/error_text.h"
#include "common/error_text.h"
#include "link/line_speed.h"
#include "server/device_session.h"
#include "unique_fd.h"

namespace devsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kStopCheck{50};
constexpr milliseconds kPacingSlice{1};  // bytes released together under line timing

// Pacing of the wire: 10 bits a byte at the line's speed (line timing) and
// no faster than the device's UART (its byte rate, when set).
struct Pace {
    bool lineTiming = false;
    uint32_t uartBytesPerSecond = 0;

    bool timed() const { return lineTiming || uartBytesPerSecond != 0; }
    nanoseconds byteTime(uint32_t baud) const {
        nanoseconds t{0};
        if (lineTiming) t = nanoseconds(10'000'000'000LL / std::max<uint32_t>(baud, 1));
        if (uartBytesPerSecond != 0)
            t = std::max(t, nanoseconds(1'000'000'000LL / uartBytesPerSecond));
        return std::max(t, nanoseconds(1));
    }
};

// One direction of the emulated wire. Bytes enter when they are sent and
// leave when they have crossed: at once, or under line timing one byte time
// after the previous one (the wire is busy until `free_`).
class Wire {
  public:
    void enqueue(const uint8_t *data, size_t n, Clock::time_point now) {
        if (pending_.empty() && free_ < now) free_ = now;
        pending_.insert(pending_.end(), data, data + n);
    }

    void cross(Clock::time_point now, uint32_t baud, const Pace &pace, std::vector<uint8_t> &out) {
        size_t n = pending_.size();
        if (n == 0) return;
        if (pace.timed()) {
            const nanoseconds each = pace.byteTime(baud);
            if (now < free_ + each) return;
            n = std::min<size_t>(n, static_cast<size_t>((now - free_) / each));
            free_ += each * static_cast<int64_t>(n);
        }
        out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // When the next slice of bytes will have crossed.
    std::optional<Clock::time_point> nextCrossing(uint32_t baud, const Pace &pace,
                                                  Clock::time_point now) const {
        if (pending_.empty()) return std::nullopt;
        if (!pace.timed()) return now;
        const nanoseconds each = pace.byteTime(baud);
        const auto slice = std::max<int64_t>(1, kPacingSlice / each);
        return free_ + each * std::min<int64_t>(slice, static_cast<int64_t>(pending_.size()));
    }

    bool empty() const { return pending_.empty(); }
    void clear() { pending_.clear(); }

  private:
    std::deque<uint8_t> pending_;
    Clock::time_point free_{};
};

// Corruption and loss of bytes on the wire, from the model's seeded
// generator. A host at another speed than the device sees only garbage.
class LineFaults {
  public:
    explicit LineFaults(DeviceModel &model)
        : noise_(model.noiseRate()), drop_(model.dropRate()), random_(model.random()) {}

    void apply(std::vector<uint8_t> &bytes, size_t from, bool garbled) {
        if (!garbled && noise_ <= 0.0 && drop_ <= 0.0) return;
        size_t kept = from;
        for (size_t i = from; i < bytes.size(); ++i) {
            uint8_t b = bytes[i];
            if (drop_ > 0.0 && chance(drop_)) continue;
            if (garbled) {
                b = static_cast<uint8_t>(random_());
            } else if (noise_ > 0.0 && chance(noise_)) {
                b ^= static_cast<uint8_t>(1 + random_() % 255);
            }
            bytes[kept++] = b;
        }
        bytes.resize(kept);
    }

  private:
    bool chance(double p) { return static_cast<double>(random_() >> 11) * 0x1p-53 < p; }

    double noise_;
    double drop_;
    std::mt19937_64 &random_;
};

void makeRaw(int fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) return;
    cfmakeraw(&modes);
    modes.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &modes);
}

}  // namespace

int runLinkServer(int master, DeviceModel &model, const ServerOptions &options,
                  const std::atomic<bool> &stop,
                  const std::function<void(const std::string &)> &log) {
    auto say = [&](const std::string &line) {
        if (log) log(line);
    };
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        say(std::string("link server: not a pseudo-terminal master: ") + vtl::errorText(errno));
        return 1;
    }
    // Our own slave descriptor: keeps the master from seeing a hang-up
    // between clients, and lets us lift a departed client's exclusive mode.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (slave.get() < 0) {
        say(std::string("link server: cannot open ") + name + ": " + vtl::errorText(errno));
        return 1;
    }
    makeRaw(slave.get());
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        say(std::string("link server: cannot make the master non-blocking: ") +
            vtl::errorText(errno));
        return 1;
    }

    DeviceSession session(model, log, options.initialBaud, options.protocolVersion);
    LineFaults faults(model);
    Wire toDevice;
    Wire toHost;
    std::vector<uint8_t> readBuffer(65536);
    std::vector<uint8_t> arrived;   // crossed to the device, not yet handed over
    std::vector<uint8_t> toMaster;  // crossed to the host, not yet taken by the pty
    uint32_t switchAfterOutput = 0;
    bool wasListening = true;
    const Pace timed{options.lineTiming, options.uartBytesPerSecond};

    while (!stop.load()) {
        auto now = Clock::now();
        bool hungUp = false;
        for (;;) {
            const ssize_t r = ::read(master, readBuffer.data(), readBuffer.size());
            if (r > 0) {
                toDevice.enqueue(readBuffer.data(), static_cast<size_t>(r), now);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EIO) {
                hungUp = true;  // no slave open: cannot happen while ours is
            } else if (r < 0 && errno != EAGAIN) {
                say(std::string("link server: read failed: ") + vtl::errorText(errno));
                return 1;
            }
            break;
        }

        // The host's speed is its terminal's; between sessions the device
        // takes it (autobaud).
        const std::optional<uint32_t> hostSpeed = vtl::link::lineSpeed(master);
        const bool listening = session.listening(now);
        if (listening && hostSpeed && *hostSpeed != session.speed()) {
            session.followHostSpeed(*hostSpeed);
        }
        if (listening && !wasListening) ioctl(slave.get(), TIOCNXCL);
        wasListening = listening;
        const bool mismatch = hostSpeed && *hostSpeed != session.speed();

        arrived.clear();
        toDevice.cross(now, session.speed(), timed, arrived);
        faults.apply(arrived, 0, mismatch);
        if (!arrived.empty()) session.receive(arrived.data(), arrived.size(), now);
        session.tick(now);

        SessionOutput out = session.takeOutput();
        if (out.discardQueued) {
            toHost.clear();
            toMaster.clear();
            switchAfterOutput = 0;
        }
        if (!out.bytes.empty()) toHost.enqueue(out.bytes.data(), out.bytes.size(), now);
        if (out.speedAfter != 0) switchAfterOutput = out.speedAfter;

        const size_t before = toMaster.size();
        toHost.cross(now, session.speed(), timed, toMaster);
        faults.apply(toMaster, before, mismatch);
        while (!toMaster.empty()) {
            const ssize_t w = ::write(master, toMaster.data(), toMaster.size());
            if (w > 0) {
                toMaster.erase(toMaster.begin(), toMaster.begin() + w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            break;  // the pty is full (nobody reads the slave side) or hung up: try later
        }
        if (switchAfterOutput != 0 && toHost.empty() && toMaster.empty()) {
            switchAfterOutput = 0;
            session.speedSwitched(Clock::now());
        }

        // Sleep until there is something to do.
        now = Clock::now();
        auto wake = now + kStopCheck;
        for (const auto &t :
             {toDevice.nextCrossing(session.speed(), timed, now),
              toHost.nextCrossing(session.speed(), timed, now), session.nextDeadline()}) {
            if (t) wake = std::min(wake, *t);
        }
        if (hungUp) {  // the master reports a hang-up at once: do not spin on it
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        const auto wait =
            std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(wake - now));
        timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                    static_cast<long>(wait.count() % 1000000000)};
        pollfd p{master, POLLIN, 0};
        if (!toMaster.empty()) p.events |= POLLOUT;
        ppoll(&p, 1, &ts, nullptr);
    }
    return 0;
}

}  // namespace devsim
