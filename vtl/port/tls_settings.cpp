/*
 * Gathers the five TLS settings of a connection from environment variables and from a URL's query
 * string. Each value travels with the name of its source, so that a later error can say which
 * setting to change. tlsSettingsFromEnvironment() fills a whole struct, while applyTlsQuery()
 * overwrites in such a struct just the fields that the query names.
 */
#include "port/tls_settings.h"

#include <cstdlib>
#include <utility>

namespace vtl::link {
namespace {

TlsSetting fromEnvironment(const std::string &name, int port) {
    if (port >= 0) {
        const std::string perPort = name + "_" + std::to_string(port);
        // getenv() gives null just for an unset variable, so an empty per-port value returns here
        // and hides the plain one. For port 4000, VTL_TLS_CA_4000 is tried before VTL_TLS_CA.
        if (const char *value = std::getenv(perPort.c_str())) return {value, perPort};
    }
    const char *value = std::getenv(name.c_str());
    return {value != nullptr ? value : "", name};
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; false on a malformed one.
bool decode(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%2" the escape starts at 1, and 3 < 3 is
        // false, so it is malformed. "%26" gives 2 * 16 + 6 = 38, the '&'.
        const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

Status applyTlsQuery(const std::string &query, TlsSettings &settings) {
    // Changes go to a copy that is assigned back after the last parameter passes, so an early
    // return cannot leave half of a query applied.
    TlsSettings s = settings;
    struct Parameter {
        const char *name;
        TlsSetting TlsSettings::*field;
        bool file;
        bool seen;
    } parameters[] = {{"ca", &TlsSettings::ca, true, false},
                      {"cert", &TlsSettings::cert, true, false},
                      {"key", &TlsSettings::key, true, false},
                      {"pin", &TlsSettings::pin, false, false},
                      {"name", &TlsSettings::serverName, false, false}};
    size_t at = 0;
    // With <=, a trailing '&' yields one last empty item, which fails for want of '='.
    while (!query.empty() && at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        at = end + 1;
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            return Status::failure("TLS parameter '" + item +
                                   "' has no value (write NAME=VALUE; the URL takes ca, cert, "
                                   "key, pin and name)");
        const std::string name = item.substr(0, equals);
        Parameter *p = nullptr;
        for (Parameter &candidate : parameters)
            if (name == candidate.name) p = &candidate;
        if (p == nullptr)
            return Status::failure("unknown TLS parameter '" + name +
                                   "' (the URL takes ca, cert, key, pin and name)");
        if (p->seen) return Status::failure("TLS parameter '" + name + "' is given twice");
        p->seen = true;
        std::string value;
        // Decoding follows the split at '&' and at the first '=', so an escaped '&' stays inside
        // its value.
        if (!decode(item.substr(equals + 1), value))
            return Status::failure("TLS parameter '" + name +
                                   "' has a malformed escape (%XX, two hex digits)");
        const bool oneLine =
            value.find('\n') == std::string::npos && value.find('\0') == std::string::npos;
        if (p->file && (!oneLine || value.find("-----BEGIN") != std::string::npos))
            return Status::failure("TLS parameter '" + name +
                                   "' must name a file: certificates and keys are never "
                                   "written into a URL");
        if (!oneLine) return Status::failure("TLS parameter '" + name + "' must be one line");
        s.*(p->field) = {std::move(value), "the URL's " + name};
    }
    settings = std::move(s);
    return {};
}

TlsSettings tlsSettingsFromEnvironment(int port) {
    TlsSettings s;
    s.ca = fromEnvironment("VTL_TLS_CA", port);
    s.serverName = fromEnvironment("VTL_TLS_SERVER_NAME", port);
    s.cert = fromEnvironment("VTL_TLS_CERT", port);
    s.key = fromEnvironment("VTL_TLS_KEY", port);
    s.pin = fromEnvironment("VTL_TLS_PIN", port);
    return s;
}

}  // namespace vtl::link
