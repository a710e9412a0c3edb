/*
 * Runs an emulated device behind a non-blocking pseudo-terminal or loopback socket and distorts
 * what it answers. serve() loops over the line: take() strips telnet and decodes requests,
 * takeRequest() hands them to the emulator, queueAnswers() collects its answers into `out`, and
 * pump() writes as much of that as the mode lets go. This state has no lock, so it belongs to the
 * thread inside serve(). `handshake` outlives the connection, so a host that reconnects after the
 * first SYNC answer meets the mode's behaviour at once.
 */
#include "misbehaving_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

#include "emulated_device.h"
#include "link/frame.h"
#include "link/host_protocol.h"
#include "terminal.h"

namespace testsupport {
namespace {

using vtl::link::Command;
using vtl::link::Frame;
using vtl::link::FrameDecoder;

constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253;
constexpr uint8_t kComPort = 44;
// Where the worst-case large erase sits in a SYNC answer's payload: after
// the status, token, version, flash size and the two erase units.
constexpr size_t kLargeEraseMsAt = 1 + 4 + 2 + 4 + 4 + 4;
constexpr uint32_t kBoastedEraseMs = 120000;
// Checked before a frame is added, so `out` can pass 1 MiB by one encoded frame, but a frame is
// queued whole or not at all.
constexpr size_t kMostQueued = 1u << 20;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

EmulatedDevice::Options deviceOptions(const MisbehavingDevice::Options &o) {
    EmulatedDevice::Options d;
    d.flashPath = o.flashPath;
    d.flashSize = o.flashSize;
    d.keepLog = false;
    return d;
}

}  // namespace

struct MisbehavingDevice::State {
    explicit State(const Options &o) : options(o), device(deviceOptions(o)) {}

    Options options;
    EmulatedDevice device;
    std::unique_ptr<devsim::PseudoTerminal> pty;
    Fd listener;
    Fd connection;
    FrameDecoder requests;
    std::deque<uint8_t> out;  // answers not yet sent
    bool handshake = false;
    size_t unpaced = 0;  // bytes at the front of `out` that go before the mode bites
    std::chrono::steady_clock::time_point nextDrip{};
    std::mt19937 random{7};
    // Telnet input: the state of an IAC sequence being skipped.
    enum class Telnet { kData, kIac, kOption, kSb, kSbIac } telnet = Telnet::kData;
    std::vector<uint8_t> sb;

    int fd() const { return pty ? pty->master() : connection.get(); }
    bool telnetOn() const { return options.line == Line::kTelnet; }
    void listen(std::string &path);
    bool accept();
    void take(const uint8_t *data, size_t n);
    void takeRequest(const Frame &f);
    void queueAnswers();
    void queue(const Frame &f);
    void sendRaw(const std::vector<uint8_t> &bytes);
    // Writes what the line takes now (no SIGPIPE from a departed host).
    ssize_t put(const uint8_t *data, size_t n) {
        return pty ? ::write(fd(), data, n) : ::send(fd(), data, n, MSG_NOSIGNAL);
    }
    void pump();
};

void MisbehavingDevice::State::listen(std::string &path) {
    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname()
    // reads it back for the path. Non-blocking, because serve() calls accept() whether or not
    // anybody waits.
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on a loopback port");
    }
    path = std::string(telnetOn() ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One host at a time; a new connection replaces the old one, as a serial
// port server's would.
bool MisbehavingDevice::State::accept() {
    const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return false;
    connection.reset(c);
    requests.reset();
    out.clear();
    unpaced = 0;
    telnet = Telnet::kData;
    if (telnetOn()) {
        // Offers and requests binary transmission (0) and suppress-go-ahead (3), and asks the host
        // for COM-PORT-OPTION; take() skips over its replies.
        sendRaw({kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac, kDo, kComPort});
    }
    return true;
}

// Writes straight to the socket, ahead of whatever waits in `out`. On a full socket it polls 5 ms
// at a time and gives up after 1000 tries, about 5 s, so a host that stops reading cannot hold the
// loop for good.
void MisbehavingDevice::State::sendRaw(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
        const ssize_t w = ::send(fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{fd(), POLLOUT, 0};
            poll(&p, 1, 5);
        }
    }
}

// Bytes from the host: telnet commands are answered or skipped, frames go
// to the device.
void MisbehavingDevice::State::take(const uint8_t *data, size_t n) {
    // Data bytes of this read with telnet removed. The parser's state is a member, so a sequence
    // cut in two by a read goes on in the next call.
    std::vector<uint8_t> plain;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (!telnetOn()) {
            plain.push_back(b);
            continue;
        }
        switch (telnet) {
            case Telnet::kData:
                if (b == kIac) {
                    telnet = Telnet::kIac;
                } else {
                    plain.push_back(b);
                }
                break;
            case Telnet::kIac:
                if (b == kIac) {
                    plain.push_back(b);
                    telnet = Telnet::kData;
                } else if (b == kSb) {
                    sb.clear();
                    telnet = Telnet::kSb;
                } else {
                    // WILL, WONT, DO and DONT (251 to 254) carry one option byte, which kOption
                    // swallows; the other commands end here. So IAC DO 44 passes through kIac and
                    // kOption and leaves nothing in `plain`.
                    telnet = b >= kWill ? Telnet::kOption : Telnet::kData;
                }
                break;
            case Telnet::kOption:
                telnet = Telnet::kData;
                break;
            case Telnet::kSb:
                if (b == kIac) {
                    telnet = Telnet::kSbIac;
                } else {
                    sb.push_back(b);
                }
                break;
            case Telnet::kSbIac:
                if (b == kSe) {
                    telnet = Telnet::kData;
                    // A COM-PORT-OPTION command is confirmed as asked.
                    if (sb.size() >= 2 && sb[0] == kComPort) {
                        // The confirmation has the request's code plus 100 and the same value:
                        // code 1 with the bytes 00 01 C2 00 (115200 baud) is answered by code 101
                        // with those four bytes.
                        std::vector<uint8_t> answer{kIac, kSb, kComPort,
                                                    static_cast<uint8_t>(sb[1] + 100)};
                        for (size_t k = 2; k < sb.size(); ++k) {
                            answer.push_back(sb[k]);
                            if (sb[k] == kIac) answer.push_back(kIac);
                        }
                        answer.insert(answer.end(), {kIac, kSe});
                        sendRaw(answer);
                    }
                } else {
                    // Drops the IAC and keeps the byte after it, which turns a doubled IAC back
                    // into one 255.
                    sb.push_back(b);
                    telnet = Telnet::kSb;
                }
                break;
        }
    }
    requests.push(plain.data(), plain.size());
    while (auto f = requests.next()) takeRequest(*f);
}

void MisbehavingDevice::State::takeRequest(const Frame &f) {
    // Answered here under the request's own sequence number; the emulator never sees the frame, so
    // its flash stays as it was.
    if (options.mode == Mode::kRefuseWriteZ &&
        f.command == static_cast<uint8_t>(Command::kWriteDeflate)) {
        queue({static_cast<uint8_t>(f.command | vtl::link::kResponseBit),
               f.sequence,
               {static_cast<uint8_t>(vtl::link::DeviceStatus::kUnknownCommand)}});
        return;
    }
    const auto bytes = vtl::link::encodeFrame(f.command, f.sequence, f.payload);
    device.receive(bytes.data(), bytes.size(), std::chrono::steady_clock::now());
    queueAnswers();
}

void MisbehavingDevice::State::queueAnswers() {
    const EmulatedDevice::Answers answers = device.takeAnswers();
    // `unpaced` counts bytes at the front of `out`, so it must go to zero with it; otherwise
    // pump() would copy past the end of an emptied queue.
    if (answers.discardQueued) {
        out.clear();
        unpaced = 0;
    }
    for (const Frame &a : answers.frames) queue(a);
    if (answers.speedChange) device.speedSwitched(std::chrono::steady_clock::now());
}

// An answer on its way out, bent by the mode once the handshake is done.
void MisbehavingDevice::State::queue(const Frame &answer) {
    Frame f = answer;
    const bool sync =
        (f.command & ~vtl::link::kResponseBit) == static_cast<uint8_t>(Command::kSync);
    const bool first = !handshake && sync;
    if (first) {
        handshake = true;
        // The field starts at byte 19 and takes 4, so the payload must hold at least 23 bytes; a
        // shorter one goes out unchanged.
        if (options.mode == Mode::kBoastThenMute && f.payload.size() >= kLargeEraseMsAt + 4) {
            for (int i = 0; i < 4; ++i) {
                // Least significant byte first: 120000 is 0x1D4C0, written as C0 D4 01 00.
                f.payload[kLargeEraseMsAt + i] = static_cast<uint8_t>(kBoastedEraseMs >> (8 * i));
            }
        }
    } else if (options.mode == Mode::kMute || options.mode == Mode::kFlood ||
               options.mode == Mode::kBoastThenMute) {
        // Also drops an answer to another command that comes before the first SYNC, so these modes
        // let one answer through in the object's life.
        return;
    }
    if (out.size() > kMostQueued) return;
    const auto bytes = vtl::link::encodeFrame(f.command, f.sequence, f.payload);
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (telnetOn() && b == kIac) out.push_back(kIac);
    }
    // The handshake itself goes as a good device's would.
    if (first) unpaced = out.size();
}

// Sends what the mode lets go now.
void MisbehavingDevice::State::pump() {
    const auto now = std::chrono::steady_clock::now();
    // The handshake answer leaves first, however many calls it takes, and the mode applies from
    // the next call on. A failed write leaves the bytes for another try.
    if (unpaced > 0) {
        std::vector<uint8_t> chunk(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(unpaced));
        const ssize_t w = put(chunk.data(), chunk.size());
        if (w > 0) {
            out.erase(out.begin(), out.begin() + w);
            unpaced -= static_cast<size_t>(w);
        }
        return;
    }
    // Once the handshake has left, `out` is empty, as queue() drops later answers, so the junk
    // never cuts into a frame.
    if (options.mode == Mode::kFlood && handshake) {
        std::vector<uint8_t> junk(4096);
        for (auto &b : junk) b = static_cast<uint8_t>(random() % 0xFF);  // never IAC
        (void)put(junk.data(), junk.size());
        return;
    }
    if (out.empty()) return;
    size_t allowed = out.size();
    // One byte per interval: with a 1000 ms drip a 20-byte answer takes at least 19 s from first
    // byte to last. An IAC doubled for telnet counts as two.
    if (options.mode == Mode::kDrip && handshake) {
        if (now < nextDrip) return;
        nextDrip = now + options.drip;
        allowed = 1;
    }
    std::vector<uint8_t> chunk(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(allowed));
    const ssize_t w = put(chunk.data(), chunk.size());
    if (w > 0) out.erase(out.begin(), out.begin() + w);
}

MisbehavingDevice::MisbehavingDevice(const Options &options, bool ownThread)
    : state_(std::make_unique<State>(options)) {
    if (options.line == Line::kPty) {
        state_->pty = std::make_unique<devsim::PseudoTerminal>();
        // Without O_NONBLOCK a quiet or full terminal could block the loop, and stop() would go
        // unnoticed.
        fcntl(state_->pty->master(), F_SETFL, fcntl(state_->pty->master(), F_GETFL) | O_NONBLOCK);
        path_ = state_->pty->name();
    } else {
        state_->listen(path_);
    }
    // Started last, as serve() uses the terminal or listener set up above.
    if (ownThread) thread_ = std::thread([this] { serve(); });
}

MisbehavingDevice::~MisbehavingDevice() {
    // The thread works on *state_, so it must end before the members go. With ownThread false
    // there is nothing to join, and the caller must have left serve() already.
    stop();
    if (thread_.joinable()) thread_.join();
}

void MisbehavingDevice::serve() {
    State &s = *state_;
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
        if (!s.pty) {
            s.accept();
            if (s.connection.get() < 0) {
                pollfd p{s.listener.get(), POLLIN, 0};
                poll(&p, 1, 20);
                continue;
            }
        }
        // POLLOUT is asked for only when there is something to send; a writable line would
        // otherwise end each idle poll() at once and spin the loop.
        const bool sending = !s.out.empty() || (s.options.mode == Mode::kFlood && s.handshake);
        pollfd p{s.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // The short timeouts keep the stop flag and the emulator's clock served on a silent line.
        poll(&p, 1, sending && s.options.mode != Mode::kDrip ? 5 : 2);
        const ssize_t n = ::read(s.fd(), buffer.data(), buffer.size());
        if (n > 0) {
            s.take(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0 && !s.pty) {
            s.connection.reset();  // the host went; wait for the next
            continue;
        }
        s.device.tick(std::chrono::steady_clock::now());
        s.queueAnswers();
        s.pump();
    }
}

}  // namespace testsupport
