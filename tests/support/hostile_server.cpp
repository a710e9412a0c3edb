/*
 * Runs two loopback TCP servers, each on its own thread: one floods whoever connects with a fixed
 * pattern, the other relays bytes to a target after a delay. Each constructor binds the listener
 * first, so the port is known before the thread starts, and returns once the thread has set
 * ready_. The threads serve one connection at a time over non-blocking sockets and check stopping_
 * between short waits. The destructors set that flag and join the thread before closing the
 * listener it uses.
 */
#include "hostile_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// Telnet command bytes. IAC introduces a command; WILL and DO are followed by one option byte, NOP
// by nothing, and SB opens a subnegotiation.
constexpr uint8_t kIac = 255, kSb = 250, kNop = 241, kWill = 251, kDo = 253;
constexpr uint8_t kComPort = 44;
constexpr uint8_t kUnknownOption = 77;

// Binding with port 0, left by the zeroed address, lets the kernel choose a free port; getsockname
// then reads back which one it was.
int listenOnLoopback(uint16_t &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to 20 ms for a connection on `listener`; -1 when none came.
int acceptOne(int listener) {
    pollfd p{listener, POLLIN, 0};
    // The short limit lets the serving loops look at stopping_ again when nobody connects.
    if (poll(&p, 1, 20) <= 0) return -1;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set
    // here; the loops rely on recv and send returning at once.
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Sends what the socket takes now; false once the peer is gone.
bool sendSome(int fd, const std::vector<uint8_t> &bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A full send buffer (EAGAIN) still counts as alive. The poll below then waits up to 5 ms for
    // space, so a slow reader does not make the caller spin.
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 5);
    return true;
}

// Joins copies of the unit into one buffer, so a single send carries many commands: 2000 times the
// two bytes IAC NOP makes 4000 bytes.
std::vector<uint8_t> repeated(std::initializer_list<uint8_t> unit, size_t times) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit);
    return out;
}

// Tests fork bounded runs while a server runs: a fork must not find its
// thread starting or allocating (the child would inherit a lock held for
// good, under the sanitizers' allocators too), so a constructor returns
// once the thread has made its buffers and waits in its accept loop.
void waitUntilReady(const std::atomic<bool> &ready) {
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

HostileServer::HostileServer(Mode mode) : mode_(mode) {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
    waitUntilReady(ready_);
}

HostileServer::~HostileServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string HostileServer::url(const std::string &scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void HostileServer::serve() {
    std::vector<uint8_t> flood;
    std::vector<uint8_t> opening;
    switch (mode_) {
        case Mode::kWillFlood:
            flood = repeated({kIac, kWill, kUnknownOption}, 1000);
            break;
        case Mode::kNopFlood:
        case Mode::kAgreeThenNopFlood:
            flood = repeated({kIac, kNop}, 2000);
            break;
        case Mode::kOpenSubnegotiation:
            // The flood that follows is all 'x', which is never IAC, so no byte of it can close
            // the subnegotiation opened here.
            opening = {kIac, kSb, kComPort};
            flood = std::vector<uint8_t>(4096, 'x');
            break;
        case Mode::kDataFlood:
        case Mode::kAgreeThenDataFlood:
            // 0x5A is not IAC, so a telnet client takes each byte as data.
            flood = std::vector<uint8_t>(4096, 0x5A);
            break;
    }
    if (mode_ == Mode::kAgreeThenNopFlood || mode_ == Mode::kAgreeThenDataFlood) {
        // Five three-byte commands, sent once per connection ahead of the flood: WILL and DO for
        // options 0 and 3, then DO for the serial port option.
        opening = {kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac, kDo, kComPort};
    }
    std::vector<uint8_t> sink(65536);
    ready_ = true;
    while (!stopping_) {
        const int fd = acceptOne(listener_);
        if (fd < 0) continue;
        bool alive = opening.empty() || sendSome(fd, opening);
        while (alive && !stopping_) {
            // Discards what the client sent, so its writes do not stall on a full buffer. The loop
            // ends both when nothing is waiting and when the peer has closed; a lost peer is
            // noticed by sendSome.
            while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
            }
            alive = sendSome(fd, flood);
        }
        ::close(fd);
    }
}

DelayProxy::DelayProxy(const std::string &targetHost, uint16_t targetPort,
                       std::chrono::microseconds oneWay, size_t maxQueued)
    : targetHost_(targetHost), targetPort_(targetPort), oneWay_(oneWay), maxQueued_(maxQueued) {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
    waitUntilReady(ready_);
}

DelayProxy::~DelayProxy() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

namespace {

// One direction: chunks with the time they may leave.
struct Lane {
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };
    // In order of arrival. Every chunk of a lane gets the same delay, so the front one is due
    // first and is the only one to check.
    std::deque<Chunk> chunks;
    // Bytes read but not yet sent, over all chunks.
    size_t queued = 0;

    bool room(size_t max) const { return queued < max; }
    // Reads what `from` has; false when it closed.
    bool read(int from, std::chrono::microseconds delay, size_t max) {
        // Reading no more than the room left keeps queued within max: with 1048576 allowed and
        // 1000000 queued, at most 48576 bytes are read. Call this only when room() holds, since an
        // empty buffer would make recv return 0, which counts as closed.
        std::vector<uint8_t> buffer(std::min<size_t>(65536, max - queued));
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        buffer.resize(static_cast<size_t>(n));
        queued += buffer.size();
        chunks.push_back({std::chrono::steady_clock::now() + delay, std::move(buffer)});
        return true;
    }
    // Sends what is due; false when `to` failed.
    bool write(int to) {
        while (!chunks.empty() && chunks.front().due <= std::chrono::steady_clock::now()) {
            Chunk &c = chunks.front();
            const ssize_t w =
                ::send(to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
            if (w < 0) return errno == EAGAIN || errno == EINTR;
            c.sent += static_cast<size_t>(w);
            queued -= static_cast<size_t>(w);
            // The socket took only part, so the chunk stays in front. If 400 of 1000 bytes went
            // out, the next call goes on at byte 400.
            if (c.sent < c.bytes.size()) return true;
            chunks.pop_front();
        }
        return true;
    }
    // The poll timeout, 0 to 20 ms. The cast drops fractions, so 1 is added: 2.7 ms left becomes
    // 3, and poll does not wake just before the chunk is due. The upper bound keeps stopping_
    // checked.
    int msUntilDue() const {
        if (chunks.empty()) return 20;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            chunks.front().due - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 20));
    }
};

// Tries each resolved address until one connects; -1 when none does. The socket turns non-blocking
// only afterwards, so connect gives its final result directly.
int connectTo(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

}  // namespace

void DelayProxy::serve() {
    ready_ = true;
    while (!stopping_) {
        const int client = acceptOne(listener_);
        if (client < 0) continue;
        const int one = 1;
        // Without TCP_NODELAY small writes could be held back to be merged, adding delay beyond
        // oneWay.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int target = connectTo(targetHost_, targetPort_);
        Lane up, down;  // client to target, target to client
        // With no connection to the target the loop is skipped and the client is closed at once.
        bool alive = target >= 0;
        while (alive && !stopping_) {
            // A full lane asks for no events, which leaves further data in the kernel's buffers
            // and slows the sender. Poll reports POLLHUP and POLLERR even then, hence the second
            // room() test before each read.
            pollfd p[2] = {{client, static_cast<short>(up.room(maxQueued_) ? POLLIN : 0), 0},
                           {target, static_cast<short>(down.room(maxQueued_) ? POLLIN : 0), 0}};
            poll(p, 2, std::min(up.msUntilDue(), down.msUntilDue()));
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && up.room(maxQueued_)) {
                alive = up.read(client, oneWay_, maxQueued_);
            }
            if (alive && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && down.room(maxQueued_)) {
                alive = down.read(target, oneWay_, maxQueued_);
            }
            // Once a side closes or fails, the connection ends and chunks still queued in either
            // lane are dropped.
            alive = alive && up.write(target) && down.write(client);
        }
        if (target >= 0) ::close(target);
        ::close(client);
    }
}

}  // namespace testsupport
