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
// pin).
//
// A TLS URL may carry its own settings as query parameters, which win over
// the variables for that URL alone (an empty value again means "none"):
//
//   tcp+tls://HOST:PORT?ca=FILE&cert=FILE&key=FILE&pin=HEX&name=NAME
//
// ca, cert and key name files (never the PEM text itself: a URL is shown in
// messages, logs and records); pin and name are as above. A parameter may
// be given once; %XX stands for a byte (%26 for '&' in a file name). A
// program that opens ports by path (VTL_InitHandleByPath, one URL per
// channel) gives each channel its settings so, with no environment to set.
//
// Thread-safety: reads the environment only (getenv); nobody may change the
// environment at the same time.
#pragma once

#include <string>

#include "common/status.h"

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

// Applies the query parameters of a TLS URL (the text after '?', without
// it; empty: none) over `settings`. A failure names the fault (an unknown or repeated
// parameter, PEM text instead of a file, a malformed escape) and leaves
// `settings` as it was.
Status applyTlsQuery(const std::string &query, TlsSettings &settings);

}  // namespace vtl::link
