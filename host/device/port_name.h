// How a front end tells the two kinds of port name apart: a network URL
// (SCHEME://HOST:PORT, where the library's network ports live) or a device
// path. The library decides what each scheme means; a front end only needs
// to know whether a name is a file it can look for, and whether a URL runs
// inside TLS (and so takes TLS settings).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vtlflash {

// "rfc2217://rack1:4001", "tcp+tls://[::1]:4001": true; "/dev/ttyUSB0": false.
inline bool isPortUrl(std::string_view port) {
    return port.find("://") != std::string_view::npos;
}

// A URL whose scheme ends in "+tls" (rfc2217+tls://, tcp+tls://).
inline bool isTlsPortUrl(std::string_view port) {
    const size_t scheme = port.find("://");
    return scheme != std::string_view::npos && port.substr(0, scheme).ends_with("+tls");
}

}  // namespace vtlflash
