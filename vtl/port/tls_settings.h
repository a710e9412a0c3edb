// What a TLS network port (rfc2217+tls://, tcp+tls://) verifies and presents,
// taken from the environment:
//
//   VTL_TLS_CA           CA certificates (PEM file, or a directory hashed by
//                        `openssl rehash`) that the server's certificate must
//                        chain to; unset: the system's trust store
//   VTL_TLS_SERVER_NAME  the name the server's certificate must carry;
//                        unset: the URL's host (name or address)
//   VTL_TLS_CERT         client certificate (PEM; the chain may follow it)
//   VTL_TLS_KEY          its private key (PEM, unencrypted, readable by its
//                        owner alone); unset: the key is in VTL_TLS_CERT's file
//   VTL_TLS_PIN          SHA-256 of the server's certificate (64 hex digits,
//                        colons allowed, several separated by commas), checked
//                        on top of the CA and the name
//
// Each has a form for one port number N, VTL_TLS_CA_<N> etc., that wins over
// the plain one for port N when it is set, even to an empty value (which
// then means "none": the system's trust store, no client certificate, no
// pin). A program that serves many ports (a station with one port number per
// channel) sets VTL_PORT_<N> and these per channel before its threads start.
//
// Thread-safety: reads the environment only (getenv); nobody may change the
// environment at the same time.
#pragma once

#include <string>

namespace vtl::link {

struct TlsSetting {
    std::string value;
    std::string variable;  // the variable it came from, for messages
};

// Unset by default, each named by its plain variable.
struct TlsSettings {
    TlsSetting ca{"", "VTL_TLS_CA"};
    TlsSetting serverName{"", "VTL_TLS_SERVER_NAME"};
    TlsSetting cert{"", "VTL_TLS_CERT"};
    TlsSetting key{"", "VTL_TLS_KEY"};
    TlsSetting pin{"", "VTL_TLS_PIN"};
};

// The settings of port number `port` (a negative number: the plain
// variables only).
TlsSettings tlsSettingsFromEnvironment(int port);

}  // namespace vtl::link
