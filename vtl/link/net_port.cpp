#include "link/net_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/error_text.h"
#include "common/trace.h"
#include "link/descriptor_wait.h"

namespace vtl::link {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Every wait of a network port, host side.
//   kConnectTimeout      per address tried: a host that does not answer the
//                        connection (dropped packets) fails after this.
//   kNegotiationTimeout  opening an RFC 2217 port: for the server's answer to
//                        COM-PORT-OPTION, and then to the line settings.
//   kSettingTimeout      a speed change: for the server's answer to
//                        SET-BAUDRATE, plus the round trip. A server that
//                        stays silent is taken at its word (the link's own
//                        synchronisation at the new speed then tells). The
//                        same for the answer to PURGE-DATA on a flush (only
//                        until a server has once not answered it).
//   kControlSendTimeout  for sending telnet answers and commands, a few bytes
//                        that fit any socket buffer unless the server is stuck.
//   kCloseWatch          opening a raw TCP port: how long to watch for a
//                        server that closes at once (its port busy with
//                        another client); at least four round trips.
constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kNegotiationTimeout{2000};
constexpr milliseconds kSettingTimeout{1000};
constexpr milliseconds kControlSendTimeout{500};
constexpr milliseconds kCloseWatch{50};
constexpr size_t kReceiveChunk = 16384;
// What a closing server sent last, quoted in the message ("Port's device
// already in use").
constexpr size_t kQuoteMax = 80;

using std::chrono::steady_clock;

// Errors and hang-ups count as ready: the next call on the socket reports
// them, so what the wait saw of them is not needed.
bool waitFor(int fd, short events, steady_clock::time_point deadline) {
    int ignored = 0;
    return waitReady(fd, events, deadline, ignored);
}

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

std::string connectFailure(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return "no answer to the connection within " + std::to_string(kConnectTimeout.count()) +
                   " ms";
        default:
            return lowerFirst(vtl::errorText(error));
    }
}

// Closes a socket unless released.
class SocketGuard {
  public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

bool isNetworkPath(const std::string &path) {
    return path.starts_with("rfc2217://") || path.starts_with("tcp://");
}

std::optional<NetAddress> parseNetAddress(const std::string &path, std::string &error) {
    NetAddress a;
    std::string rest;
    if (path.starts_with("rfc2217://")) {
        a.rfc2217 = true;
        rest = path.substr(10);
    } else if (path.starts_with("tcp://")) {
        rest = path.substr(6);
    } else {
        error = "not a network port (rfc2217://HOST:PORT or tcp://HOST:PORT)";
        return std::nullopt;
    }
    size_t colon;
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "malformed address (an IPv6 address is written [ADDRESS]:PORT)";
            return std::nullopt;
        }
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) {
            error = "malformed address (no :PORT)";
            return std::nullopt;
        }
        a.host = rest.substr(0, colon);
        if (a.host.find(':') != std::string::npos) {
            error = "malformed address (an IPv6 address is written [ADDRESS]:PORT)";
            return std::nullopt;
        }
    }
    a.port = rest.substr(colon + 1);
    if (a.host.empty()) {
        error = "malformed address (no host)";
        return std::nullopt;
    }
    const bool digits =
        !a.port.empty() && a.port.size() <= 5 &&
        std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(a.port) == 0 || std::stoul(a.port) > 65535) {
        error = "malformed address (the port must be a number from 1 to 65535)";
        return std::nullopt;
    }
    a.port = std::to_string(std::stoul(a.port));
    return a;
}

NetPort::~NetPort() {
    close();
}

bool NetPort::open(const std::string &path, uint32_t baud, std::string &error) {
    close();
    const auto address = parseNetAddress(path, error);
    if (!address) return false;
    address_ = *address;
    where_ = address_.host.find(':') != std::string::npos
                 ? "[" + address_.host + "]:" + address_.port
                 : address_.host + ":" + address_.port;
    rx_.resize(kReceiveChunk);
    const bool ok = connectTo(address_, error) &&
                    (address_.rfc2217 ? negotiate(baud, error) : waitForClose(error));
    if (!ok) {
        close();
        return false;
    }
    baud_ = baud;
    flush();
    trace(kTraceOperations, "%s: connected (%s), round trip %lld us", path.c_str(),
          address_.rfc2217 ? "RFC 2217" : "raw TCP", static_cast<long long>(roundTrip_.count()));
    return true;
}

bool NetPort::connectTo(const NetAddress &address, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int g = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (g != 0) {
        if (g == EAI_NONAME || g == EAI_NODATA) {
            error = "host not found";
        } else if (g == EAI_SYSTEM) {
            error = "cannot resolve the host: " + lowerFirst(vtl::errorText(errno));
        } else {
            error = std::string("cannot resolve the host: ") + gai_strerror(g);
        }
        return false;
    }
    int failure = EHOSTUNREACH;
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        SocketGuard owner(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int fd = owner.get();
        if (fd < 0) {
            failure = errno;
            continue;
        }
        const auto start = steady_clock::now();
        int e = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            e = errno;
            if (e == EINPROGRESS) {
                if (!waitFor(fd, POLLOUT, start + kConnectTimeout)) {
                    e = ETIMEDOUT;
                } else {
                    socklen_t len = sizeof e;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
                }
            }
        }
        if (e != 0) {
            failure = e;
            continue;
        }
        // Frames are small and the link waits for their answers: no
        // coalescing of small sends.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        roundTrip_ = duration_cast<microseconds>(steady_clock::now() - start);
        fd_ = owner.release();
        freeaddrinfo(found);
        return true;
    }
    freeaddrinfo(found);
    error = connectFailure(failure);
    return false;
}

bool NetPort::negotiate(uint32_t baud, std::string &error) {
    return agreeOnComPort(error) && setLine(baud, error);
}

// The telnet options: binary both ways and the COM-PORT-OPTION.
bool NetPort::agreeOnComPort(std::string &error) {
    tx_.clear();
    codec_.start(tx_);
    if (!sendControl(tx_)) {
        error = errorText(lastError_);
        return false;
    }
    const auto deadline = steady_clock::now() + kNegotiationTimeout;
    while (!codec_.comPortAgreed()) {
        if (codec_.comPortRefused()) {
            error =
                "the server does not take serial port settings (no RFC 2217 COM-PORT-OPTION); "
                "a raw port is tcp://" +
                where_;
            return false;
        }
        const int r = receive(deadline);
        if (r < 0) {
            error = closedText();
            return false;
        }
        if (r == 0) {
            error = "no telnet negotiation from the server within " +
                    std::to_string(kNegotiationTimeout.count()) + " ms";
            return false;
        }
    }
    return true;
}

// 8N1 without flow control at `baud`; the time the server takes to confirm
// the speed is the round trip the link adds to its time-outs. A server that
// does not answer is taken at its word.
bool NetPort::setLine(uint32_t baud, std::string &error) {
    tx_.clear();
    telnet::Codec::encodeRaw8N1(tx_);
    telnet::Codec::encodeBaudRate(baud, tx_);
    codec_.takeBaudAnswer();
    const auto asked = steady_clock::now();
    if (!sendControl(tx_)) {
        error = errorText(lastError_);
        return false;
    }
    const auto deadline = asked + kNegotiationTimeout;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                error = "cannot set " + std::to_string(baud) + " baud: the server keeps " +
                        std::to_string(*answer);
                return false;
            }
            roundTrip_ =
                std::max(roundTrip_, duration_cast<microseconds>(steady_clock::now() - asked));
            return true;
        }
        const int r = receive(deadline);
        if (r < 0) {
            error = closedText();
            return false;
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE; going on",
                  where_.c_str());
            return true;
        }
    }
}

bool NetPort::waitForClose(std::string &error) {
    const auto deadline = steady_clock::now() + std::max<microseconds>(kCloseWatch, roundTrip_ * 4);
    for (;;) {
        const int r = receive(deadline);
        if (r == 0) return true;
        if (r < 0) {
            error = closedText();
            return false;
        }
    }
}

std::string NetPort::closedText() const {
    std::string text = errorText(lastError_);
    std::string said;
    for (size_t i = pendingAt_; i < pending_.size() && said.size() < kQuoteMax; ++i) {
        const char c = static_cast<char>(pending_[i]);
        if (c >= 32 && c < 127) {
            said += c;
        } else if (!said.empty() && said.back() != ' ') {
            said += ' ';
        }
    }
    while (!said.empty() && said.back() == ' ') said.pop_back();
    if (!said.empty()) {
        text += " (it said \"" + said + "\")";
    } else if (lastError_ == EPIPE || lastError_ == ECONNRESET) {
        // What a server does whose port another client has.
        text += " (is another client connected?)";
    }
    return text;
}

void NetPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    codec_ = telnet::Codec{};
    pending_.clear();
    pendingAt_ = 0;
    lastError_ = 0;
    roundTrip_ = microseconds{0};
    purgeAnswered_ = true;
}

int NetPort::receive(steady_clock::time_point deadline) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    if (lastError_ != 0) return -1;
    for (;;) {
        const ssize_t r = ::recv(fd_, rx_.data(), rx_.size(), 0);
        if (r > 0) {
            quickAck();
            if (pendingAt_ == pending_.size()) {
                pending_.clear();
                pendingAt_ = 0;
            }
            if (address_.rfc2217) {
                codec_.decode(rx_.data(), static_cast<size_t>(r), pending_, control_);
                if (!control_.empty()) sendControl(control_);
            } else {
                pending_.insert(pending_.end(), rx_.begin(), rx_.begin() + r);
            }
            return static_cast<int>(r);
        }
        if (r == 0) {
            lastError_ = EPIPE;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            return -1;
        }
        if (!waitFor(fd_, POLLIN, deadline)) return 0;
    }
}

IoStatus NetPort::sendAll(const uint8_t *bytes, size_t n, steady_clock::time_point deadline,
                          size_t &sent) {
    sent = 0;
    if (fd_ < 0) {
        lastError_ = EBADF;
        return IoStatus::kError;
    }
    if (lastError_ != 0) return IoStatus::kError;
    while (sent < n) {
        const ssize_t w = ::send(fd_, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            return IoStatus::kError;
        }
        if (!waitFor(fd_, POLLOUT, deadline)) return IoStatus::kTimeout;
    }
    return IoStatus::kOk;
}

bool NetPort::sendControl(std::vector<uint8_t> &bytes) {
    size_t sent = 0;
    const IoStatus s =
        sendAll(bytes.data(), bytes.size(), steady_clock::now() + kControlSendTimeout, sent);
    bytes.clear();
    // Half a command would garble the stream from here on: the connection
    // is no use any more.
    if (s == IoStatus::kTimeout) lastError_ = ETIMEDOUT;
    return s == IoStatus::kOk;
}

IoResult NetPort::readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    IoResult result;
    for (;;) {
        const size_t take = std::min(n - result.count, pending_.size() - pendingAt_);
        if (take > 0) std::memcpy(data + result.count, pending_.data() + pendingAt_, take);
        pendingAt_ += take;
        result.count += take;
        if (result.count == n) return result;
        const int r = receive(deadline);
        if (r < 0) return {IoStatus::kError, result.count, lastError_};
        if (r == 0) {
            result.status = IoStatus::kTimeout;
            return result;
        }
    }
}

IoResult NetPort::write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    const uint8_t *bytes = data;
    size_t size = n;
    if (address_.rfc2217) {
        tx_.clear();
        codec_.encodeData(data, n, tx_);
        bytes = tx_.data();
        size = tx_.size();
    }
    size_t sent = 0;
    const IoStatus s = sendAll(bytes, size, steady_clock::now() + timeout, sent);
    const size_t count = address_.rfc2217 ? codec_.dataBytesIn(data, n, sent) : sent;
    return {s, count, s == IoStatus::kError ? lastError_ : 0};
}

void NetPort::flush() {
    pending_.clear();
    pendingAt_ = 0;
    if (fd_ < 0 || lastError_ != 0) return;
    if (address_.rfc2217) {
        codec_.takePurgeAnswer();
        tx_.clear();
        telnet::Codec::encodePurgeBoth(tx_);
        sendControl(tx_);
        // A server may carry the purge out after data that follows it (ser2net
        // does), wiping the answer to the next request: wait for its answer,
        // unless it has shown that it gives none.
        if (purgeAnswered_) {
            const auto deadline = steady_clock::now() + kSettingTimeout + roundTrip_;
            bool answered = false;
            while (!(answered = codec_.takePurgeAnswer()) && receive(deadline) > 0) {
            }
            if (!answered && lastError_ == 0) {
                purgeAnswered_ = false;
                trace(kTraceErrors,
                      "rfc2217://%s: no answer to PURGE-DATA; not waiting for it again",
                      where_.c_str());
            }
        }
    }
    // What has arrived is dropped; what is still on its way is not this
    // port's to know, and the link's synchronisation skips it.
    while (receive(steady_clock::now()) > 0) {
    }
    pending_.clear();
    pendingAt_ = 0;
    measureRoundTrip();
}

// A server that holds back small sends until the last is acknowledged
// (Nagle's rule, ser2net does) would otherwise wait for our delayed
// acknowledgement: up to 40 ms on every answer, more than a SYNC waits. The
// kernel drops quick acknowledgement again on its own, so it is renewed
// after every read.
void NetPort::quickAck() {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void NetPort::measureRoundTrip() {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        roundTrip_ = std::max(roundTrip_, microseconds(info.tcpi_rtt));
    }
}

bool NetPort::setSpeed(uint32_t baud, std::string &error) {
    if (fd_ < 0) {
        error = "port is closed";
        return false;
    }
    if (baud == baud_) return true;
    if (!address_.rfc2217) {
        error = "cannot set " + std::to_string(baud) +
                " baud: a raw TCP port keeps the server's speed (an rfc2217:// port can change it)";
        return false;
    }
    codec_.takeBaudAnswer();
    tx_.clear();
    telnet::Codec::encodeBaudRate(baud, tx_);
    if (!sendControl(tx_)) {
        error = errorText(lastError_);
        return false;
    }
    const auto deadline = steady_clock::now() + kSettingTimeout + roundTrip_;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                error = "cannot set " + std::to_string(baud) + " baud: the server keeps " +
                        std::to_string(*answer);
                return false;
            }
            break;
        }
        const int r = receive(deadline);
        if (r < 0) {
            error = errorText(lastError_);
            return false;
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE %u; going on",
                  where_.c_str(), baud);
            break;
        }
    }
    baud_ = baud;
    return true;
}

std::string NetPort::errorText(int error) const {
    switch (error) {
        case EPIPE:
            return "the server closed the connection";
        case ECONNRESET:
            return "the server reset the connection";
        case ETIMEDOUT:
            return "the connection timed out";
        default:
            return lowerFirst(vtl::errorText(error));
    }
}

}  // namespace vtl::link
