#include "port/net_port.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/error_text.h"
#include "common/trace.h"
#include "port/resolver.h"
#include "port/socket_io.h"
#include "port/tls_stream.h"

namespace vtl::link {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Every wait of a network port, host side.
//   kResolveTimeout      looking the host's name up: a name server that does
//                        not answer fails after this (getaddrinfo alone
//                        would wait as long as the resolver retries).
//   kConnectTimeout      per address tried: a host that does not answer the
//                        connection (dropped packets) fails after this.
//   kHandshakeTimeout    a TLS port: for the whole TLS handshake, a few
//                        round trips and the server's signature.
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
constexpr milliseconds kResolveTimeout{5000};
constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kHandshakeTimeout{3000};
constexpr milliseconds kNegotiationTimeout{2000};
constexpr milliseconds kSettingTimeout{1000};
constexpr milliseconds kControlSendTimeout{500};
constexpr milliseconds kCloseWatch{50};
constexpr size_t kReceiveChunk = 16384;
// Data received and not yet read is held up to this much: a few windows of
// the largest answers. A server that sends more than that before the link
// asks for it (a flood) fails the port with EOVERFLOW instead of filling the
// memory.
constexpr size_t kMaxPending = 256 * 1024;
// A flush drains what is still arriving for at most this long; more than
// kMaxPending of it is a flood as well.
constexpr milliseconds kDrainTimeout{200};
// What a closing server sent last, quoted in the message ("Port's device
// already in use").
constexpr size_t kQuoteMax = 80;

using std::chrono::steady_clock;

// Errors and hang-ups count as ready: the next call on the socket reports
// them, so what the wait saw of them is not needed.
bool waitFor(int fd, bool forWriting, steady_clock::time_point deadline) {
    return sockets::wait(fd, forWriting, deadline);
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
    ~SocketGuard() { sockets::close(fd_); }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

bool isNetworkPath(const std::string &path) {
    return path.starts_with("rfc2217://") || path.starts_with("tcp://") ||
           path.starts_with("rfc2217+tls://") || path.starts_with("tcp+tls://");
}

Status parseNetAddress(const std::string &path, NetAddress &address) {
    NetAddress a;
    std::string rest;
    const size_t scheme = path.find("://");
    const std::string name = scheme == std::string::npos ? "" : path.substr(0, scheme);
    if (name == "rfc2217" || name == "rfc2217+tls") {
        a.rfc2217 = true;
    } else if (name != "tcp" && name != "tcp+tls") {
        return Status::failure(
            "not a network port (rfc2217://HOST:PORT, tcp://HOST:PORT, or the same with +tls)");
    }
    a.tls = name.ends_with("+tls");
    rest = path.substr(scheme + 3);
    if (const size_t query = rest.find('?'); query != std::string::npos) {
        if (!a.tls)
            return Status::failure(
                "settings after '?' are TLS settings: only a +tls URL takes "
                "them");
        a.tlsQuery = rest.substr(query + 1);
        rest.resize(query);
        TlsSettings check;
        if (Status s = applyTlsQuery(a.tlsQuery, check); !s.ok()) return s;
    }
    size_t colon;
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return Status::failure("malformed address (an IPv6 address is written [ADDRESS]:PORT)");
        }
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return Status::failure("malformed address (no :PORT)");
        }
        a.host = rest.substr(0, colon);
        if (a.host.find(':') != std::string::npos) {
            return Status::failure("malformed address (an IPv6 address is written [ADDRESS]:PORT)");
        }
    }
    a.port = rest.substr(colon + 1);
    if (a.host.empty()) {
        return Status::failure("malformed address (no host)");
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const bool digits = !a.port.empty() && std::all_of(a.port.begin(), a.port.end(), isDigit);
    // A service name as /etc/services writes them: letters, digits, '-' and
    // '_', not all digits.
    const bool service =
        !digits && !a.port.empty() && a.port.size() <= 32 &&
        std::all_of(a.port.begin(), a.port.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    if (service) {
        address = a;
        return {};
    }
    if (!digits || a.port.size() > 5 || std::stoul(a.port) == 0 || std::stoul(a.port) > 65535) {
        return Status::failure(
            "malformed address (the port must be a number from 1 to 65535 or a service name)");
    }
    a.port = std::to_string(std::stoul(a.port));
    address = a;
    return {};
}

NetPort::NetPort(int portNumber) : portNumber_(portNumber) {}

NetPort::~NetPort() {
    close();
}

std::string NetPort::scheme() const {
    return std::string(address_.rfc2217 ? "rfc2217" : "tcp") + (address_.tls ? "+tls" : "");
}

Status NetPort::open(const std::string &path, uint32_t baud) {
    close();
    NetAddress address;
    if (Status s = parseNetAddress(path, address); !s.ok()) return s;
    address_ = address;
    where_ = address_.host.find(':') != std::string::npos
                 ? "[" + address_.host + "]:" + address_.port
                 : address_.host + ":" + address_.port;
    rx_.resize(kReceiveChunk);
    Status status = connectTo(address_);
    if (status.ok() && address_.tls) status = startTls();
    if (status.ok()) status = address_.rfc2217 ? negotiate(baud) : waitForClose();
    if (!status.ok()) {
        close();
        return status;
    }
    baud_ = baud;
    flush();
    trace(kTraceOperations, "%s: connected (%s%s), round trip %lld us", path.c_str(),
          address_.rfc2217 ? "RFC 2217" : "raw TCP", address_.tls ? " in TLS" : "",
          static_cast<long long>(roundTrip_.count()));
    return {};
}

Status NetPort::connectTo(const NetAddress &address) {
    std::string error;
    const auto found = resolve(address.host, address.port, kResolveTimeout, error);
    if (!found) return Status::failure(error);
    int failure = EHOSTUNREACH;
    for (const SocketAddress &ai : *found) {
        int fd = sockets::kNoSocket;
        if (const int e = sockets::openStream(ai.family, fd); e != 0) {
            failure = e;
            continue;
        }
        SocketGuard owner(fd);
        const auto start = steady_clock::now();
        int e = sockets::startConnect(fd, ai.get(), ai.length);
        if (e == EINPROGRESS) {
            e = waitFor(fd, true, start + kConnectTimeout) ? sockets::connectResult(fd) : ETIMEDOUT;
        }
        if (e != 0) {
            failure = e;
            continue;
        }
        // Frames are small and the link waits for their answers: no
        // coalescing of small sends.
        sockets::setNoDelay(fd);
        sockets::quickAck(fd);
        roundTrip_ = duration_cast<microseconds>(steady_clock::now() - start);
        fd_ = owner.release();
        return {};
    }
    return Status::failure(connectFailure(failure));
}

Status NetPort::startTls() {
    tls_ = std::make_unique<TlsStream>();
    TlsSettings settings = tlsSettings_ ? *tlsSettings_ : tlsSettingsFromEnvironment(portNumber_);
    // The URL's own settings win; parseNetAddress() has checked them.
    if (Status s = applyTlsQuery(address_.tlsQuery, settings); !s.ok()) return s;
    const auto start = steady_clock::now();
    if (Status s = tls_->connect(fd_, address_.host, settings, start + kHandshakeTimeout);
        !s.ok()) {
        tls_.reset();
        return s;
    }
    trace(kTraceOperations, "%s://%s: TLS handshake in %lld us", scheme().c_str(), where_.c_str(),
          static_cast<long long>(duration_cast<microseconds>(steady_clock::now() - start).count()));
    return {};
}

Status NetPort::negotiate(uint32_t baud) {
    if (Status s = agreeOnComPort(); !s.ok()) return s;
    return setLine(baud);
}

// The telnet options: binary both ways and the COM-PORT-OPTION.
Status NetPort::agreeOnComPort() {
    tx_.clear();
    codec_.start(tx_);
    if (!sendControl(tx_)) {
        // A TLS server that refused the client certificate may have closed
        // before the first byte of the negotiation, and a busy server after
        // its text: closedText() says so, and quotes what it said.
        return Status::failure(closedText());
    }
    const auto deadline = steady_clock::now() + kNegotiationTimeout;
    size_t received = 0;
    while (!codec_.comPortAgreed()) {
        if (codec_.comPortRefused()) {
            return Status::failure(
                "the server does not take serial port settings (no RFC 2217 COM-PORT-OPTION); "
                "a raw port is tcp" +
                std::string(address_.tls ? "+tls" : "") + "://" + where_);
        }
        // Traffic does not extend the wait: a server that keeps negotiating
        // without ever agreeing is as good as a silent one.
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(closedText());
        }
        if (r == 0) {
            return Status::failure(
                received == 0 ? "no telnet negotiation from the server within " +
                                    std::to_string(kNegotiationTimeout.count()) + " ms"
                              : "the server's telnet negotiation did not agree on the serial "
                                "port option within " +
                                    std::to_string(kNegotiationTimeout.count()) + " ms (" +
                                    std::to_string(received) + " bytes received)");
        }
        received += static_cast<size_t>(r);
    }
    return {};
}

// 8N1 without flow control at `baud`; the time the server takes to confirm
// the speed is the round trip the link adds to its time-outs. A server that
// does not answer is taken at its word.
Status NetPort::setLine(uint32_t baud) {
    tx_.clear();
    telnet::Codec::encodeRaw8N1(tx_);
    telnet::Codec::encodeBaudRate(baud, tx_);
    codec_.takeBaudAnswer();
    const auto asked = steady_clock::now();
    // A busy server (ser2net: "Port's device already in use") makes its
    // offers, agrees on the COM-PORT-OPTION, says so and closes: the speed
    // setting then meets a closed socket and its text is in what was read.
    if (!sendControl(tx_)) {
        return Status::failure(closedText());
    }
    const auto deadline = asked + kNegotiationTimeout;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                return Status::failure("cannot set " + std::to_string(baud) +
                                       " baud: the server keeps " + std::to_string(*answer));
            }
            roundTrip_ =
                std::max(roundTrip_, duration_cast<microseconds>(steady_clock::now() - asked));
            return {};
        }
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(closedText());
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE; going on",
                  where_.c_str());
            return {};
        }
    }
}

Status NetPort::waitForClose() {
    const auto deadline = steady_clock::now() + std::max<microseconds>(kCloseWatch, roundTrip_ * 4);
    for (;;) {
        const int r = receiveBefore(deadline);
        if (r == 0) return {};
        if (r < 0) {
            return Status::failure(closedText());
        }
    }
}

std::string NetPort::closedText() const {
    // A TLS server that asked for a client certificate and closes (or sends
    // an alert) at once did not accept the one it got, or got none.
    if (tls_ && (lastError_ == EPIPE || lastError_ == ECONNRESET || lastError_ == EPROTO)) {
        if (std::string reason = tls_->closedReason(); !reason.empty()) return reason;
    }
    std::string text = errorText(lastError_);
    std::string said;
    for (size_t i = pendingAt_; i < pending_.size() && said.size() < kQuoteMax; ++i) {
        // A telnet server reached as a raw port: its commands (IAC, a verb
        // and for WILL/WONT/DO/DONT an option) are not what it said.
        if (pending_[i] == 0xFF && i + 1 < pending_.size() && pending_[i + 1] != 0xFF) {
            i += (pending_[i + 1] >= 251 && pending_[i + 1] <= 254) ? 2 : 1;
            continue;
        }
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
    if (tls_) {
        tls_->shutdown();
        tls_.reset();
    }
    if (fd_ >= 0) {
        sockets::close(fd_);
        fd_ = -1;
    }
    codec_ = telnet::Codec{};
    pending_.clear();
    pendingAt_ = 0;
    lastError_ = 0;
    overflowed_ = 0;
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
        long r;
        int error = 0;
        if (tls_) {
            // The TLS layer waits itself: it may hold bytes already read.
            r = tls_->read(rx_.data(), rx_.size(), deadline, error);
            if (r == 0) return 0;
            if (r < 0) {
                lastError_ = error;
                return -1;
            }
        } else {
            r = sockets::receive(fd_, rx_.data(), rx_.size(), error);
        }
        if (r > 0) {
            quickAck();
            if (pendingAt_ == pending_.size()) {
                pending_.clear();
                pendingAt_ = 0;
            } else if (pendingAt_ > 0 && pending_.size() + rx_.size() > kMaxPending) {
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_));
                pendingAt_ = 0;
            }
            if (address_.rfc2217) {
                codec_.decode(rx_.data(), static_cast<size_t>(r), pending_, control_);
                if (!control_.empty()) sendControl(control_);
            } else {
                pending_.insert(pending_.end(), rx_.begin(), rx_.begin() + r);
            }
            if (pending_.size() - pendingAt_ > kMaxPending) {
                overflowed_ = pending_.size() - pendingAt_;
                lastError_ = EOVERFLOW;
                return -1;
            }
            return static_cast<int>(r);
        }
        if (r == 0) {
            lastError_ = EPIPE;
            return -1;
        }
        if (error == EINTR) continue;
        if (!sockets::wouldBlock(error)) {
            lastError_ = error;
            return -1;
        }
        if (!waitFor(fd_, false, deadline)) return 0;
    }
}

int NetPort::receiveBefore(steady_clock::time_point deadline) {
    if (steady_clock::now() >= deadline) return 0;
    return receive(deadline);
}

IoStatus NetPort::sendAll(const uint8_t *bytes, size_t n, steady_clock::time_point deadline,
                          size_t &sent) {
    sent = 0;
    if (fd_ < 0) {
        lastError_ = EBADF;
        return IoStatus::kError;
    }
    if (lastError_ != 0) return IoStatus::kError;
    if (tls_) {
        int error = 0;
        const IoStatus s = tls_->write(bytes, n, deadline, sent, error);
        if (s == IoStatus::kError) lastError_ = error;
        return s;
    }
    while (sent < n) {
        int error = 0;
        const long w = sockets::send(fd_, bytes + sent, n - sent, error);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && error == EINTR) continue;
        if (w < 0 && !sockets::wouldBlock(error)) {
            lastError_ = error;
            return IoStatus::kError;
        }
        if (!waitFor(fd_, true, deadline)) return IoStatus::kTimeout;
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
    return readSome(data, n, n, timeout);
}

IoResult NetPort::readSome(uint8_t *data, size_t least, size_t most,
                           std::chrono::microseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    IoResult result;
    for (bool first = true;; first = false) {
        const size_t take = std::min(most - result.count, pending_.size() - pendingAt_);
        if (take > 0) std::memcpy(data + result.count, pending_.data() + pendingAt_, take);
        pendingAt_ += take;
        result.count += take;
        // Whatever was pending answers a read that waits for nothing, but
        // with nothing pending the socket is asked once.
        if (result.count == most || (result.count >= least && (result.count > 0 || !first))) {
            return result;
        }
        // Telnet commands carry no data: a stream of them ends the read at
        // its time like silence does.
        const int r = first ? receive(deadline) : receiveBefore(deadline);
        if (r < 0) return {IoStatus::kError, result.count, lastError_};
        if (r == 0) {
            if (result.count < least) result.status = IoStatus::kTimeout;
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
            while (!(answered = codec_.takePurgeAnswer()) && receiveBefore(deadline) > 0) {
                pending_.clear();
                pendingAt_ = 0;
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
    // port's to know, and the link's synchronisation skips it. A server that
    // keeps sending is not drained forever: after kDrainTimeout the link goes
    // on, and more than kMaxPending drained is a flood.
    const auto drainUntil = steady_clock::now() + kDrainTimeout;
    size_t drained = 0;
    while (steady_clock::now() < drainUntil && receive(steady_clock::now()) > 0) {
        drained += pending_.size() - pendingAt_;
        pending_.clear();
        pendingAt_ = 0;
        if (drained > kMaxPending) {
            overflowed_ = drained;
            lastError_ = EOVERFLOW;
            break;
        }
    }
    pending_.clear();
    pendingAt_ = 0;
    measureRoundTrip();
}

// Renewed after every read: the system drops quick acknowledgement again on
// its own (socket_io.h).
void NetPort::quickAck() {
    sockets::quickAck(fd_);
}

void NetPort::measureRoundTrip() {
    if (const auto measured = sockets::measuredRoundTrip(fd_)) {
        roundTrip_ = std::max(roundTrip_, *measured);
    }
}

Status NetPort::setSpeed(uint32_t baud) {
    if (Status s = requestSpeed(baud); !s.ok()) return s;
    return confirmSpeed();
}

Status NetPort::requestSpeed(uint32_t baud) {
    if (fd_ < 0) {
        return Status::failure("port is closed");
    }
    if (baud == baud_ && requested_ == 0) return {};
    if (!address_.rfc2217) {
        return Status::failure(
            "cannot set " + std::to_string(baud) +
            " baud: a raw TCP port keeps the server's speed (an rfc2217:// port can change it)");
    }
    codec_.takeBaudAnswer();
    tx_.clear();
    telnet::Codec::encodeBaudRate(baud, tx_);
    if (!sendControl(tx_)) {
        return Status::failure(errorText(lastError_));
    }
    // The server changes its line before it passes on what follows.
    requested_ = baud;
    baud_ = baud;
    return {};
}

Status NetPort::confirmSpeed() {
    if (requested_ == 0) return {};
    const uint32_t baud = requested_;
    requested_ = 0;
    const auto deadline = steady_clock::now() + kSettingTimeout + roundTrip_;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                baud_ = *answer;
                return Status::failure("cannot set " + std::to_string(baud) +
                                       " baud: the server keeps " + std::to_string(*answer));
            }
            break;
        }
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(errorText(lastError_));
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE %u; going on",
                  where_.c_str(), baud);
            break;
        }
    }
    return {};
}

std::string NetPort::errorText(int error) const {
    switch (error) {
        case EPIPE:
            return "the server closed the connection";
        case ECONNRESET:
            return "the server reset the connection";
        case ETIMEDOUT:
            return "the connection timed out";
        case EOVERFLOW:
            return "the server sent more than the link asked for (" + std::to_string(overflowed_) +
                   " bytes unread)";
        case EPROTO:
            if (tls_ && !tls_->failureText().empty()) return tls_->failureText();
            return "protocol error";
        default:
            return lowerFirst(vtl::errorText(error));
    }
}

}  // namespace vtl::link
