/*
 * Loads a client certificate with its key, and the trusted CAs, into an OpenSSL context, and turns
 * certificate details into text for messages. Failures come back as a Status whose text names the
 * setting at fault, mostly as variable=value. OpenSSL keeps its errors in a queue per thread, so
 * the failure paths that follow a failed OpenSSL load either take their text from it through
 * openSslText or clear it, lest a later failure report an old cause. The pin parser at the end
 * stands apart and works on plain text.
 */
#include "port/tls_certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "port/tls_stream.h"

namespace vtl::link {
namespace tls {
namespace {

// Key files are small; a larger one is not a key.
constexpr size_t kMaxKeyFile = 1 << 20;

}  // namespace

// The text of the first OpenSSL error queued, and the queue emptied.
std::string openSslText() {
    // Takes the oldest entry, usually the nearest to the cause; the clear then drops those queued
    // after it.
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

namespace {

// A private key for nobody else's eyes: a regular file that only its owner
// may read or write. Read into `pem`.
Status readPrivateKeyFile(const TlsSetting &key, std::string &pem) {
    // Opened before it is checked: fstat and the reads use this descriptor, so the file examined
    // is the file read, even if the path is replaced meanwhile.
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
        // The mask keeps the group and other bits: 0640 leaves 040 and is refused, while 0600 and
        // 0400 leave nothing and pass. Four octal digits and the terminator fit in the buffer.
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
        // A read may return less than asked or be interrupted by a signal, so it goes on until the
        // size is reached. If the file ends early, the resize below trims the unread tail.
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

}  // namespace

// Refuses to ask for a pass phrase: OpenSSL's default would prompt on the
// terminal, in the middle of a flashing run.
int noPassphrase(char *, int, int, void *) {
    // A negative result makes OpenSSL give up on decrypting, so the PEM read returns null and
    // loadClientCertificate can report the pass phrase in its own words.
    return -1;
}

namespace {

// Whether the file at `path` holds `text` (false when it cannot be read).
bool fileMentions(const std::string &path, const char *text) {
    std::ifstream in(path, std::ios::binary);
    // A file that could not be opened gives an empty string, in which the text is not found.
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

}  // namespace

// With neither setting given it succeeds and leaves the context without a client certificate; a
// key without a certificate is an error. The certificate goes in before the key, because the final
// check compares the key with the certificate already in the context.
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
    // With no key setting, the certificate file serves as the key file too, and then the
    // owner-only rule of readPrivateKeyFile applies to it as well.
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
    // The BIO reads straight from the string's memory without copying it, so the string must stay
    // untouched until the key is parsed. The size limit on key files keeps the cast to int in
    // range.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    // Must be looked up before the next line wipes the text. The word occurs in both PEM forms of
    // a protected key, "BEGIN ENCRYPTED PRIVATE KEY" and "Proc-Type: 4,ENCRYPTED".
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
    // The context takes its own reference to the key, so the local pointer may release its one on
    // return.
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
    // Tells a directory from a file, which need different loaders, and gives a plain system error
    // for a path that does not exist.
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
    // Returns a newly allocated list, freed below, or null when the certificate has no such
    // extension; the free accepts null too.
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(sans, i);
        if (n->type == GEN_DNS) {
            // The length is taken from the string itself, since ASN.1 data may contain zero bytes.
            const ASN1_IA5STRING *s = n->d.dNSName;
            add(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s))));
        } else if (n->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *s = n->d.iPAddress;
            // Stays "?" for an address that is neither 4 bytes (IPv4) nor 16 (IPv6) long.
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
    // Also reached when the extension holds only other kinds of names, such as e-mail addresses.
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
    // The data belongs to the BIO, so it is copied into the string before the BIO is freed on
    // return.
    return std::string(data, static_cast<size_t>(n));
}

std::string subjectText(X509 *cert) {
    char text[256] = "";
    // Given a buffer, OpenSSL writes into it and cuts a longer name to fit; given none, it would
    // allocate one that the caller has to free.
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    return text;
}

std::string issuerText(X509 *cert) {
    char text[256] = "";
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof text);
    return text;
}

// Bytes 0x0A and 0xFF become "0A:FF"; no bytes give an empty string. parsePins reads this form
// back when there are 32 bytes.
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

}  // namespace tls

// Reads pins of 32 bytes in hex, separated by commas. Empty text, or a comma at either end, is
// refused, since each pin must be complete. On failure `pins` may still hold those finished before
// the bad one, so use it only after true.
bool parsePins(const std::string &text, std::vector<std::vector<uint8_t>> &pins) {
    pins.clear();
    std::vector<uint8_t> pin;
    // The first digit of a byte while it waits for its second, or -1 when none is waiting.
    int high = -1;
    auto finish = [&] {
        // A waiting digit means an odd number of digits, so the pin is refused even when 32 whole
        // bytes came before it.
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
                // "A" then "f" gives 10 << 4 | 15, which is 0xAF.
                pin.push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
            }
        } else if (c == ',') {
            if (!finish()) return false;
        } else if (c != ':' && c != ' ') {
            return false;
        }
    }
    // The last pin has no comma after it, so it is checked and stored here.
    return finish();
}

}  // namespace vtl::link
