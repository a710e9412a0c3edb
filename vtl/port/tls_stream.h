// A TLS client (OpenSSL, TLS 1.2 or later) over a connected non-blocking
// socket, for network serial ports whose URL asks for TLS.
//
// connect() checks the settings (a private key file open to others than its
// owner is refused), performs the handshake until a deadline, verifies the
// server's certificate against the CA (VTL_TLS_CA or the system's trust
// store) and the expected name, and checks the optional pin. There is no way
// to turn verification off. Failures come back as text that says what failed
// and what to do about it.
//
// read() and write() move bytes with a deadline, never blocking past it.
// Memory is bounded: OpenSSL holds at most a record each way, write() hands
// it at most kMaxChunk bytes at a time, and a record that could not leave by
// a write's deadline is kept (one chunk) and goes out first on the next call.
//
// Ownership: the stream owns its OpenSSL objects, not the socket, which must
// stay open until the stream is reset or destroyed. Thread-safety: one user
// at a time; separate streams are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "port/serial_port.h"
#include "port/tls_settings.h"

namespace vtl::link {

class TlsStream {
  public:
    static constexpr size_t kMaxChunk = 16384;  // a TLS record's plain text

    TlsStream();
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // Sets up TLS on the connected socket `fd` to `host` (the URL's host,
    // a name or an address) and shakes hands until `deadline`.
    Status connect(int fd, const std::string &host, const TlsSettings &settings,
                   std::chrono::steady_clock::time_point deadline);

    // Reads what has arrived, up to `n` bytes, waiting until `deadline` for
    // the first: the count, 0 when the time ran out, -1 with `error` set to
    // an errno value on failure (EPIPE: closed, ECONNRESET, EPROTO: a TLS
    // failure, which failureText() describes).
    long read(uint8_t *data, size_t n, std::chrono::steady_clock::time_point deadline, int &error);
    // Writes `n` bytes unless `deadline` passes first; `sent` counts the
    // bytes taken (a record that is built goes out whatever happens).
    IoStatus write(const uint8_t *data, size_t n, std::chrono::steady_clock::time_point deadline,
                   size_t &sent, int &error);
    // Sends the closing alert if the socket takes it at once.
    void shutdown();

    // What the last EPROTO failure was.
    const std::string &failureText() const { return failure_; }
    // When the server closed the connection soon after the handshake: why it
    // probably did (it asked for a client certificate and did not like the
    // one it got, or got none), with what to do; empty when that was not
    // the case.
    std::string closedReason() const;

    struct Session;  // OpenSSL's objects (tls_stream.cpp)

  private:
    bool wait(short events, std::chrono::steady_clock::time_point deadline);
    std::string handshakeFailure(unsigned long error, int sslError) const;
    Status checkPin() const;

    std::unique_ptr<Session> session_;
    int fd_ = -1;
    std::string host_;
    TlsSettings settings_;
    std::vector<uint8_t> stalled_;  // a record's plain text still on its way out
    bool broken_ = false;           // a fatal failure: no closing alert then
    std::string failure_;
};

// Parses a pin list (64 hex digits each, colons allowed, separated by
// commas); false when one is not a SHA-256.
bool parsePins(const std::string &text, std::vector<std::vector<uint8_t>> &pins);

}  // namespace vtl::link
