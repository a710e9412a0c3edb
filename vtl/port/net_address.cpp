// What a network port's URL names: the scheme, the host and port, and a TLS
// URL's own settings (checked here, applied when the port opens).
#include <algorithm>
#include <cctype>
#include <string>

#include "port/net_port.h"
#include "port/tls_settings.h"

namespace vtl::link {

// Looks at the lower-case scheme alone, so a path accepted here can still fail in
// parseNetAddress().
bool isNetworkPath(const std::string &path) {
    return path.starts_with("rfc2217://") || path.starts_with("tcp://") ||
           path.starts_with("rfc2217+tls://") || path.starts_with("tcp+tls://");
}

Status parseNetAddress(const std::string &path, NetAddress &address) {
    NetAddress a;
    std::string rest;
    const size_t scheme = path.find("://");
    // Without "://" the name is empty and is refused below, so `scheme + 3` is computed only from
    // a position that was found.
    const std::string name = scheme == std::string::npos ? "" : path.substr(0, scheme);
    if (name == "rfc2217" || name == "rfc2217+tls") {
        a.rfc2217 = true;
    } else if (name != "tcp" && name != "tcp+tls") {
        return Status::failure(
            "not a network port (rfc2217://HOST:PORT, tcp://HOST:PORT, or the same with +tls)");
    }
    a.tls = name.ends_with("+tls");
    rest = path.substr(scheme + 3);
    // The query is cut off before host and port are split; otherwise a ':' inside it could be
    // taken for the one before the port.
    if (const size_t query = rest.find('?'); query != std::string::npos) {
        if (!a.tls)
            return Status::failure(
                "settings after '?' are TLS settings: only a +tls URL takes "
                "them");
        a.tlsQuery = rest.substr(query + 1);
        rest.resize(query);
        // Thrown away after the check: NetPort::startTls() applies the query again, over the
        // settings it really uses.
        TlsSettings check;
        if (Status s = applyTlsQuery(a.tlsQuery, check); !s.ok()) return s;
    }
    size_t colon;
    if (rest.starts_with("[")) {
        const size_t close = rest.find(']');
        // The length test has to come before `rest[close + 1]` is read, as ']' may be the last
        // character.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return Status::failure("malformed address (an IPv6 address is written [ADDRESS]:PORT)");
        }
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return Status::failure("malformed address (no :PORT)");
        }
        a.host = rest.substr(0, colon);
        // The last colon was taken as the separator, so "::1:80" leaves host "::1", which is
        // refused for want of brackets.
        if (a.host.find(':') != std::string::npos) {
            return Status::failure("malformed address (an IPv6 address is written [ADDRESS]:PORT)");
        }
    }
    a.port = rest.substr(colon + 1);
    if (a.host.empty()) {
        return Status::failure("malformed address (no host)");
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const bool digits = !a.port.empty() && std::all_of(a.port.begin(), a.port.end(), isDigit);
    // A service name as /etc/services writes them: letters, digits, '-' and
    // '_', not all digits.
    const bool service =
        !digits && !a.port.empty() && a.port.size() <= 32 &&
        std::all_of(a.port.begin(), a.port.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    // A service name stays text, for the resolver to look up when the port connects.
    if (service) {
        address = a;
        return {};
    }
    // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
    // overflow. "000080" is refused for its length.
    if (!digits || a.port.size() > 5 || std::stoul(a.port) == 0 || std::stoul(a.port) > 65535) {
        return Status::failure(
            "malformed address (the port must be a number from 1 to 65535 or a service name)");
    }
    // Drops leading zeros, so "0080" is stored as "80".
    a.port = std::to_string(std::stoul(a.port));
    address = a;
    return {};
}

}  // namespace vtl::link
