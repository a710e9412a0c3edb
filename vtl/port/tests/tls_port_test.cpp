// Network serial ports inside TLS: Debian's ser2net with its TLS accepter in
// front of pseudo-terminals this test holds, with a CA and certificates made
// at test time by the openssl command. What the port verifies (CA, name,
// validity, pin), client certificates that ser2net requires, the key file's
// mode, a server that stalls in the handshake, and the settings' per-port
// variables. Skipped only when ser2net or openssl is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include "child_process.h"
#include "port/net_port.h"
#include "port/resolver.h"
#include "port/tls_settings.h"
#include "port/tls_stream.h"
#include "ser2net.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace vtl::link {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testsupport::Ser2net;
using testsupport::TestPki;
using Use = TestPki::Use;

// The master side of a pseudo-terminal; ser2net opens its other side.
class Terminal {
  public:
    // path_ stays empty unless the terminal was opened, granted and unlocked. O_NOCTTY keeps it
    // from becoming the test's controlling terminal, and O_CLOEXEC keeps the programs started
    // later from inheriting the master side.
    Terminal() {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) path_ = ::ptsname(fd_);
    }
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    const std::string &path() const { return path_; }

    // `n` bytes from the line, or fewer after 5 s.
    Bytes read(size_t n) const {
        Bytes out;
        uint8_t buffer[1024];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            // The wait is cut into slices of 100 ms so that the loop gets back to its deadline
            // check when the line is silent.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            // Asking for no more than what is still missing leaves any further bytes in the
            // terminal for the next read.
            const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buffer, buffer + r);
        }
        return out;
    }
    void write(const Bytes &b) const {
        // One write has to take everything: a short one fails the test and is not continued.
        EXPECT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size()));
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// Pairs a value with the name of the setting it came from; the port quotes that name in its error
// messages, which the tests below look for.
TlsSetting set(const std::string &value, const char *variable) {
    return {value, variable};
}

// Whether something accepts connections on 127.0.0.1:port, waiting up to 5 s.
bool accepting(int port) {
    // Up to 500 tries with 10 ms between them. Every try uses a new socket, because the state of a
    // socket after a failed connect is not specified by POSIX.
    for (int i = 0; i < 500; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// Returns an empty string when neither path is executable; the suite then runs without the
// terminator.
std::string socatProgram() {
    for (const char *p : {"/usr/bin/socat", "/bin/socat"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// One ser2net with a line per kind of server, a standard TLS terminator
// (socat) that requires a client certificate in front of its plain line,
// and the certificates.
class TlsPort : public ::testing::Test {
  protected:
    // The values before kLines index both terminals_ and ser2net's lines, so their order ties the
    // two together and a new ser2net line has to go before kLines. kTerminator lies behind the
    // count on purpose: it has no terminal and no ser2net line of its own, and using it as an
    // index would run past terminals_.
    enum Line { kGood, kWrongName, kExpired, kClientAuth, kRawGood, kPlain, kLines, kTerminator };

    // Runs once for the suite, and in this order because each step needs the one before:
    // certificates, then ser2net, which is given their paths, then the terminator, which is given
    // a ser2net port. Any early return leaves the later pointers null, and SetUp() turns that into
    // a skip or a failure before a test body can use them.
    static void SetUpTestSuite() {
        if (Ser2net::program().empty() || TestPki::program().empty()) return;
        scratch_ = new testsupport::TempDir("vtl-tls");
        ca_ = new TestPki(scratch_->path("ca"), "Test CA");
        other_ = new TestPki(scratch_->path("other"), "Other CA");
        server_ =
            ca_->issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, Use::kServer);
        // Signed by the trusted CA and valid, so the name is the one thing a client can object to.
        wrongName_ = ca_->issue("rack9", "rack9", {"DNS:rack9.example"}, Use::kServer);
        expired_ = ca_->issue("expired", "localhost", {"DNS:localhost", "IP:127.0.0.1"},
                              Use::kServer, true);
        client_ = ca_->issue("client", "station1", {}, Use::kClient);
        // It carries the same common name as client_, so ser2net looks in the same allowed_certs
        // directory for both, and only the signing CA tells them apart.
        stranger_ = other_->issue("stranger", "station1", {}, Use::kClient);
        if (!ca_->ok() || !other_->ok()) return;
        // ser2net checks a client certificate with common name NAME against
        // the CA certificates in <authdir>/NAME/allowed_certs.
        const std::string allowed = scratch_->path("auth/station1/allowed_certs");
        std::filesystem::create_directories(allowed);
        std::filesystem::copy_file(ca_->caCert(), allowed + "/ca.pem");
        // OpenSSL finds CA certificates in a directory by hashed file names, which rehash creates.
        // It has to run after the copy, or the directory would hold no entry for ca.pem.
        testsupport::run({TestPki::program(), "rehash", allowed});

        std::vector<Ser2net::Line> lines;
        auto ssl = [](const TestPki::Issued &c) { return "key=" + c.key + ",cert=" + c.cert; };
        for (int i = 0; i < kLines; ++i) {
            terminals_[i] = new Terminal;
            Ser2net::Line line{i != kRawGood, terminals_[i]->path(), 115200};
            // The good, raw and client-auth lines share one valid certificate, so a refusal on the
            // client-auth line cannot come from the server's side. The empty string gives kPlain
            // no TLS at all.
            line.ssl = i == kWrongName ? ssl(wrongName_)
                       : i == kExpired ? ssl(expired_)
                       : i == kPlain   ? ""
                                       : ssl(server_);
            if (i == kClientAuth) {
                line.ssl += ",clientauth";
                line.authdir = scratch_->path("auth");
            }
            lines.push_back(line);
        }
        ser2net_ = new Ser2net(scratch_->path(), lines);
        if (!ser2net_->ready() || socatProgram().empty()) return;
        terminatorPort_ = testsupport::freeLoopbackPort();
        // TLS ends in socat, which passes the plain bytes on to the kPlain line. fork gives each
        // connection its own child, so the probe below and the refused cases do not use up the
        // listener. verify=1 with cafile makes it demand a client certificate signed by the test
        // CA.
        terminator_ = new testsupport::ChildProcess(
            {socatProgram(),
             "OPENSSL-LISTEN:" + std::to_string(terminatorPort_) +
                 ",bind=127.0.0.1,reuseaddr,fork,cert=" + server_.cert + ",key=" + server_.key +
                 ",cafile=" + ca_->caCert() + ",verify=1",
             "TCP:127.0.0.1:" + std::to_string(ser2net_->port(kPlain))});
        // A terminator that never began to listen is stopped, so that running() is false and its
        // cases report this instead of a puzzling connection error.
        if (!accepting(terminatorPort_)) terminator_->stop();
    }
    // Takes things down from the user to the used: the terminator connects to ser2net, ser2net has
    // the terminals open, and the scratch directory holds the files both were started with.
    // Deleting a null pointer does nothing, so this also works after an early return in the
    // set-up.
    static void TearDownTestSuite() {
        delete terminator_;
        terminator_ = nullptr;
        delete ser2net_;
        for (auto *&t : terminals_) delete t;
        delete ca_;
        delete other_;
        delete scratch_;
        ser2net_ = nullptr;
        ca_ = other_ = nullptr;
        scratch_ = nullptr;
    }
    void SetUp() override {
        // The order of these checks matters. Without the programs ca_ and other_ are null, and
        // after a CA failure ser2net_ is, so each line makes the next one's pointer usable.
        if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed";
        if (TestPki::program().empty()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ca_->ok()) << ca_->error();
        ASSERT_TRUE(other_->ok()) << other_->error();
        ASSERT_TRUE(ser2net_->ready()) << ser2net_->log();
    }

    static std::string url(Line line) {
        if (line == kTerminator)
            return "rfc2217+tls://127.0.0.1:" + std::to_string(terminatorPort_);
        std::string u = ser2net_->url(line);
        if (line == kPlain) u.replace(u.find("://"), 3, "+tls://");
        return u;
    }
    // The settings with which kGood opens; the cases below change a fresh copy in one respect or
    // two.
    static TlsSettings trusting() {
        TlsSettings s;
        s.ca = set(ca_->caCert(), "VTL_TLS_CA");
        return s;
    }

    static inline testsupport::TempDir *scratch_ = nullptr;
    static inline TestPki *ca_ = nullptr;
    static inline TestPki *other_ = nullptr;
    static inline TestPki::Issued server_, wrongName_, expired_, client_, stranger_;
    static inline Terminal *terminals_[kLines] = {};
    static inline Ser2net *ser2net_ = nullptr;
    static inline testsupport::ChildProcess *terminator_ = nullptr;
    static inline int terminatorPort_ = -1;
};

TEST_F(TlsPort, EveryByteValuePassesBothWaysInsideTls) {
    // One line runs telnet inside TLS and the other passes raw bytes, so the 0xFF values are tried
    // both with and without escaping.
    for (const Line line : {kGood, kRawGood}) {
        SCOPED_TRACE(url(line));
        NetPort port;
        port.useTlsSettings(trusting());
        const Status opened = port.open(url(line), 115200);
        ASSERT_TRUE(opened.ok()) << opened.message() << ser2net_->log();
        Bytes data(512);
        // iota counts in int and each store keeps the low eight bits, so element 256 is 0 again.
        std::iota(data.begin(), data.end(), 0);  // 0..255 twice: 0xFF is telnet's escape
        const IoResult w = port.write(data.data(), data.size(), milliseconds(2000));
        EXPECT_EQ(w.status, IoStatus::kOk);
        EXPECT_EQ(terminals_[line]->read(data.size()), data);
        // In reverse order the answer differs from what was sent, so an echo of the first half
        // could not pass for it.
        std::reverse(data.begin(), data.end());
        terminals_[line]->write(data);
        Bytes back(data.size());
        const IoResult r = port.readExact(back.data(), back.size(), milliseconds(2000));
        EXPECT_EQ(r.status, IoStatus::kOk);
        EXPECT_EQ(back, data);
    }
}

TEST_F(TlsPort, WhatThePortAcceptsAndRefuses) {
    // A copy of the client's key that others may read.
    const std::string looseKey = scratch_->path("loose.key");
    std::filesystem::copy_file(client_.key, looseKey,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(looseKey.c_str(), 0644);
    // A client certificate and its key in one file, owner-only.
    const std::string combined = scratch_->path("combined.pem");
    {
        // The inner block closes the stream, so the file is complete before any port reads it.
        std::ofstream out(combined);
        out << testsupport::readText(client_.cert) << testsupport::readText(client_.key);
    }
    ::chmod(combined.c_str(), 0600);
    // The client's key under a pass phrase: refused, never a prompt.
    const std::string locked = scratch_->path("locked.key");
    // Asserted because without the encrypted file the pass phrase case would fail for an unrelated
    // reason, a missing key.
    ASSERT_EQ(testsupport::run({TestPki::program(), "pkey", "-in", client_.key, "-aes256",
                                "-passout", "pass:secret", "-out", locked})
                  .status,
              0);
    ::chmod(locked.c_str(), 0600);

    struct Case {
        const char *name;
        Line line;
        // Edits this case's copy of trusting(); null leaves it as it is.
        std::function<void(TlsSettings &)> change;
        const char *error;  // empty: the open succeeds
    };
    const Case cases[] = {
        {"the CA that signed the server", kGood, nullptr, ""},
        {"another CA", kGood, [](TlsSettings &s) { s.ca.value = other_->caCert(); },
         "unknown CA: the server's certificate (/CN=localhost, issued by /CN=Test CA)"},
        {"the system's trust store", kGood, [](TlsSettings &s) { s.ca.value.clear(); },
         "does not chain to a CA in the system's trust store"},
        {"a certificate for another name", kWrongName, nullptr,
         "name mismatch: the server's certificate is for rack9.example, not 127.0.0.1"},
        {"the name asked for", kWrongName,
         [](TlsSettings &s) { s.serverName = set("rack9.example", "VTL_TLS_SERVER_NAME"); }, ""},
        {"an expired certificate", kExpired, nullptr,
         "expired: the server's certificate (/CN=localhost) expired on Feb  1 00:00:00 2020 GMT"},
        {"the server's pin", kGood,
         [](TlsSettings &s) {
             // One match in the list is enough: the first fingerprint belongs to another
             // certificate and only the second is the server's.
             s.pin =
                 set(other_->fingerprint(wrongName_.cert) + "," + ca_->fingerprint(server_.cert),
                     "VTL_TLS_PIN");
         },
         ""},
        {"another certificate's pin", kGood,
         [](TlsSettings &s) { s.pin = set(ca_->fingerprint(expired_.cert), "VTL_TLS_PIN_3"); },
         "pin mismatch: the server's certificate (/CN=localhost) has SHA-256 "},
        {"a pin that is no SHA-256", kGood,
         [](TlsSettings &s) { s.pin = set("AB:CD", "VTL_TLS_PIN"); },
         "VTL_TLS_PIN is not a SHA-256 fingerprint"},
        {"no client certificate where one is required", kClientAuth, nullptr,
         "no client certificate accepted: the server requires one and none was given; set "
         "VTL_TLS_CERT and VTL_TLS_KEY"},
        {"a client certificate of another CA", kClientAuth,
         [](TlsSettings &s) {
             // Certificate and key fit each other, so the client can present them; it is the
             // server that turns them down, and the message has to name the setting to look at.
             s.cert = set(stranger_.cert, "VTL_TLS_CERT");
             s.key = set(stranger_.key, "VTL_TLS_KEY");
         },
         "no client certificate accepted: the server did not accept VTL_TLS_CERT="},
        {"the client certificate it trusts", kClientAuth,
         [](TlsSettings &s) {
             s.cert = set(client_.cert, "VTL_TLS_CERT");
             s.key = set(client_.key, "VTL_TLS_KEY");
         },
         ""},
        {"a certificate without its key", kClientAuth,
         [](TlsSettings &s) { s.cert = set(client_.cert, "VTL_TLS_CERT"); },
         "no client key: VTL_TLS_KEY is not set and the certificate"},
        {"certificate and key in one file", kClientAuth,
         [&](TlsSettings &s) { s.cert = set(combined, "VTL_TLS_CERT"); }, ""},
        {"a key file others may read", kClientAuth,
         [&](TlsSettings &s) {
             s.cert = set(client_.cert, "VTL_TLS_CERT");
             // The per-port name has to come back in the message, so that the user is sent to the
             // variable that was really in effect.
             s.key = set(looseKey, "VTL_TLS_KEY_2");
         },
         "(VTL_TLS_KEY_2) is open to others than its owner (mode 0644); a private key must be "
         "readable by its owner alone: chmod 600"},
        {"a key under a pass phrase", kClientAuth,
         [&](TlsSettings &s) {
             s.cert = set(client_.cert, "VTL_TLS_CERT");
             s.key = set(locked, "VTL_TLS_KEY");
         },
         "it is encrypted with a pass phrase; give the key unencrypted"},
        {"a key that is not the certificate's", kClientAuth,
         [](TlsSettings &s) {
             // Each file is valid by itself; only the pair does not match.
             s.cert = set(client_.cert, "VTL_TLS_CERT");
             s.key = set(stranger_.key, "VTL_TLS_KEY");
         },
         "does not belong to the certificate"},
        {"a server without TLS", kPlain, nullptr, "the server does not speak TLS on this port"},
        // socat, unlike ser2net, refuses with an alert.
        {"no client certificate, socat in front", kTerminator, nullptr,
         "no client certificate accepted: the server requires one and none was given"},
        {"a client certificate of another CA, socat in front", kTerminator,
         [](TlsSettings &s) {
             s.cert = set(stranger_.cert, "VTL_TLS_CERT");
             s.key = set(stranger_.key, "VTL_TLS_KEY");
         },
         "no client certificate accepted: the server did not accept VTL_TLS_CERT="},
        {"the client certificate, socat in front", kTerminator,
         [](TlsSettings &s) {
             s.cert = set(client_.cert, "VTL_TLS_CERT");
             s.key = set(client_.key, "VTL_TLS_KEY");
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Null when socat is missing or the set-up stopped early. This counts as a failure, not a
        // skip, and the loop goes on so that the ser2net cases still run.
        if (c.line == kTerminator && (terminator_ == nullptr || !terminator_->running())) {
            ADD_FAILURE() << "socat did not start";
            continue;
        }
        TlsSettings settings = trusting();
        // Calling an empty std::function would throw.
        if (c.change) c.change(settings);
        NetPort port;
        port.useTlsSettings(settings);
        const Status opened = port.open(url(c.line), 115200);
        // An empty error text marks the cases that must open; the others must fail and contain the
        // text, which may be just a part of the message.
        if (*c.error == '\0') {
            EXPECT_TRUE(opened.ok()) << opened.message() << "\n" << ser2net_->log();
        } else {
            EXPECT_FALSE(opened.ok());
            EXPECT_THAT(opened.message(), HasSubstr(c.error));
        }
    }
}

// The URL's own settings (?ca=&cert=&key=) win over the port's others:
// the CA given otherwise did not sign the server, and only the URL names a
// client certificate for the line that requires one.
TEST_F(TlsPort, AUrlsOwnSettingsWinOverTheOthers) {
    // The wrong CA makes both lines fail without the query, which proves that the query is what
    // lets the second open succeed.
    TlsSettings others;
    others.ca = set(other_->caCert(), "VTL_TLS_CA");
    const std::string query =
        "?ca=" + ca_->caCert() + "&cert=" + client_.cert + "&key=" + client_.key;
    for (const Line line : {kGood, kClientAuth}) {
        SCOPED_TRACE(url(line));
        NetPort without;
        without.useTlsSettings(others);
        // The control run: same settings, same line, no query.
        EXPECT_FALSE(without.open(url(line), 115200).ok());
        NetPort port;
        port.useTlsSettings(others);
        const Status opened = port.open(url(line) + query, 115200);
        EXPECT_TRUE(opened.ok()) << opened.message() << ser2net_->log();
    }
    // A pin in the URL is checked too: the wrong certificate's is refused.
    NetPort pinned;
    // The CA is right here, so the pin is the only reason left to refuse.
    pinned.useTlsSettings(trusting());
    const Status refused =
        pinned.open(url(kGood) + "?pin=" + ca_->fingerprint(expired_.cert), 115200);
    EXPECT_FALSE(refused.ok());
    EXPECT_THAT(refused.message(), HasSubstr("the URL's pin")) << refused.message();
}

// A server that takes the connection and the client's hello, then says
// nothing: the handshake's own deadline ends the open.
TEST(TlsHandshake, AServerThatStallsMidHandshakeEndsTheOpenInBoundedTime) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // bind() was given port 0, so the system chose one; reading the address back is the only way
    // to learn it.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    size_t hello = 0;
    std::thread server([&] {
        // If the client never connects, the thread ends after 5 s and the join below cannot hang.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Reads without answering until the client closes its end, which is why the test has to
        // call port.close() before it joins this thread.
        uint8_t b[4096];
        ssize_t r;
        while ((r = ::recv(fd, b, sizeof b, 0)) > 0) hello += static_cast<size_t>(r);
        ::close(fd);
    });
    NetPort port;
    TlsSettings settings;
    port.useTlsSettings(settings);
    const auto begin = std::chrono::steady_clock::now();
    const Status opened =
        port.open("rfc2217+tls://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 115200);
    // Taken before the clean-up, so that closing and joining do not count towards the open.
    const auto took = std::chrono::steady_clock::now() - begin;
    port.close();
    server.join();
    ::close(listener);
    EXPECT_THAT(opened.message(), HasSubstr("TLS handshake time-out"));
    // hello is a plain variable written by the thread; reading it is in order only after the join.
    EXPECT_GT(hello, 0u);  // it stalled after the client's hello, not before
    EXPECT_LT(took, std::chrono::seconds(8));
}

// A TLS server in a thread (OpenSSL on a blocking socket) that takes one
// connection, does not read until told to, then reads `expected` bytes (or
// to the end of the connection).
class SlowReader {
  public:
    // The thread is started last because serve() uses the context and the listening socket at
    // once. The receive buffer is set on the listener, before listen(), since accepted sockets
    // take their size from it.
    SlowReader(const std::string &cert, const std::string &key, size_t expected)
        : expected_(expected) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 32768;  // so that the client's writes stall soon
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), len);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Raising read_ first releases a serve() that is still waiting to be told; otherwise the join
    // would never return. The context and the listener are freed only after the thread that uses
    // them has ended.
    ~SlowReader() {
        read_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "tcp+tls://127.0.0.1:" + std::to_string(port_); }
    void startReading() { read_ = true; }
    // What arrived: the bytes expected, or what came before the connection
    // ended.
    Bytes received() {
        // Waits for the reader to finish, which also makes it correct to read data_ without a
        // lock. It would block for good if startReading() had not been called on an accepted
        // connection. A second call finds nothing to join and returns the same bytes.
        if (thread_.joinable()) thread_.join();
        return data_;
    }

  private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // The handshake is completed before the wait, so the client's open() succeeds and only its
        // later writes stall.
        if (SSL_accept(ssl) == 1) {
            while (!read_) std::this_thread::sleep_for(milliseconds(5));
            uint8_t b[16384];
            size_t got = 0;
            // Ends at the expected count or at the first read that yields nothing, such as a
            // closed connection, so a lost byte shows up as a short result.
            while (data_.size() < expected_ && SSL_read_ex(ssl, b, sizeof b, &got) == 1) {
                data_.insert(data_.end(), b, b + got);
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    size_t expected_;
    // Atomic because the test's thread sets it while the server's thread polls it.
    std::atomic<bool> read_{false};
    std::thread thread_;
    Bytes data_;
};

// A write that runs out of time has a record half out; the bytes counted as
// written are exactly the ones that arrive, in order, when the server reads
// again, and the next write goes on from there.
TEST(TlsWrite, AWriteThatTimesOutLosesAndRepeatsNothing) {
    if (TestPki::program().empty()) GTEST_SKIP() << "openssl is not installed";
    testsupport::TempDir scratch("vtl-tls-write");
    TestPki ca(scratch.path("ca"), "Test CA");
    const auto server = ca.issue("server", "localhost", {"IP:127.0.0.1"}, Use::kServer);
    ASSERT_TRUE(ca.ok()) << ca.error();
    // 16 MiB, 16777216 bytes, is meant to be far more than the socket buffers between the two ends
    // hold, so the first write cannot finish while nobody reads.
    Bytes data(16 << 20);
    SlowReader reader(server.cert, server.key, data.size());
    NetPort port;
    TlsSettings settings;
    settings.ca.value = ca.caCert();
    port.useTlsSettings(settings);
    // Comparing the message instead of ok() prints the reason when the open fails.
    ASSERT_EQ(port.open(reader.url(), 921600).message(), "");

    // The fixed seed makes every run send the same bytes. Random content also exposes a lost or
    // repeated stretch that a regular pattern could hide.
    std::mt19937 random(3);
    for (auto &b : data) b = static_cast<uint8_t>(random());
    const IoResult first = port.write(data.data(), data.size(), milliseconds(300));
    // The test proves something only if this write really stopped part of the way, so both the
    // time-out and the short count are asserted.
    ASSERT_EQ(first.status, IoStatus::kTimeout);
    ASSERT_LT(first.count, data.size());
    reader.startReading();
    // Goes on at exactly the byte after the counted ones: had the first call reported 1000000,
    // this one would start at that offset with 15777216 left. A count too low would repeat data
    // and one too high would leave a gap.
    const IoResult rest =
        port.write(data.data() + first.count, data.size() - first.count, milliseconds(20000));
    EXPECT_EQ(rest.status, IoStatus::kOk);
    EXPECT_EQ(first.count + rest.count, data.size());
    const Bytes got = reader.received();
    port.close();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST(TlsSettingsTest, APortsOwnVariablesWinEvenWhenEmpty) {
    ::setenv("VTL_TLS_CA", "/plain/ca.pem", 1);
    ::setenv("VTL_TLS_CA_7", "/seven/ca.pem", 1);
    ::setenv("VTL_TLS_PIN", "AA", 1);
    ::setenv("VTL_TLS_PIN_7", "", 1);
    ::unsetenv("VTL_TLS_CERT");
    ::unsetenv("VTL_TLS_CERT_7");
    // Port 7 has its own CA and an empty pin of its own, while port 8 has neither and falls back
    // to the plain names. The variables are removed again before the checks, so that other tests
    // in this process do not see them.
    const TlsSettings seven = tlsSettingsFromEnvironment(7);
    const TlsSettings eight = tlsSettingsFromEnvironment(8);
    ::unsetenv("VTL_TLS_CA");
    ::unsetenv("VTL_TLS_CA_7");
    ::unsetenv("VTL_TLS_PIN");
    ::unsetenv("VTL_TLS_PIN_7");
    EXPECT_EQ(seven.ca.value, "/seven/ca.pem");
    EXPECT_EQ(seven.ca.variable, "VTL_TLS_CA_7");
    // Set but empty is still set: it switches the plain pin "AA" off for this port, where an unset
    // variable would have let it through.
    EXPECT_EQ(seven.pin.value, "");
    EXPECT_EQ(seven.pin.variable, "VTL_TLS_PIN_7");
    // Neither form is set, and the plain name is the one reported.
    EXPECT_EQ(seven.cert.variable, "VTL_TLS_CERT");
    EXPECT_EQ(eight.ca.value, "/plain/ca.pem");
    EXPECT_EQ(eight.pin.value, "AA");
}

TEST(TlsSettingsTest, PinsAreSha256InHexWithOrWithoutColons) {
    const std::string hex64(64, 'a');
    std::string colons;
    // Thirty-two pairs with a colon before all but the first, 95 characters for 32 bytes.
    for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "0F";
    struct Case {
        std::string text;
        size_t pins;  // 0: refused
    };
    const Case cases[] = {
        {hex64, 1},
        {colons, 1},
        {hex64 + "," + colons, 2},
        {hex64.substr(2), 0},        // 31 bytes
        {hex64 + "a", 0},            // half a byte more
        {hex64.substr(1) + "g", 0},  // not hex
        {hex64 + ",", 0},            // an empty one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::vector<uint8_t>> pins;
        // parsePins() reports success as a whole: one bad or empty entry refuses the list, even
        // after a good one.
        EXPECT_EQ(parsePins(c.text, pins), c.pins > 0);
        if (c.pins > 0) {
            EXPECT_EQ(pins.size(), c.pins);
            // Checks the last pin, which in the list of two is the one written with colons.
            EXPECT_EQ(pins.back().size(), 32u);
        }
    }
}

// What a TLS URL's query may say: files (never PEM text), a pin, a name,
// each once; anything else is refused with the reason.
TEST(TlsSettingsTest, AUrlsQueryIsCheckedAndWinsEvenWhenEmpty) {
    struct Case {
        const char *query;
        const char *error;  // empty: taken
        // The values expected after a query that is taken. Refused rows leave them null, and the
        // loop moves on before it would read them.
        const char *ca, *cert, *pin, *name;
    };
    // A key that is absent keeps the earlier value, while one given empty clears it. Escapes are
    // decoded after the query is split at '&', so cert=/a%26b.crt is one value, /a&b.crt. A
    // decoded line break, %0A, is refused.
    const Case cases[] = {
        {"", "", "/env/ca.pem", "/env/c.crt", "AA", ""},
        {"ca=/etc/vtl/ca.pem", "", "/etc/vtl/ca.pem", "/env/c.crt", "AA", ""},
        {"cert=/a%26b.crt&pin=&name=rack1", "", "/env/ca.pem", "/a&b.crt", "", "rack1"},
        {"ca=", "", "", "/env/c.crt", "AA", ""},
        {"cafile=/x", "unknown TLS parameter 'cafile'", nullptr, nullptr, nullptr, nullptr},
        {"ca=/x&ca=/y", "'ca' is given twice", nullptr, nullptr, nullptr, nullptr},
        {"ca", "'ca' has no value", nullptr, nullptr, nullptr, nullptr},
        {"key=-----BEGIN%20PRIVATE%20KEY-----", "'key' must name a file", nullptr, nullptr, nullptr,
         nullptr},
        {"cert=a%0Ab", "'cert' must name a file", nullptr, nullptr, nullptr, nullptr},
        {"name=a%0Ab", "'name' must be one line", nullptr, nullptr, nullptr, nullptr},
        {"ca=%4", "malformed escape", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        TlsSettings s;
        s.ca = set("/env/ca.pem", "VTL_TLS_CA");
        s.cert = set("/env/c.crt", "VTL_TLS_CERT");
        s.pin = set("AA", "VTL_TLS_PIN");
        // The copy shows that a refused query is not applied in part: in ca=/x&ca=/y the first
        // value is fine by itself, yet ca must keep its old value.
        const TlsSettings before = s;
        const Status applied = applyTlsQuery(c.query, s);
        if (*c.error != '\0') {
            EXPECT_FALSE(applied.ok());
            EXPECT_THAT(applied.message(), HasSubstr(c.error));
            EXPECT_EQ(s.ca.value, before.ca.value);  // untouched
            continue;
        }
        ASSERT_TRUE(applied.ok()) << applied.message();
        EXPECT_EQ(s.ca.value, c.ca);
        EXPECT_EQ(s.cert.value, c.cert);
        EXPECT_EQ(s.pin.value, c.pin);
        EXPECT_EQ(s.serverName.value, c.name);
    }
    TlsSettings named;
    ASSERT_TRUE(applyTlsQuery("ca=/x", named).ok());
    // The source name changes along with the value, so that a later error points at the URL and
    // not at an environment variable.
    EXPECT_EQ(named.ca.variable, "the URL's ca");
}

TEST(NetAddressTest, TlsSchemesAndServiceNames) {
    struct Case {
        const char *url;
        bool network;  // a URL the library opens as a network port
        bool ok, rfc2217, tls;
        const char *port;
    };
    const Case cases[] = {
        {"rfc2217+tls://rack1:4001", true, true, true, true, "4001"},
        {"tcp+tls://[::1]:ser2net-tls", true, true, false, true, "ser2net-tls"},
        {"rfc2217://rack1:telnet", true, true, true, false, "telnet"},
        {"tcp+tls://rack1:0", true, false, false, false, ""},
        {"tcp+tls://rack1:bad name", true, false, false, false, ""},
        {"udp+tls://rack1:4001", false, false, false, false, ""},
        {"rfc2217+ssl://rack1:4001", false, false, false, false, ""},
        {"tcp+tls://rack1:4001?ca=/etc/vtl/ca.pem&pin=AB", true, true, false, true, "4001"},
        {"tcp+tls://[::1]:4001?name=rack1", true, true, false, true, "4001"},
        {"tcp+tls://rack1:4001?secret=1", true, false, false, false, ""},
        {"tcp://rack1:4001?ca=/etc/vtl/ca.pem", true, false, false, false, ""},
        {"rfc2217://rack1:4001?", true, false, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        NetAddress a;
        const Status parsed = parseNetAddress(c.url, a);
        ASSERT_EQ(parsed.ok(), c.ok) << parsed.message();
        EXPECT_EQ(isNetworkPath(c.url), c.network);
        // The remaining fields mean nothing after a refusal, so they are not compared.
        if (!parsed.ok()) continue;
        EXPECT_EQ(a.rfc2217, c.rfc2217);
        EXPECT_EQ(a.tls, c.tls);
        EXPECT_EQ(a.port, c.port);
    }
}

// A name server that answers late, and then only "no such host".
int slowLookup(const char *, const char *, const addrinfo *, addrinfo **) {
    // Longer than the 1200 ms the test allows, so a resolve() that waited for this lookup to end
    // would be caught.
    std::this_thread::sleep_for(milliseconds(1500));
    return EAI_NONAME;
}

TEST(ResolverTest, ANameServerThatDoesNotAnswerEndsTheLookupAtItsTimeOut) {
    std::string error;
    const auto begin = std::chrono::steady_clock::now();
    // The lookup function is passed in place of the real one, so the time-out is tested without a
    // network. The limit is 200 ms and the lookup takes 1500, so resolve() must return while it is
    // still running.
    EXPECT_FALSE(resolve("rack1.invalid", "4001", milliseconds(200), error, slowLookup));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1200));
    EXPECT_THAT(error, HasSubstr("no answer from the name resolver within 200 ms"));
}

TEST(ResolverTest, ServiceNamesBecomePorts) {
    std::string error;
    const auto found = resolve("localhost", "telnet", milliseconds(3000), error);
    // Asserted, since the lines below dereference the result and its first entry.
    ASSERT_TRUE(found) << error;
    ASSERT_FALSE(found->empty());
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->front().get());
    EXPECT_EQ(ntohs(in->sin_port), 23);  // sin6_port sits at the same place
    // A numeric host needs no name lookup, so the failure can only be about the service.
    EXPECT_FALSE(resolve("127.0.0.1", "no-such-service", milliseconds(3000), error));
    EXPECT_THAT(error, HasSubstr("unknown service name \"no-such-service\""));
}

}  // namespace
}  // namespace vtl::link
