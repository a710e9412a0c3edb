// A serial port on another machine, reached over TCP through a serial port
// server such as ser2net:
//
//   rfc2217://HOST:PORT  telnet with COM-PORT-OPTION (RFC 2217): the port
//                        sets the server's line to 8N1 at the rate asked,
//                        changes its speed, and purges the server's queues
//                        on a flush;
//   tcp://HOST:PORT      raw TCP: the bytes are the line's, the speed is
//                        whatever the server is configured for, and a
//                        change to another rate is refused;
//   rfc2217+tls://, tcp+tls://
//                        the same inside TLS (tls_stream.h): the server's
//                        certificate verified, a client certificate shown
//                        when one is configured (tls_settings.h: VTL_TLS_*,
//                        per port number VTL_TLS_*_<N>, per URL its query
//                        ?ca=FILE&cert=FILE&key=FILE&pin=HEX&name=NAME).
//
// HOST is a name (the system resolver, IPv4 or IPv6, with a time-out of its
// own), an IPv4 address or an IPv6 address in brackets ([::1]); PORT is a
// number or a service name (/etc/services). Every wait is bounded (table in
// net_waits.h): a refused, reset, closed or silent connection ends the call
// with an error naming what happened, never a hang. The round trip measured
// when connecting is reported as extra latency, which the link adds to its
// time-outs.
//
// Ownership: the port owns its socket (and TLS session) from open() to
// close() or destruction. Thread-safety: one user at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/serial_port.h"
#include "port/telnet_codec.h"
#include "port/tls_settings.h"

namespace vtl::link {

struct NetAddress {
    bool rfc2217 = false;  // else raw TCP
    bool tls = false;      // inside TLS
    std::string host;      // without brackets
    std::string port;      // decimal, 1..65535, or a service name
    std::string tlsQuery;  // a TLS URL's own settings, after '?' (tls_settings.h)
};

class TlsStream;

// Whether `path` names a network port (starts with rfc2217://, tcp://,
// rfc2217+tls:// or tcp+tls://).
bool isNetworkPath(const std::string &path);
// Parses a network port's URL into `address`; a failure says what is wrong.
Status parseNetAddress(const std::string &path, NetAddress &address);

class NetPort final : public SerialPort {
  public:
    // `portNumber` is the port number the URL came from (VTL_PORT_<N>): its
    // VTL_TLS_*_<N> settings win over the plain ones. Negative: none.
    explicit NetPort(int portNumber = -1);
    ~NetPort() override;
    NetPort(const NetPort &) = delete;
    NetPort &operator=(const NetPort &) = delete;

    Status open(const std::string &path, uint32_t baud) override;
    void close() override;
    IoResult readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    IoResult readSome(uint8_t *data, size_t least, size_t most,
                      std::chrono::microseconds timeout) override;
    IoResult write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) override;
    void flush() override;
    Status setSpeed(uint32_t baud) override;
    Status requestSpeed(uint32_t baud) override;
    Status confirmSpeed() override;
    std::chrono::microseconds extraLatency() const override { return roundTrip_; }
    std::string errorText(int error) const override;

    // TLS settings to use instead of the environment's.
    void useTlsSettings(const TlsSettings &settings) { tlsSettings_ = settings; }

  private:
    Status connectTo(const NetAddress &address);
    Status startTls();
    std::string scheme() const;
    Status negotiate(uint32_t baud);
    Status agreeOnComPort();
    Status setLine(uint32_t baud);
    Status waitForClose();
    // Reads what the socket has (waiting until `deadline` for the first
    // byte); 0 when the time ran out, -1 (errno in lastError_) on failure
    // or a closed connection.
    int receive(std::chrono::steady_clock::time_point deadline);
    // receive(), but 0 at once once `deadline` has passed: every wait of the
    // port ends at its time however much the server sends.
    int receiveBefore(std::chrono::steady_clock::time_point deadline);
    IoStatus sendAll(const uint8_t *bytes, size_t n, std::chrono::steady_clock::time_point deadline,
                     size_t &sent);
    bool sendControl(std::vector<uint8_t> &bytes);
    std::string closedText() const;
    void measureRoundTrip();
    void quickAck();

    int fd_ = -1;
    int portNumber_ = -1;
    std::optional<TlsSettings> tlsSettings_;
    std::unique_ptr<TlsStream> tls_;  // when the URL asks for TLS, from connect to close
    NetAddress address_;
    std::string where_;  // HOST:PORT, for messages
    uint32_t baud_ = 0;
    uint32_t requested_ = 0;  // a SET-BAUDRATE sent whose answer is not yet taken
    telnet::Codec codec_;
    std::vector<uint8_t> pending_;  // data received and not yet read, from pendingAt_
    size_t pendingAt_ = 0;
    std::vector<uint8_t> rx_;
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> control_;
    int lastError_ = 0;
    size_t overflowed_ = 0;  // unread bytes when the port failed with EOVERFLOW
    std::chrono::microseconds roundTrip_{0};
    bool purgeAnswered_ = true;  // until a purge went unanswered
};

}  // namespace vtl::link
