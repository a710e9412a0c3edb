/*
 * Runs a TLS client session over a socket that the caller has connected and still owns. connect()
 * builds a Session and verifies the server during the handshake; without a Session, read() and
 * write() fail with EBADF. OpenSSL reaches the socket through the small BIO defined here, which
 * reports a full or empty socket as a retry; the calling method then waits in wait() until its
 * deadline and repeats the call. Callbacks note in the Session what they saw, so that failures can
 * be explained afterwards.
 */
#include "port/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/error_text.h"
#include "port/descriptor_wait.h"
#include "port/tls_certificates.h"

namespace vtl::link {
namespace {

using namespace tls;

// The server's certificate chain, at most (OpenSSL's default is 100 KiB).
constexpr long kMaxCertificateList = 64 * 1024;

// The socket under the TLS session. OpenSSL's own socket BIO writes with
// write(), which raises SIGPIPE on a connection the server closed; this one
// sends with MSG_NOSIGNAL, as the plain network port does, and keeps the
// errno of the last failure for the messages.
struct SocketIo {
    int fd = -1;
    // Stays 0 until a call fails for good and is not cleared within a session, so 0 alongside
    // SSL_ERROR_SYSCALL is taken to mean that the stream ended.
    int lastError = 0;
};

// Returns 1 with the count, or 0. The retry flag tells two kinds of 0 apart: with it OpenSSL
// reports SSL_ERROR_WANT_WRITE and the caller waits, without it the error is final. The flags are
// cleared first because one left from an earlier call would make a real failure look like a retry.
int socketWrite(BIO *bio, const char *data, size_t n, size_t *written) {
    auto *io = static_cast<SocketIo *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t w = ::send(io->fd, data, n, MSG_NOSIGNAL);
        if (w >= 0) {
            *written = static_cast<size_t>(w);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            io->lastError = errno;
        }
        return 0;
    }
}

int socketRead(BIO *bio, char *data, size_t n, size_t *got) {
    auto *io = static_cast<SocketIo *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t r = ::recv(io->fd, data, n, 0);
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return 1;
        }
        if (r == 0) return 0;  // end of stream: OpenSSL sees no retry flag
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            io->lastError = errno;
        }
        return 0;
    }
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as a failure, so a
// flush must answer 1 although nothing is buffered here.
long socketControl(BIO *, int command, long, void *) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked initialised. The SocketIo
// pointer is attached later, by connect().
int socketCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once, on first use, and kept for the life of the process; the static's initialisation is
// thread-safe, so separate streams can share it. A null from BIO_meth_new is kept too, which is
// why connect() tests for it.
const BIO_METHOD *socketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vtl socket");
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, socketWrite);
            BIO_meth_set_read_ex(m, socketRead);
            BIO_meth_set_ctrl(m, socketControl);
            BIO_meth_set_create(m, socketCreate);
        }
        return m;
    }();
    return method;
}

// An alert's description; OpenSSL 3.0 does not name the ones TLS 1.3 added.
std::string alertText(int reason) {
    const int alert = reason - SSL_AD_REASON_OFFSET;
    if (alert == 116) return "certificate required";
    return SSL_alert_desc_string_long(alert);
}

}  // namespace

// Members are destroyed in reverse order, so ssl, with the BIO that points at io, goes before io
// does. OpenSSL holds plain pointers to this object, so it has to stay at one address while ssl
// lives.
struct TlsStream::Session {
    SocketIo io;
    SslCtxPtr ctx;
    SslPtr ssl;
    bool certificateRequested = false;
    bool certificateSent = false;
    // The first failure of the chain's verification and the certificate it
    // was about (OpenSSL keeps no peer certificate of a failed handshake).
    long verifyError = X509_V_OK;
    X509Ptr verifyCertificate;
};

namespace {

// OpenSSL calls this with ok at 0 for a fault it found. Returning 0 keeps the fault and ends the
// handshake; returning 1 there would accept the certificate.
int recordVerification(int ok, X509_STORE_CTX *store) {
    if (ok == 1) return 1;
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *session = ssl ? static_cast<TlsStream::Session *>(SSL_get_app_data(ssl)) : nullptr;
    if (session != nullptr && session->verifyError == X509_V_OK) {
        session->verifyError = X509_STORE_CTX_get_error(store);
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        // The store merely lends the certificate, so a reference is taken before verifyCertificate
        // owns it; otherwise it would be released once too often.
        if (cert != nullptr && X509_up_ref(cert) == 1) session->verifyCertificate.reset(cert);
    }
    return 0;
}

}  // namespace

TlsStream::TlsStream() = default;

TlsStream::~TlsStream() = default;

bool TlsStream::wait(short events, std::chrono::steady_clock::time_point deadline) {
    int ignored = 0;
    return waitReady(fd_, events, deadline, ignored);
}

Status TlsStream::connect(int fd, const std::string &host, const TlsSettings &settings,
                          std::chrono::steady_clock::time_point deadline) {
    // A stream can be connected again. The old session goes first, and clearing stalled_ keeps
    // bytes meant for the previous server from reaching the new one.
    session_.reset();
    stalled_.clear();
    failure_.clear();
    broken_ = false;
    fd_ = fd;
    host_ = host;
    settings_ = settings;
    ERR_clear_error();

    // The pin list is parsed before any byte is sent, so a malformed one is reported without a
    // handshake; checkPin() parses it again for the comparison.
    std::vector<std::vector<uint8_t>> pins;
    if (!settings.pin.value.empty() && !parsePins(settings.pin.value, pins)) {
        return Status::failure(
            settings.pin.variable +
            " is not a SHA-256 fingerprint (64 hex digits, colons allowed, several "
            "separated by commas; `openssl x509 -noout -fingerprint -sha256 -in CERT`)");
    }
    auto session = std::make_unique<Session>();
    session->io.fd = fd;
    session->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!session->ctx || socketMethod() == nullptr) {
        return Status::failure("cannot set up TLS: " + openSslText());
    }
    SSL_CTX *ctx = session->ctx.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, recordVerification);
    SSL_CTX_set_max_cert_list(ctx, kMaxCertificateList);
    // The moving buffer mode is needed because write() repeats an unfinished record from stalled_,
    // a copy at another address, which OpenSSL would otherwise reject as a bad retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A serial port server sends the line's bytes in many small records:
    // one receive for all that arrived, not two (header, body) per record.
    // read() always asks OpenSSL before it waits on the socket, so records
    // read ahead are never left waiting.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (Status s = loadTrust(ctx, settings.ca); !s.ok()) return s;
    if (Status s = loadClientCertificate(ctx, settings); !s.ok()) return s;
    // Called on a client when the server asks for a certificate: remembered
    // so that a server that hangs up afterwards can be explained.
    SSL_CTX_set_cert_cb(
        ctx,
        [](SSL *ssl, void *arg) {
            auto *s = static_cast<Session *>(arg);
            s->certificateRequested = true;
            // A null certificate means that none was loaded. Returning 1 lets the handshake go on,
            // and the server decides whether it accepts a client without one.
            s->certificateSent = SSL_get_certificate(ssl) != nullptr;
            return 1;
        },
        session.get());

    session->ssl.reset(SSL_new(ctx));
    BIO *bio = session->ssl ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr) {
        return Status::failure("cannot set up TLS: " + openSslText());
    }
    BIO_set_data(bio, &session->io);
    SSL *ssl = session->ssl.get();
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, session.get());

    const std::string name = settings.serverName.value.empty() ? host : settings.serverName.value;
    // An address is compared with the certificate's IP entries and no server name is sent, as SNI
    // carries host names alone. A name is both sent and checked: "*.example.com" can match,
    // "www*.example.com" cannot.
    if (isAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }
    // Moved before the handshake because handshakeFailure() and checkPin() read session_. The
    // Session itself keeps its address, so the pointers given to OpenSSL stay valid.
    session_ = std::move(session);

    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so an old entry would make a
        // mere retry look like a failure. read() and write() clear it before each call for the
        // same reason.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                session_.reset();
                return Status::failure(
                    "TLS handshake time-out: the server did not complete the handshake "
                    "in time (is it a TLS port? is the server overloaded?)");
            }
            continue;
        }
        Status failed = Status::failure(handshakeFailure(ERR_peek_error(), e));
        ERR_clear_error();
        session_.reset();
        return failed;
    }
    // The pin is compared after the handshake but before connect() returns, so a mismatch drops
    // the session before the caller can send anything.
    if (!pins.empty()) {
        if (Status s = checkPin(); !s.ok()) {
            session_.reset();
            return s;
        }
    }
    return {};
}

// Tries the most telling cause first: a verification error, then an alert from the server, an
// answer that is not TLS, a closed connection and a socket error. Verification leads because its
// failure also leaves a more general error in the queue. It needs session_, so connect() resets
// that afterwards.
std::string TlsStream::handshakeFailure(unsigned long error, int sslError) const {
    SSL *ssl = session_->ssl.get();
    long verify = session_->verifyError;
    X509 *peer = session_->verifyCertificate.get();
    X509Ptr presented(SSL_get1_peer_certificate(ssl));
    if (peer == nullptr) peer = presented.get();
    if (verify == X509_V_OK) verify = SSL_get_verify_result(ssl);
    const std::string ca =
        settings_.ca.value.empty() ? "the system's trust store" : named(settings_.ca);
    if (verify != X509_V_OK && peer) {
        switch (verify) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_SIGNATURE_FAILURE:
                return "unknown CA: the server's certificate (" + subjectText(peer) +
                       ", issued by " + issuerText(peer) + ") does not chain to a CA in " + ca +
                       "; set " + settings_.ca.variable + " to the CA that signed it";
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH: {
                const std::string name =
                    settings_.serverName.value.empty() ? host_ : settings_.serverName.value;
                return "name mismatch: the server's certificate is for " + certificateNames(peer) +
                       ", not " + name + "; connect by a name it carries, or set " +
                       settings_.serverName.variable + " to one";
            }
            case X509_V_ERR_CERT_HAS_EXPIRED:
                return "expired: the server's certificate (" + subjectText(peer) + ") expired on " +
                       asn1Time(X509_get0_notAfter(peer)) + "; the server needs a new certificate";
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return "not yet valid: the server's certificate (" + subjectText(peer) +
                       ") is valid from " + asn1Time(X509_get0_notBefore(peer)) +
                       "; check this machine's clock";
            default:
                return std::string("the server's certificate failed verification: ") +
                       X509_verify_cert_error_string(verify);
        }
    }
    const int reason = error != 0 ? ERR_GET_REASON(error) : 0;
    const bool certificateRequested = session_->certificateRequested;
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        const std::string alert = alertText(reason);
        if (certificateRequested) {
            return closedReason() + " (alert: " + alert + ")";
        }
        // This reason is itself an alert, 1000 + 70, so it has to be tested inside the alert range
        // and not with the version errors below.
        if (reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
            return "the server does not speak TLS 1.2 or later (alert: " + alert + ")";
        }
        return "the server refused the TLS handshake (alert: " + alert + ")";
    }
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_UNSUPPORTED_PROTOCOL) {
        return "the server does not speak TLS on this port (is it a plain rfc2217:// or tcp:// "
               "port?)";
    }
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
        (sslError == SSL_ERROR_SYSCALL && session_->io.lastError == 0)) {
        if (certificateRequested) return closedReason();
        return "the server closed the connection during the TLS handshake";
    }
    if (sslError == SSL_ERROR_SYSCALL) {
        return "TLS handshake: " + vtl::errorText(session_->io.lastError);
    }
    return "TLS handshake failed: " +
           std::string(error != 0 && ERR_reason_error_string(error) != nullptr
                           ? ERR_reason_error_string(error)
                           : "unknown error");
}

// With TLS 1.3 the client finishes its handshake before the server has judged the certificate, so
// a refusal can surface at the first read(). The answer comes from what the certificate callback
// recorded and is gone once shutdown() drops the session.
std::string TlsStream::closedReason() const {
    if (!session_ || !session_->certificateRequested) return {};
    if (!session_->certificateSent) {
        return "no client certificate accepted: the server requires one and none was given; "
               "set " +
               settings_.cert.variable + " and " + settings_.key.variable;
    }
    return "no client certificate accepted: the server did not accept " + named(settings_.cert) +
           " (signed by a CA it does not trust, or for a user it does not know)";
}

// The parse result is not tested because connect() has already refused a malformed list. One
// matching pin is enough, so the old and the new certificate can both be listed during a renewal.
Status TlsStream::checkPin() const {
    std::vector<std::vector<uint8_t>> pins;
    parsePins(settings_.pin.value, pins);
    X509Ptr peer(SSL_get1_peer_certificate(session_->ssl.get()));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!peer || X509_digest(peer.get(), EVP_sha256(), digest, &length) != 1 || length != 32) {
        return Status::failure("pin mismatch: cannot take the SHA-256 of the server's certificate");
    }
    for (const auto &pin : pins) {
        if (std::equal(pin.begin(), pin.end(), digest)) return {};
    }
    return Status::failure(
        "pin mismatch: the server's certificate (" + subjectText(peer.get()) + ") has SHA-256 " +
        hex(digest, length) + ", which " + settings_.pin.variable +
        " does not name; if the server's certificate was renewed, update the pin");
}

long TlsStream::read(uint8_t *data, size_t n, std::chrono::steady_clock::time_point deadline,
                     int &error) {
    if (!session_) {
        error = EBADF;
        return -1;
    }
    SSL *ssl = session_->ssl.get();
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int r = SSL_read_ex(ssl, data, n, &got);
        // A successful read brings at least one byte, which leaves 0 free to mean that the time
        // ran out.
        if (r == 1) return static_cast<long>(got);
        const int e = SSL_get_error(ssl, r);
        // OpenSSL may have to write during a read, or read during a write, for its own protocol
        // messages, so the wait follows the reported need and not the method's direction.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return 0;
            continue;
        }
        const unsigned long code = ERR_peek_error();
        const int reason = code != 0 ? ERR_GET_REASON(code) : 0;
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
            (e == SSL_ERROR_SYSCALL && session_->io.lastError == 0)) {
            error = EPIPE;
        } else if (e == SSL_ERROR_SYSCALL) {
            error = session_->io.lastError;
        } else {
            failure_ =
                reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256
                    ? std::string("the server sent the TLS alert \"") + alertText(reason) + "\""
                : code != 0 && ERR_reason_error_string(code) != nullptr
                    ? std::string("TLS error: ") + ERR_reason_error_string(code)
                    : std::string("TLS error");
            error = EPROTO;
        }
        // OpenSSL forbids SSL_shutdown() after a fatal error; this flag makes shutdown() leave it
        // out.
        broken_ = true;
        return -1;
    }
}

IoStatus TlsStream::write(const uint8_t *data, size_t n,
                          std::chrono::steady_clock::time_point deadline, size_t &sent,
                          int &error) {
    sent = 0;
    if (!session_) {
        error = EBADF;
        return IoStatus::kError;
    }
    SSL *ssl = session_->ssl.get();
    // One call: the stalled record first (it must be offered again with the
    // same bytes), then the caller's bytes in chunks.
    auto push = [&](const uint8_t *bytes, size_t size, size_t &written) {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_write_ex(ssl, bytes, size, &written);
            if (r == 1) return IoStatus::kOk;
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    return IoStatus::kTimeout;
                }
                continue;
            }
            const unsigned long code = ERR_peek_error();
            ERR_clear_error();
            if (e == SSL_ERROR_SYSCALL) {
                error = session_->io.lastError != 0 ? session_->io.lastError : EPIPE;
            } else {
                failure_ = std::string("TLS error: ") +
                           (code != 0 && ERR_reason_error_string(code) != nullptr
                                ? ERR_reason_error_string(code)
                                : "unknown");
                error = EPROTO;
            }
            broken_ = true;
            return IoStatus::kError;
        }
    };
    // When the old record still cannot leave in time, sent stays 0: none of the caller's new bytes
    // were taken.
    while (!stalled_.empty()) {
        size_t written = 0;
        const IoStatus s = push(stalled_.data(), stalled_.size(), written);
        if (s != IoStatus::kOk) return s;
        stalled_.erase(stalled_.begin(), stalled_.begin() + static_cast<long>(written));
    }
    while (sent < n) {
        const size_t chunk = std::min(n - sent, kMaxChunk);
        size_t written = 0;
        const IoStatus s = push(data + sent, chunk, written);
        if (s == IoStatus::kTimeout) {
            // The record is built and partly out: it goes on the next call.
            stalled_.assign(data + sent, data + sent + chunk);
            // The copied bytes count as sent although the result is kTimeout, so the caller must
            // not offer them again. For n = 20000 the chunks are 16384 and 3616 bytes; if the
            // second times out, stalled_ holds 3616 and sent is 20000.
            sent += chunk;
        }
        if (s != IoStatus::kOk) return s;
        sent += written;
    }
    return IoStatus::kOk;
}

void TlsStream::shutdown() {
    if (session_ && !broken_) {
        ERR_clear_error();
        SSL_shutdown(session_->ssl.get());
        ERR_clear_error();
    }
    // A socket closed with bytes it has not read is reset, and the reset
    // throws away what it still had to send (the last request, the closing
    // alert): read what has arrived (session tickets, a late answer) first,
    // without waiting.
    if (fd_ >= 0) {
        uint8_t sink[4096];
        // Drops at most 16 * 4096 = 65536 bytes, so a server that keeps sending cannot hold up the
        // close; an empty socket, an end of stream or an error stops the loop sooner.
        for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    session_.reset();
    stalled_.clear();
}

}  // namespace vtl::link
