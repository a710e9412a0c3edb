// Network serial ports against small fake servers on loopback addresses: the
// telnet negotiation and COM-PORT-OPTION settings a server sees, bytes both
// ways, speed changes a server follows or not, and every way a connection
// can fail. Each fake server runs one connection in a thread.
#include "port/net_port.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "link/link_client.h"
#include "virtual_clock.h"

namespace vtl::link {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr uint8_t IAC = 255;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

void sendBytes(int fd, const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t w = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

// A listening socket on a loopback address and the thread that serves its
// one connection with `script`.
class FakeServer {
  public:
    explicit FakeServer(const std::string &host = "127.0.0.1") : host_(host) {
        const bool v6 = host.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (v6) {
            auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
            s->sin6_family = AF_INET6;
            inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
            len = sizeof *s;
        } else {
            auto *s = reinterpret_cast<sockaddr_in *>(&a);
            s->sin_family = AF_INET;
            inet_pton(AF_INET, host.c_str(), &s->sin_addr);
            len = sizeof *s;
        }
        ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
              ::listen(listener_, 1) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    ~FakeServer() {
        finish();
        if (listener_ >= 0) ::close(listener_);
    }

    bool ok() const { return ok_; }
    std::string url(const std::string &scheme) const {
        const bool v6 = host_.find(':') != std::string::npos;
        return scheme + "://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    }

    // Accepts one connection (waiting up to 5 s) and runs `script` on it.
    void serve(std::function<void(int)> script) {
        thread_ = std::thread([this, script] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    // Waits for the script to end.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::string host_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

// The server end of a telnet(rfc2217) accepter, as ser2net plays it: its
// opening offers, answers to SET-BAUDRATE, the client's data echoed back.
struct TelnetServer {
    bool offerComPort = true;           // DO COM-PORT-OPTION, else DONT
    std::optional<uint32_t> keepsRate;  // answers every SET-BAUDRATE with this rate
    bool splitAnswers = false;          // each answer in two parts, 20 ms apart
    // When set: after the first purge (the end of the open), these bytes
    // 300 ms later, then the connection closes.
    std::optional<Bytes> hangUpAfterPurge;

    // What the client sent, for the test to read after finish().
    Bytes data;                  // unescaped
    std::vector<Bytes> comPort;  // COM-PORT-OPTION bodies: command, value
    Bytes verbs;                 // negotiation: verb, option, ...

    void operator()(int fd) {
        sendBytes(fd, {IAC, 251, 3,   IAC, 253,
                       3,   IAC, 251, 1,   IAC,
                       254, 1,   IAC, 253, 0,
                       IAC, 251, 0,   IAC, static_cast<uint8_t>(offerComPort ? 253 : 254),
                       44});
        enum { kData, kIac, kVerb, kSb, kSbIac } state = kData;
        uint8_t verb = 0;
        Bytes sb;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) return;
            Bytes echo;
            for (ssize_t i = 0; i < r; ++i) {
                const uint8_t b = buffer[i];
                switch (state) {
                    case kData:
                        if (b == IAC) {
                            state = kIac;
                        } else {
                            data.push_back(b);
                            echo.push_back(b);
                        }
                        break;
                    case kIac:
                        state = kData;
                        if (b == IAC) {
                            data.push_back(b);
                            echo.insert(echo.end(), {IAC, IAC});
                        } else if (b == SB) {
                            sb.clear();
                            state = kSb;
                        } else if (b >= 251) {
                            verb = b;
                            state = kVerb;
                        }
                        break;
                    case kVerb:
                        verbs.insert(verbs.end(), {verb, b});
                        state = kData;
                        break;
                    case kSb:
                        if (b == IAC) {
                            state = kSbIac;
                        } else {
                            sb.push_back(b);
                        }
                        break;
                    case kSbIac:
                        if (b == IAC) {
                            sb.push_back(b);
                            state = kSb;
                            break;
                        }
                        state = kData;
                        if (sb.size() >= 2 && sb[0] == 44) {
                            comPort.emplace_back(sb.begin() + 1, sb.end());
                            answer(fd, sb);
                            if (sb[1] == 12 && hangUpAfterPurge) {
                                std::this_thread::sleep_for(milliseconds(300));
                                sendBytes(fd, *hangUpAfterPurge);
                                return;
                            }
                        }
                        break;
                }
            }
            sendBytes(fd, echo);
        }
    }

    void answer(int fd, Bytes sb) {
        if (sb[1] == 1 && keepsRate) {
            sb.resize(2);
            for (int shift = 24; shift >= 0; shift -= 8) sb.push_back(*keepsRate >> shift);
        }
        sb[1] += 100;
        Bytes out{IAC, SB};
        for (uint8_t b : sb) {
            out.push_back(b);
            if (b == IAC) out.push_back(IAC);
        }
        out.insert(out.end(), {IAC, SE});
        if (!splitAnswers) {
            sendBytes(fd, out);
            return;
        }
        const size_t half = out.size() / 2;
        sendBytes(fd, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(half)));
        std::this_thread::sleep_for(milliseconds(20));
        sendBytes(fd, Bytes(out.begin() + static_cast<std::ptrdiff_t>(half), out.end()));
    }
};

Bytes everyByteValueTwice() {
    Bytes b(512);
    std::iota(b.begin(), b.end(), 0);  // wraps: 0..255, 0..255
    return b;
}

Bytes comPortCommand(uint8_t command, uint32_t value, int size) {
    Bytes b{command};
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) b.push_back(value >> shift);
    return b;
}

TEST(NetPort, Rfc2217SetsUpTheLineAndPassesEveryByteValueBothWays) {
    TelnetServer telnet;
    FakeServer server;
    ASSERT_TRUE(server.ok());
    telnet.splitAnswers = true;  // the answers arrive cut in the middle
    server.serve(std::ref(telnet));
    NetPort port;
    ASSERT_EQ(port.open(server.url("rfc2217"), 115200).message(), "");
    const Bytes sent = everyByteValueTwice();
    const IoResult w = port.write(sent.data(), sent.size(), milliseconds(1000));
    EXPECT_EQ(w.status, IoStatus::kOk);
    EXPECT_EQ(w.count, sent.size());
    Bytes back(sent.size());
    const IoResult r = port.readExact(back.data(), back.size(), milliseconds(2000));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(back, sent);
    EXPECT_EQ(port.setSpeed(1500000).message(), "");
    port.close();
    server.finish();

    EXPECT_EQ(telnet.data, sent);
    const std::vector<Bytes> expected = {
        comPortCommand(2, 8, 1),        // 8 data bits
        comPortCommand(3, 1, 1),        // no parity
        comPortCommand(4, 1, 1),        // one stop bit
        comPortCommand(5, 1, 1),        // no flow control
        comPortCommand(1, 115200, 4),   // the rate asked
        comPortCommand(12, 3, 1),       // the open ends with both queues purged
        comPortCommand(1, 1500000, 4),  // the speed change
    };
    EXPECT_EQ(telnet.comPort, expected);
    // Binary both ways and COM-PORT-OPTION offered; the server's echo refused.
    for (const Bytes &v : {Bytes{251, 0}, Bytes{253, 0}, Bytes{251, 44}, Bytes{254, 1}}) {
        EXPECT_NE(std::search(telnet.verbs.begin(), telnet.verbs.end(), v.begin(), v.end()),
                  telnet.verbs.end())
            << int(v[0]) << " " << int(v[1]);
    }
}

TEST(NetPort, AServerThatKeepsItsRateRefusesTheSpeed) {
    struct Case {
        uint32_t openAt;
        bool opens;
        const char *error;  // of the open, or else of the speed change to 1500000
    };
    const Case cases[] = {
        {921600, false, "cannot set 921600 baud: the server keeps 115200"},
        {115200, true, "cannot set 1500000 baud: the server keeps 115200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.openAt);
        TelnetServer telnet;
        FakeServer server;
        ASSERT_TRUE(server.ok());
        telnet.keepsRate = 115200;
        server.serve(std::ref(telnet));
        NetPort port;
        const Status opened = port.open(server.url("rfc2217"), c.openAt);
        EXPECT_EQ(opened.ok(), c.opens) << opened.message();
        if (c.opens) {
            EXPECT_EQ(port.setSpeed(1500000).message(), c.error);
            // The link goes on at the old speed.
            EXPECT_EQ(port.setSpeed(115200).message(), "");
        } else {
            EXPECT_EQ(opened.message(), c.error);
        }
        port.close();
    }
}

TEST(NetPort, RawTcpPassesBytesAsTheyAreOverIpv4AndIpv6AndKeepsTheServersSpeed) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        Bytes received;
        FakeServer server(host);
        if (!server.ok()) {
            ADD_FAILURE() << "no loopback listener on " << host;
            continue;
        }
        server.serve([&](int fd) {
            uint8_t buffer[1024];
            while (received.size() < 512) {
                const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
                if (r <= 0) return;
                received.insert(received.end(), buffer, buffer + r);
                sendBytes(fd, Bytes(buffer, buffer + r));
            }
        });
        NetPort port;
        ASSERT_EQ(port.open(server.url("tcp"), 921600).message(), "");
        const Bytes sent = everyByteValueTwice();
        EXPECT_EQ(port.write(sent.data(), sent.size(), milliseconds(1000)).status, IoStatus::kOk);
        Bytes back(sent.size());
        EXPECT_EQ(port.readExact(back.data(), back.size(), milliseconds(2000)).status,
                  IoStatus::kOk);
        EXPECT_EQ(back, sent);
        EXPECT_EQ(port.setSpeed(921600).message(), "");
        EXPECT_THAT(port.setSpeed(1500000).message(),
                    HasSubstr("cannot set 1500000 baud: a raw TCP port keeps the server's speed"));
        port.close();
        server.finish();
        EXPECT_EQ(received, sent);
    }
}

// Bytes the server sent in one go come out of one read that may take them,
// up to its limit; one that needs nothing does not wait.
TEST(NetPort, ReadSomeTakesWhatHasArrived) {
    FakeServer server("127.0.0.1");
    ASSERT_TRUE(server.ok());
    const Bytes sent = everyByteValueTwice();
    server.serve([&](int fd) {
        uint8_t go = 0;
        if (::recv(fd, &go, 1, 0) == 1) sendBytes(fd, sent);
        uint8_t rest[16];
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
    });
    NetPort port;
    ASSERT_EQ(port.open(server.url("tcp"), 921600).message(), "");
    Bytes back(sent.size());
    IoResult r = port.readSome(back.data(), 0, back.size(), milliseconds(0));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(r.count, 0u);
    const uint8_t go = 1;
    ASSERT_EQ(port.write(&go, 1, milliseconds(1000)).status, IoStatus::kOk);
    size_t got = 0;
    while (got < sent.size()) {
        r = port.readSome(back.data() + got, 1, back.size() - got, milliseconds(2000));
        ASSERT_EQ(r.status, IoStatus::kOk);
        ASSERT_GT(r.count, 0u);
        got += r.count;
    }
    EXPECT_EQ(back, sent);
    r = port.readSome(back.data(), 1, back.size(), milliseconds(30));
    EXPECT_EQ(r.status, IoStatus::kTimeout);
    EXPECT_EQ(r.count, 0u);
    port.close();
    server.finish();
}

TEST(NetPort, AFailedOpenSaysWhy) {
    struct Case {
        const char *name;
        const char *scheme;
        std::function<void(int)> script;  // null: nothing listens
        const char *error;
    };
    // A server whose port is taken says so and closes (ser2net's tcp
    // accepter: "Port's device already in use").
    const auto busy = [](int fd) {
        sendBytes(fd, {'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'});
        ::shutdown(fd, SHUT_WR);
        uint8_t b[256];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    };
    // The same, closing at once: what the client sends meets a closed
    // socket and is answered with a reset.
    const auto busyClosing = [](int fd) {
        sendBytes(fd, {'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'});
    };
    // A telnet accepter that made its opening offers (COM-PORT-OPTION
    // agreed) before it found the port busy, and closes at once: ser2net's
    // bytes. The client's speed setting meets a closed socket.
    const auto busyAfterOffers = [](int fd) {
        Bytes said{IAC, 251, 3,   IAC, 253, 3,   IAC, 251, 1,   IAC, 254,
                   1,   IAC, 253, 0,   IAC, 251, 0,   IAC, 253, 44};
        const std::string text = "Port's device already in use\r\n";
        said.insert(said.end(), text.begin(), text.end());
        sendBytes(fd, said);
    };
    const Case cases[] = {
        {"nothing listens", "rfc2217", nullptr, "connection refused"},
        {"a busy port closing at once, telnet", "rfc2217", busyClosing, "(it said \"Port busy\")"},
        {"a busy port closing at once, raw", "tcp", busyClosing, "(it said \"Port busy\")"},
        {"a busy port after telnet offers", "rfc2217", busyAfterOffers,
         "(it said \"Port's device already in use\")"},
        // A telnet accepter reached as tcp://: its offers are not quoted.
        {"a busy port after telnet offers, raw", "tcp", busyAfterOffers,
         "(it said \"Port's device already in use\")"},
        {"a telnet server without COM-PORT-OPTION", "rfc2217",
         [](int fd) {
             TelnetServer t;
             t.offerComPort = false;
             t(fd);
         },
         "the server does not take serial port settings"},
        {"a busy port, telnet", "rfc2217", busy,
         "the server closed the connection (it said \"Port busy\")"},
        {"a busy port, raw", "tcp", busy,
         "the server closed the connection (it said \"Port busy\")"},
        {"a server that says nothing", "rfc2217",
         [](int fd) {
             // Silent until the client gives up and closes.
             uint8_t b[256];
             while (::recv(fd, b, sizeof b, 0) > 0) {
             }
         },
         "no telnet negotiation from the server within 2000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        {
            FakeServer server;
            ASSERT_TRUE(server.ok());
            url = server.url(c.scheme);
            if (c.script) {
                server.serve(c.script);
                NetPort port;
                EXPECT_THAT(port.open(url, 115200).message(), HasSubstr(c.error));
                port.close();
                continue;
            }
        }
        NetPort port;  // the server's socket is closed: its port refuses
        EXPECT_THAT(port.open(url, 115200).message(), HasSubstr(c.error));
    }
}

TEST(NetPort, MalformedAddressesAreRefusedBeforeAnyConnection) {
    struct Case {
        const char *url;
        const char *error;  // empty: valid
        const char *host;
        const char *port;
    };
    const Case cases[] = {
        {"rfc2217://localhost:7000", "", "localhost", "7000"},
        {"tcp://[::1]:0700", "", "::1", "700"},
        {"tcp://10.1.2.3:65535", "", "10.1.2.3", "65535"},
        {"tcp://host", "no :PORT", "", ""},
        {"tcp://:7000", "no host", "", ""},
        {"tcp://host:0", "port must be a number", "", ""},
        {"tcp://host:65536", "port must be a number", "", ""},
        {"tcp://host:7000/", "port must be a number", "", ""},
        {"tcp://::1:7000", "[ADDRESS]:PORT", "", ""},
        {"tcp://[::1]7000", "[ADDRESS]:PORT", "", ""},
        {"telnet://host:23", "not a network port", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        NetAddress a;
        const Status parsed = parseNetAddress(c.url, a);
        if (*c.error == '\0') {
            ASSERT_TRUE(parsed.ok()) << parsed.message();
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
            EXPECT_EQ(a.rfc2217, std::string(c.url).starts_with("rfc2217"));
        } else {
            EXPECT_THAT(parsed.message(), HasSubstr(c.error));
        }
    }
}

TEST(NetPort, AConnectionClosedInTheMiddleOfAReadEndsItAtOnce) {
    for (const char *scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        TelnetServer telnetServer;
        FakeServer server;
        ASSERT_TRUE(server.ok());
        const bool telnet = std::string(scheme) == "rfc2217";
        telnetServer.hangUpAfterPurge = {1, 2, 3};
        server.serve([&, telnet](int fd) {
            if (telnet) return telnetServer(fd);
            // Past the open (which drops what came before it), in the middle
            // of a read.
            std::this_thread::sleep_for(milliseconds(300));
            sendBytes(fd, {1, 2, 3});
        });
        NetPort port;
        ASSERT_EQ(port.open(server.url(scheme), 115200).message(), "");
        uint8_t buffer[16];
        const IoResult r = port.readExact(buffer, sizeof buffer, std::chrono::seconds(30));
        EXPECT_EQ(r.status, IoStatus::kError);  // not a wait for the time-out
        EXPECT_EQ(r.count, 3u);
        EXPECT_EQ(port.errorText(r.error), "the server closed the connection");
        // Later calls fail the same way.
        EXPECT_EQ(port.write(buffer, 1, milliseconds(100)).status, IoStatus::kError);
        server.finish();
    }
}

// A port whose device never answers, reporting a round trip of its own.
class SilentPort final : public SerialPort {
  public:
    SilentPort(std::chrono::microseconds latency, Clock &clock)
        : latency_(latency), clock_(clock) {}
    Status open(const std::string &, uint32_t) override { return {}; }
    void close() override {}
    IoResult readExact(uint8_t *, size_t, std::chrono::microseconds timeout) override {
        clock_.sleepUntil(clock_.now() + timeout);
        return {IoStatus::kTimeout, 0, 0};
    }
    IoResult write(const uint8_t *, size_t n, std::chrono::microseconds) override {
        return {IoStatus::kOk, n, 0};
    }
    void flush() override {}
    Status setSpeed(uint32_t) override { return {}; }
    std::chrono::microseconds extraLatency() const override { return latency_; }

  private:
    std::chrono::microseconds latency_;
    Clock &clock_;
};

TEST(NetPort, TheLinkWaitsTheRoundTripOnTopOfItsTimeOuts) {
    constexpr milliseconds kRoundTrip{300};
    VirtualClock clock;
    LinkClient link(std::make_unique<SilentPort>(kRoundTrip, clock), 115200, "test", clock);
    const auto start = clock.now();
    EXPECT_FALSE(link.connect().ok());
    // Three SYNC attempts, each waiting at least the round trip.
    EXPECT_GE(clock.now() - start, 3 * kRoundTrip);
}

}  // namespace
}  // namespace vtl::link
