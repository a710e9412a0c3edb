#include "server/link_server.h"

#include <fcntl.h>
#include <poll.h>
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
#include "line_faults.h"
#include "port/line_speed.h"
#include "server/device_session.h"

namespace devsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr milliseconds kStopCheck{50};
// Bytes released together under line timing: a slice of 4 ms keeps each
// byte's crossing time exact (the slice only groups their release) while
// an emulator wakes some 250 times a second rather than 1,000, so that a
// hundred emulators on one machine leave the host under test its CPU.
// Host time-outs are tens of milliseconds and more.
constexpr milliseconds kPacingSlice{4};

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
    void enqueue(const uint8_t *data, size_t n, steady_clock::time_point now) {
        if (pending_.empty() && free_ < now) free_ = now;
        pending_.insert(pending_.end(), data, data + n);
    }

    void cross(steady_clock::time_point now, uint32_t baud, const Pace &pace,
               std::vector<uint8_t> &out) {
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
    std::optional<steady_clock::time_point> nextCrossing(uint32_t baud, const Pace &pace,
                                                         steady_clock::time_point now) const {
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
    steady_clock::time_point free_{};
};

void makeRaw(int fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) return;
    cfmakeraw(&modes);
    modes.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &modes);
}

// The line's generator draws from another stream than the flash faults' of
// the same seed, so line noise does not shift which bit a corrupt read flips.
constexpr uint64_t kLineSeedSalt = 0x9e3779b97f4a7c15ull;

// One host connection after another on one terminal. Each turn of the loop
// runs the pumps in the order bytes travel: the host's bytes onto the wire,
// the host's speed, the wire into the device, the device's answer onto the
// wire back, the wire into the terminal, then a wait until the next thing
// is due.
class LinkServer {
  public:
    using Log = std::function<void(const std::string &)>;

    LinkServer(const PseudoTerminal &terminal, DeviceModel &model, const ServerOptions &options,
               const Log &log)
        : terminal_(terminal),
          log_(log),
          model_(model),
          session_(model, log, options.initialBaud, options.protocolVersion,
                   options.lineFaults.mutedSyncs, options.window),
          faults_(options.lineFaults, options.seed ^ kLineSeedSalt),
          pace_{options.lineTiming, options.uartBytesPerSecond},
          readBuffer_(65536) {}

    int run(const std::atomic<bool> &stop) {
        // While the flash works, the device's UART goes on receiving into
        // its buffer and sending what was queued, as a UART does without the
        // processor: the line does not stand still while a page programs.
        struct DelayHook {
            DeviceModel &model;
            FlashDelay previous;
            ~DelayHook() { model.setFlashDelay(std::move(previous)); }
        } hook{model_, model_.setFlashDelay([this](nanoseconds d) { serveWhileBusy(d); })};
        makeRaw(terminal_.slave());
        const int flags = fcntl(master(), F_GETFL);
        if (flags < 0 || fcntl(master(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail("cannot make the master non-blocking");
        }
        while (!stop.load()) {
            const auto now = steady_clock::now();
            if (!readFromHost(now)) return fail("read failed");
            followHost(now);
            carryToDevice(now);
            takeDeviceOutput(now);
            carryToHost(now);
            waitForWork();
        }
        return 0;
    }

  private:
    int master() const { return terminal_.master(); }

    int fail(const std::string &what) {
        if (log_) log_("link server: " + what + ": " + vtl::errorText(errno));
        return 1;
    }

    // What the host sent goes onto the wire towards the device. False on a
    // read error the server cannot go on from.
    bool readFromHost(steady_clock::time_point now) {
        hungUp_ = false;
        for (;;) {
            const ssize_t r = ::read(master(), readBuffer_.data(), readBuffer_.size());
            if (r > 0) {
                toDevice_.enqueue(readBuffer_.data(), static_cast<size_t>(r), now);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // EIO: no slave descriptor open, which the terminal's own prevents.
            if (r < 0 && errno == EIO) hungUp_ = true;
            return r == 0 || errno == EAGAIN || errno == EIO;
        }
    }

    // The host's speed is its terminal's; between sessions the device takes
    // it (autobaud). When a session ends, a client's exclusive mode
    // (TIOCEXCL) is lifted: the terminal's own descriptor keeps the terminal
    // open, so the mode would otherwise lock the next client out.
    void followHost(steady_clock::time_point now) {
        const std::optional<uint32_t> hostSpeed = vtl::link::lineSpeed(master());
        const bool listening = session_.listening(now);
        if (listening && hostSpeed && *hostSpeed != session_.speed()) {
            session_.followHostSpeed(*hostSpeed);
        }
        if (listening && !wasListening_) ioctl(terminal_.slave(), TIOCNXCL);
        wasListening_ = listening;
        // A host at another speed than the device's UART sends and gets
        // garbage, this turn both ways.
        mismatch_ = hostSpeed && *hostSpeed != session_.speed();
    }

    // Bytes that have crossed the wire, with the line's faults, reach the
    // device; its time-driven behaviour runs.
    // Bytes that crossed while the device was busy wait in arrived_.
    void carryToDevice(steady_clock::time_point now) {
        crossToDevice(now);
        if (!arrived_.empty()) {
            handing_.swap(arrived_);
            arrived_.clear();
            session_.receive(handing_.data(), handing_.size(), now);
        }
        session_.tick(now);
    }

    void crossToDevice(steady_clock::time_point now) {
        const size_t before = arrived_.size();
        toDevice_.cross(now, session_.speed(), pace_, arrived_);
        faults_.apply(arrived_, before, mismatch_);
    }

    // The device's flash works for `d` (with flash timing): meanwhile the
    // host's bytes keep crossing into the device's receive buffer (the
    // window the device announces is what that buffer holds) and the
    // answers already queued keep crossing back. Handed to the device when
    // its flash work is done.
    void serveWhileBusy(nanoseconds d) {
        const auto until = steady_clock::now() + d;
        for (;;) {
            const auto now = steady_clock::now();
            if (now >= until) return;
            if (!readFromHost(now) || hungUp_) {
                std::this_thread::sleep_until(until);
                return;
            }
            crossToDevice(now);
            carryToHost(now, false);
            auto wake = until;
            for (const auto &t : {toDevice_.nextCrossing(session_.speed(), pace_, now),
                                  toHost_.nextCrossing(session_.speed(), pace_, now)}) {
                if (t) wake = std::min(wake, *t);
            }
            pollUntil(wake);
        }
    }

    // The device's answer goes onto the wire towards the host; a new session
    // drops what was still queued from the old one.
    void takeDeviceOutput(steady_clock::time_point now) {
        SessionOutput out = session_.takeOutput();
        if (out.discardQueued) {
            toHost_.clear();
            toMaster_.clear();
            switchAfterOutput_ = 0;
        }
        if (!out.bytes.empty()) toHost_.enqueue(out.bytes.data(), out.bytes.size(), now);
        if (out.speedAfter != 0) switchAfterOutput_ = out.speedAfter;
    }

    // Bytes that have crossed the wire, with the line's faults, go into the
    // terminal as far as it takes them; once all before a speed change have
    // left, the line runs at the new speed.
    void carryToHost(steady_clock::time_point now, bool mayChangeSpeed = true) {
        const size_t before = toMaster_.size();
        toHost_.cross(now, session_.speed(), pace_, toMaster_);
        faults_.apply(toMaster_, before, mismatch_);
        while (!toMaster_.empty()) {
            const ssize_t w = ::write(master(), toMaster_.data(), toMaster_.size());
            if (w > 0) {
                toMaster_.erase(toMaster_.begin(), toMaster_.begin() + w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            break;  // the pty is full (nobody reads the slave side): try later
        }
        if (mayChangeSpeed && switchAfterOutput_ != 0 && toHost_.empty() && toMaster_.empty()) {
            switchAfterOutput_ = 0;
            session_.speedSwitched(steady_clock::now());
        }
    }

    // Sleeps until bytes arrive, the terminal takes more, a byte has crossed,
    // the session has a deadline, or it is time to look at the stop flag.
    void waitForWork() {
        const auto now = steady_clock::now();
        auto wake = now + kStopCheck;
        if (!arrived_.empty()) wake = now;  // what crossed while the device was busy
        for (const auto &t :
             {toDevice_.nextCrossing(session_.speed(), pace_, now),
              toHost_.nextCrossing(session_.speed(), pace_, now), session_.nextDeadline()}) {
            if (t) wake = std::min(wake, *t);
        }
        if (hungUp_) {  // the master reports a hang-up at once: do not spin on it
            std::this_thread::sleep_for(milliseconds(10));
            return;
        }
        pollUntil(wake);
    }

    // Until `wake`, bytes from the host or room in the terminal.
    void pollUntil(steady_clock::time_point wake) {
        const auto wait = std::max(
            nanoseconds(0), std::chrono::duration_cast<nanoseconds>(wake - steady_clock::now()));
        timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                    static_cast<long>(wait.count() % 1000000000)};
        pollfd p{master(), POLLIN, 0};
        if (!toMaster_.empty()) p.events |= POLLOUT;
        ppoll(&p, 1, &ts, nullptr);
    }

    const PseudoTerminal &terminal_;
    const Log &log_;
    DeviceModel &model_;
    DeviceSession session_;
    LineFaults faults_;
    const Pace pace_;
    Wire toDevice_;
    Wire toHost_;
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> arrived_;   // crossed to the device, not yet handed over
    std::vector<uint8_t> handing_;   // being handed over (the device may be busy with it)
    std::vector<uint8_t> toMaster_;  // crossed to the host, not yet taken by the pty
    bool mismatch_ = false;
    uint32_t switchAfterOutput_ = 0;
    bool wasListening_ = true;
    bool hungUp_ = false;
};

}  // namespace

int runLinkServer(const PseudoTerminal &terminal, DeviceModel &model, const ServerOptions &options,
                  const std::atomic<bool> &stop,
                  const std::function<void(const std::string &)> &log) {
    return LinkServer(terminal, model, options, log).run(stop);
}

}  // namespace devsim
