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
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/error_text.h"
#include "port/descriptor_wait.h"

namespace vtl::link {
namespace {

// Key files are small; a larger one is not a key.
constexpr size_t kMaxKeyFile = 1 << 20;
// The server's certificate chain, at most (OpenSSL's default is 100 KiB).
constexpr long kMaxCertificateList = 64 * 1024;

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The socket under the TLS session. OpenSSL's own socket BIO writes with
// write(), which raises SIGPIPE on a connection the server closed; this one
// sends with MSG_NOSIGNAL, as the plain network port does, and keeps the
// errno of the last failure for the messages.
struct SocketIo {
    int fd = -1;
    int lastError = 0;
};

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

long socketControl(BIO *, int command, long, void *) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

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

// The text of the first OpenSSL error queued, and the queue emptied.
std::string openSslText() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    const char *reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
}

bool isAddress(const std::string &host) {
    in6_addr buffer;
    return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

std::string named(const TlsSetting &s) {
    return s.variable + "=" + s.value;
}

// A private key for nobody else's eyes: a regular file that only its owner
// may read or write. Read into `pem`.
Status readPrivateKeyFile(const TlsSetting &key, std::string &pem) {
    const int fd = ::open(key.value.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return Status::failure("cannot read the client key " + key.value + " (" + key.variable +
                               "): " + vtl::errorText(errno));
    }
    struct stat st {};
    Status status;
    if (::fstat(fd, &st) != 0) {
        status = Status::failure("cannot read the client key " + key.value + " (" + key.variable +
                                 "): " + vtl::errorText(errno));
    } else if (!S_ISREG(st.st_mode)) {
        status = Status::failure("the client key " + key.value + " (" + key.variable +
                                 ") is not a file");
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        status = Status::failure("the client key " + key.value + " (" + key.variable +
                                 ") is open to others than its owner (mode " + mode +
                                 "); a private key must be readable by its owner alone: chmod "
                                 "600 " +
                                 key.value);
    } else if (static_cast<size_t>(st.st_size) > kMaxKeyFile) {
        status = Status::failure("the client key " + key.value + " (" + key.variable +
                                 ") is too large for a key");
    }
    if (status.ok()) {
        pem.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < pem.size()) {
            const ssize_t r = ::read(fd, pem.data() + got, pem.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        pem.resize(got);
    }
    ::close(fd);
    return status;
}

// Refuses to ask for a pass phrase: OpenSSL's default would prompt on the
// terminal, in the middle of a flashing run.
int noPassphrase(char *, int, int, void *) {
    return -1;
}

// Whether the file at `path` holds `text` (read as is; false when it cannot
// be read).
bool fileMentions(const std::string &path, const char *text) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

Status loadClientCertificate(SSL_CTX *ctx, const TlsSettings &s) {
    if (s.cert.value.empty()) {
        if (!s.key.value.empty()) {
            return Status::failure(s.key.variable + " is set but no client certificate (" +
                                   s.cert.variable + "): give both, or neither");
        }
        return {};
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert.value.c_str()) != 1) {
        return Status::failure("cannot load the client certificate " + named(s.cert) + ": " +
                               openSslText() + " (a PEM certificate is needed)");
    }
    const TlsSetting &keySource = s.key.value.empty() ? s.cert : s.key;
    // A certificate given alone must carry its key; one that does not is
    // told as the missing key, not as a key file open to others.
    if (s.key.value.empty() && !fileMentions(s.cert.value, "PRIVATE KEY")) {
        return Status::failure("no client key: " + s.key.variable +
                               " is not set and the certificate " + named(s.cert) +
                               " holds no private key; set " + s.key.variable +
                               " to the certificate's key file");
    }
    std::string pem;
    if (Status st = readPrivateKeyFile(keySource, pem); !st.ok()) return st;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    const bool encrypted = pem.find("ENCRYPTED") != std::string::npos;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        ERR_clear_error();
        return Status::failure(
            "cannot load the client key " + named(keySource) +
            (encrypted ? ": it is encrypted with a pass phrase; give the key unencrypted, "
                         "readable by its owner alone"
                       : ": no PEM private key in it"));
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return Status::failure("the client key " + named(keySource) +
                               " does not belong to the certificate " + named(s.cert));
    }
    return {};
}

Status loadTrust(SSL_CTX *ctx, const TlsSetting &ca) {
    if (ca.value.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return Status::failure("cannot load the system's trust store: " + openSslText() +
                                   " (set VTL_TLS_CA)");
        }
        return {};
    }
    struct stat st {};
    if (::stat(ca.value.c_str(), &st) != 0) {
        return Status::failure("cannot read the CA " + named(ca) + ": " + vtl::errorText(errno));
    }
    const bool loaded = S_ISDIR(st.st_mode) ? SSL_CTX_load_verify_dir(ctx, ca.value.c_str()) == 1
                                            : SSL_CTX_load_verify_file(ctx, ca.value.c_str()) == 1;
    if (!loaded) {
        return Status::failure("cannot load the CA " + named(ca) + ": " + openSslText() +
                               " (a PEM file, or a directory hashed by `openssl rehash`)");
    }
    return {};
}

// The names a certificate is for (its DNS and IP subject alternative names,
// else its common name), for the name-mismatch message.
std::string certificateNames(X509 *cert) {
    std::string names;
    auto add = [&](const std::string &name) {
        if (!names.empty()) names += ", ";
        names += name;
    };
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(sans, i);
        if (n->type == GEN_DNS) {
            const ASN1_IA5STRING *s = n->d.dNSName;
            add(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s))));
        } else if (n->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *s = n->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = "?";
            const int length = ASN1_STRING_length(s);
            if (length == 4 || length == 16) {
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text,
                          sizeof text);
            }
            add(text);
        }
    }
    GENERAL_NAMES_free(sans);
    if (names.empty()) {
        char cn[256] = "";
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
            0) {
            add(cn);
        }
    }
    return names.empty() ? "no name" : names;
}

std::string asn1Time(const ASN1_TIME *t) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string subjectText(X509 *cert) {
    char text[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    return text;
}

std::string issuerText(X509 *cert) {
    char text[256] = "";
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof text);
    return text;
}

std::string hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

bool parsePins(const std::string &text, std::vector<std::vector<uint8_t>> &pins) {
    pins.clear();
    std::vector<uint8_t> pin;
    int high = -1;
    auto finish = [&] {
        if (pin.size() != 32 || high >= 0) return false;
        pins.push_back(pin);
        pin.clear();
        return true;
    };
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
            if (high < 0) {
                high = v;
            } else {
                pin.push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
            }
        } else if (c == ',') {
            if (!finish()) return false;
        } else if (c != ':' && c != ' ') {
            return false;
        }
    }
    return finish();
}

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

int recordVerification(int ok, X509_STORE_CTX *store) {
    if (ok == 1) return 1;
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *session = ssl ? static_cast<TlsStream::Session *>(SSL_get_app_data(ssl)) : nullptr;
    if (session != nullptr && session->verifyError == X509_V_OK) {
        session->verifyError = X509_STORE_CTX_get_error(store);
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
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
    session_.reset();
    stalled_.clear();
    failure_.clear();
    broken_ = false;
    fd_ = fd;
    host_ = host;
    settings_ = settings;
    ERR_clear_error();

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
    if (isAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
    }
    session_ = std::move(session);

    for (;;) {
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
    if (!pins.empty()) {
        if (Status s = checkPin(); !s.ok()) {
            session_.reset();
            return s;
        }
    }
    return {};
}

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
        if (r == 1) return static_cast<long>(got);
        const int e = SSL_get_error(ssl, r);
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
        for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    session_.reset();
    stalled_.clear();
}

}  // namespace vtl::link
