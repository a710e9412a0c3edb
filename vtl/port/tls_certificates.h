// The certificate side of a TLS port (tls_stream.cpp is the stream): what
// the client trusts and shows (the CA, the client certificate and its key,
// read with the checks a private key deserves), the names, dates and
// fingerprints of a certificate for the messages, and OpenSSL's owners.
// Internal to the port layer.
//
// Thread-safety: plain functions; each call works on its own OpenSSL
// objects.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "port/tls_settings.h"

namespace vtl::link::tls {

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The text of the first OpenSSL error queued, and the queue emptied.
std::string openSslText();
// Whether `host` is an IPv4 or IPv6 address (else a name).
bool isAddress(const std::string &host);
// "VARIABLE=VALUE", how messages name a setting.
std::string named(const TlsSetting &s);
// OpenSSL's pass phrase callback: there is never a prompt.
int noPassphrase(char *, int, int, void *);
// Loads the client certificate and its key of `s` into `ctx` (nothing when
// none is set); a failure names the file and why.
Status loadClientCertificate(SSL_CTX *ctx, const TlsSettings &s);
// Loads the CA (a file or a hashed folder), or the system's trust store.
Status loadTrust(SSL_CTX *ctx, const TlsSetting &ca);
// The names a certificate is for, for the name-mismatch message.
std::string certificateNames(X509 *cert);
std::string asn1Time(const ASN1_TIME *t);
std::string subjectText(X509 *cert);
std::string issuerText(X509 *cert);
// Bytes as upper-case hex pairs separated by colons.
std::string hex(const uint8_t *bytes, size_t n);

}  // namespace vtl::link::tls
