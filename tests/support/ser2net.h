// Debian's ser2net in front of emulated devices, for tests and benchmarks
// of network serial ports.
//
// Ser2net writes a configuration with one connection per line (a telnet
// accepter with RFC 2217 or a raw TCP accepter, on a free loopback port, in
// front of a terminal device, inside TLS when the line says so), runs `ser2net -n -d -c CONFIG` in
// the foreground and waits until every port listens. The object owns the server process and stops
// it (SIGTERM) when it goes; kill() does so at once (SIGKILL), killAfter() from a helper thread
// while the caller runs something else. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace testsupport {

// A loopback TCP port nobody listens on now (the kernel's choice for port
// 0), or -1; for servers a test starts.
int freeLoopbackPort();

class Ser2net {
  public:
    struct Line {
        bool rfc2217 = true;  // else a raw TCP accepter
        std::string device;   // a terminal device or a symbolic link to one
        unsigned baud = 115200;
        // The ssl layer's options ("key=KEY,cert=CERT", ",clientauth" to
        // require a client certificate): a TLS accepter. Empty: none.
        std::string ssl = {};
        // The connection's authentication folder: ser2net verifies a client
        // certificate with common name NAME against the CA certificates in
        // <authdir>/NAME/allowed_certs (hashed by `openssl rehash`).
        std::string authdir = {};
    };

    // The path of the ser2net program, or empty when it is not installed.
    static std::string program();

    // Starts a server with its configuration in `dir`.
    Ser2net(const std::string &dir, const std::vector<Line> &lines);
    ~Ser2net();
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    bool ready() const { return ready_; }
    // VTL_PORT_<N> value for line i: rfc2217://127.0.0.1:PORT or tcp://...,
    // rfc2217+tls:// or tcp+tls:// for a TLS line.
    std::string url(size_t i) const;
    int port(size_t i) const { return ports_.at(i); }
    // The server's process id (-1 when it did not start), for benchmarks
    // that read its CPU time.
    int pid() const { return process_ ? process_->pid() : -1; }
    void kill();
    // Kills the server with SIGKILL after `ms` milliseconds, from a helper
    // thread; returns at once.
    void killAfter(int ms);
    std::string log() const;

  private:
    bool start(const std::string &dir, const std::vector<Line> &lines);

    std::vector<Line> lines_;
    std::vector<int> ports_;
    std::unique_ptr<ChildProcess> process_;
    std::thread killer_;
    bool ready_ = false;
};

}  // namespace testsupport
