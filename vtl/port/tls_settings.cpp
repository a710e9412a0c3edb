#include "port/tls_settings.h"

#include <cstdlib>

namespace vtl::link {
namespace {

TlsSetting fromEnvironment(const std::string &name, int port) {
    if (port >= 0) {
        const std::string perPort = name + "_" + std::to_string(port);
        if (const char *value = std::getenv(perPort.c_str())) return {value, perPort};
    }
    const char *value = std::getenv(name.c_str());
    return {value != nullptr ? value : "", name};
}

}  // namespace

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
