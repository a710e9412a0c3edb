// Servers on a loopback TCP port that misuse the connection, for tests of
// how a network serial port survives them. Each serves one connection at a
// time on a thread of its own and sends as fast as the socket takes it:
//
//   kWillFlood           telnet WILL for an option nobody asked for, forever
//   kNopFlood            telnet NOP, forever
//   kOpenSubnegotiation  a subnegotiation that never ends (no IAC SE)
//   kDataFlood           raw bytes, forever
//   kAgreeThenNopFlood   agrees on the serial port option, then NOP forever
//   kAgreeThenDataFlood  agrees on the serial port option, then data forever
//
// Ownership: the object owns its sockets and thread; the destructor stops
// the thread. Thread-safety: construct and destroy on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class HostileServer {
  public:
    enum class Mode {
        kWillFlood,
        kNopFlood,
        kOpenSubnegotiation,
        kDataFlood,
        kAgreeThenNopFlood,
        kAgreeThenDataFlood
    };
    explicit HostileServer(Mode mode);
    ~HostileServer();
    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

    // "SCHEME://127.0.0.1:PORT"
    std::string url(const std::string &scheme) const;

  private:
    void serve();

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};  // the thread is in its accept loop
    std::thread thread_;
};

// A TCP proxy on a loopback port that delays each direction by `oneWay`,
// for round trips of a network without one. What it holds per direction is
// bounded (`maxQueued` bytes; it stops reading while full), so a flood
// through it is held back, not stored. One connection at a time.
//
// Ownership and thread-safety as HostileServer.
class DelayProxy {
  public:
    DelayProxy(const std::string &targetHost, uint16_t targetPort, std::chrono::microseconds oneWay,
               size_t maxQueued = 1u << 20);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    uint16_t port() const { return port_; }

  private:
    void serve();

    std::string targetHost_;
    uint16_t targetPort_;
    std::chrono::microseconds oneWay_;
    size_t maxQueued_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};  // the thread is in its accept loop
    std::thread thread_;
};

}  // namespace testsupport
