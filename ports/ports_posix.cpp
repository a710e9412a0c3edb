#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "port/net_port.h"
#include "port/tty_port.h"
#include "ports.h"

namespace vtlports {
namespace fs = std::filesystem;
namespace {

constexpr const char *kVariablePrefix = "VTL_PORT_";

// A port number as the library writes it into a variable name: decimal, no
// sign, no leading zero.
std::optional<int> portNumber(const std::string &digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoi(digits);
}

std::string firstLine(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

fs::path canonicalOr(const fs::path &path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// The USB device above a tty in sysfs: the nearest parent of its device
// folder that carries idVendor.
std::optional<UsbInfo> usbInfo(const Roots &roots, const std::string &ttyName) {
    std::error_code ec;
    const fs::path sysRoot = canonicalOr(roots.sys);
    fs::path dir = fs::canonical(fs::path(roots.sys) / "class/tty" / ttyName / "device", ec);
    if (ec) return std::nullopt;
    for (; !dir.empty() && dir != sysRoot && dir != dir.root_path(); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        return UsbInfo{firstLine(dir / "idVendor"), firstLine(dir / "idProduct"),
                       firstLine(dir / "manufacturer"), firstLine(dir / "product"),
                       firstLine(dir / "serial")};
    }
    return std::nullopt;
}

// A ttyS whose sysfs type is 0 has no UART behind it: the kernel makes
// such nodes for legacy ports that are not there.
bool serialWithoutHardware(const Roots &roots, const std::string &ttyName) {
    if (ttyName.rfind("ttyS", 0) != 0) return false;
    const fs::path type = fs::path(roots.sys) / "class/tty" / ttyName / "type";
    std::error_code ec;
    return fs::exists(type, ec) && firstLine(type) == "0";
}

// by-id link -> the device it resolves to.
std::multimap<std::string, std::string> byIdLinks(const Roots &roots) {
    std::multimap<std::string, std::string> links;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fs::path(roots.dev) / "serial/by-id", ec)) {
        links.emplace(canonicalOr(entry.path()).string(), entry.path().string());
    }
    return links;
}

Candidate describe(const Roots &roots, const std::multimap<std::string, std::string> &byId,
                   const std::string &path, const Options &options) {
    Candidate c;
    c.path = path;
    const fs::path real = canonicalOr(path);
    auto [first, last] = byId.equal_range(real.string());
    for (auto it = first; it != last; ++it) c.byId.push_back(it->second);
    const std::string ttyName = real.filename().string();
    c.usb = usbInfo(roots, ttyName);
    c.noHardware = serialWithoutHardware(roots, ttyName);
    c.state = options.probe ? probeState(path) : "not probed";
    return c;
}

}  // namespace

std::string probeState(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return vtl::link::openFailure(errno, vtl::link::BusyText::kWord);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int error = errno;
    ::close(fd);  // also drops the lock
    if (locked) return "free";
    return vtl::link::openFailure(error, vtl::link::BusyText::kWord);
}

std::vector<PortEntry> findPorts(const Roots &roots, const Environment &environment,
                                 const Options &options) {
    std::map<int, PortEntry> ports;
    const auto byId = byIdLinks(roots);

    // A variable takes the port whatever the device search would find.
    for (const auto &[name, value] : environment) {
        if (name.rfind(kVariablePrefix, 0) != 0 || value.empty()) continue;
        auto number = portNumber(name.substr(std::strlen(kVariablePrefix)));
        if (!number) continue;
        PortEntry &entry = ports[*number];
        entry.number = *number;
        entry.fromVariable = name;
        entry.remote = vtl::link::isNetworkPath(value);
        entry.candidates.clear();
        if (entry.remote)
            entry.candidates.push_back({value, {}, std::nullopt, false, "remote, not probed", ""});
        else
            entry.candidates.push_back(describe(roots, byId, value, options));
    }

    std::error_code ec;
    for (const auto &file : fs::directory_iterator(roots.dev, ec)) {
        const std::string name = file.path().filename().string();
        for (const char *prefix : vtl::link::kPortDeviceNames) {
            const size_t length = std::strlen(prefix);
            if (name.compare(0, length, prefix) != 0) continue;
            auto number = portNumber(name.substr(length));
            if (!number) continue;
            PortEntry &entry = ports[*number];
            if (!entry.fromVariable.empty()) break;
            entry.number = *number;
            Candidate c = describe(roots, byId, file.path().string(), options);
            if (!c.noHardware || options.all) entry.candidates.push_back(std::move(c));
            break;
        }
    }

    std::vector<PortEntry> list;
    for (auto &[number, entry] : ports) {
        if (entry.candidates.empty()) continue;
        if (entry.fromVariable.empty()) {
            // The search's order: ttyUSB, then ttyACM, then ttyS.
            auto rank = [](const Candidate &c) {
                const std::string name = fs::path(c.path).filename().string();
                int i = 0;
                for (const char *prefix : vtl::link::kPortDeviceNames) {
                    if (name.rfind(prefix, 0) == 0 &&
                        portNumber(name.substr(std::strlen(prefix))).has_value())
                        return i;
                    ++i;
                }
                return i;
            };
            std::stable_sort(
                entry.candidates.begin(), entry.candidates.end(),
                [&](const Candidate &a, const Candidate &b) { return rank(a) < rank(b); });
        }
        list.push_back(std::move(entry));
    }
    return list;
}

int run(const std::vector<std::string> &args, const Environment &environment, std::ostream &out,
        std::ostream &err) {
    Roots roots;
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--no-probe") {
            options.probe = false;
        } else if (a == "--all") {
            options.all = true;
        } else if ((a == "--dev-root" || a == "--sys-root") && i + 1 < args.size()) {
            (a == "--dev-root" ? roots.dev : roots.sys) = args[++i];
        } else if (a == "-h" || a == "--help") {
            out << "usage: vtl-ports [--no-probe] [--all] [--dev-root DIR] [--sys-root DIR]\n";
            return 0;
        } else {
            err << "vtl-ports: unknown argument: " << a << "\n"
                << "usage: vtl-ports [--no-probe] [--all] [--dev-root DIR] [--sys-root DIR]\n";
            return 2;
        }
    }
    const auto ports = findPorts(roots, environment, options);
    if (ports.empty())
        err << "vtl-ports: no serial port found (attach a device or set VTL_PORT_<N>)\n";
    printPorts(ports, out);
    return 0;
}

}  // namespace vtlports
