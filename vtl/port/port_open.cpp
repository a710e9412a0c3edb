/*
 * Tries candidate paths one at a time, each on a port object of its own, and hands the first one
 * that opens to the caller, who then owns it. A path gets a single attempt; a number walks
 * portPaths() in order and gathers the cause of each failure. Failure comes back as null with the
 * text in error.
 */
#include "port/port_open.h"

#include "port/net_port.h"

namespace vtl::link {

std::unique_ptr<SerialPort> openPortPath(const std::string &path, uint32_t baud,
                                         std::string &error) {
    if (path.empty()) {
        error = "no port named";
        return nullptr;
    }
    std::unique_ptr<SerialPort> p;
    if (isNetworkPath(path))
        p = std::make_unique<NetPort>();
    else
        p = makeLocalPort();
    const Status opened = p->open(path, baud);
    if (!opened.ok()) {
        // Worded as a numbered port's failure, so a caller reads both alike.
        error = path + ": no device could be opened (" + opened.message() + ")";
        return nullptr;
    }
    return p;
}

std::unique_ptr<SerialPort> openPortNumber(int port, uint32_t baud, std::string &path,
                                           std::string &error, PortFactory make) {
    if (port < 0) {
        error = "port " + std::to_string(port) + ": not a port number";
        return nullptr;
    }
    std::string tried;
    for (const std::string &candidate : portPaths(port)) {
        std::unique_ptr<SerialPort> p;
        if (make != nullptr) {
            p = make();
        } else if (isNetworkPath(candidate)) {
            // The number goes along so that this port's own TLS settings win over the plain ones;
            // openPortPath() has no number to give.
            p = std::make_unique<NetPort>(port);
        } else {
            p = makeLocalPort();
        }
        const Status opened = p->open(candidate, baud);
        if (opened.ok()) {
            path = candidate;
            return p;
        }
        // Two failed paths a and b read as a: missing; b: busy.
        if (!tried.empty()) tried += "; ";
        tried += candidate + ": " + opened.message();
    }
    error = "port " + std::to_string(port) + ": no device could be opened (" + tried + ")";
    return nullptr;
}

}  // namespace vtl::link
