// The port search's view of a POSIX system: serial devices are files in
// /dev, USB adapters also have stable links in /dev/serial/by-id, and a
// port is taken as the library takes it (opened read-write and locked
// exclusively without waiting).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "device/port_name.h"
#include "port/tty_port.h"
#include "vtl_port_search.h"

namespace vtlcli {

namespace fs = std::filesystem;

namespace {

// The device names the search takes: USB serial adapters and USB CDC ACM
// devices (on-board UARTs, ttyS, are left to explicit ports: most machines
// have several that lead nowhere).
constexpr const char *kUsbDeviceNames[] = {"ttyUSB", "ttyACM"};

bool allDigits(const std::string &text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string resolved(const std::string &path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? path : real.string();
}

}  // namespace

std::vector<PortCandidate> findCandidates(const Environment &environment,
                                          const std::string &deviceFolder) {
    std::vector<PortCandidate> found;
    std::set<std::string> devices;
    const auto take = [&](PortCandidate candidate) {
        if (!candidate.device.empty() && !devices.insert(candidate.device).second) return;
        found.push_back(std::move(candidate));
    };

    // VTL_PORT_<n>, by ascending n.
    std::vector<std::pair<long, std::pair<std::string, std::string>>> variables;
    for (const auto &[name, value] : environment) {
        const std::string prefix = "VTL_PORT_";
        if (name.rfind(prefix, 0) != 0 || value.empty()) continue;
        const std::string number = name.substr(prefix.size());
        if (!allDigits(number)) continue;
        variables.push_back({std::stol(number), {name, value}});
    }
    std::sort(variables.begin(), variables.end());
    for (const auto &[number, variable] : variables) {
        const auto &[name, value] = variable;
        const bool url = vtlflash::isPortUrl(value);
        take({value, url ? std::string() : resolved(value), name});
    }

    std::error_code ec;
    std::vector<std::string> links;
    for (const auto &entry : fs::directory_iterator(fs::path(deviceFolder) / "serial/by-id", ec))
        links.push_back(entry.path().string());
    std::sort(links.begin(), links.end());
    for (const std::string &link : links) take({link, resolved(link), "by-id"});

    std::vector<std::pair<std::pair<size_t, long>, std::string>> names;
    for (const auto &entry : fs::directory_iterator(deviceFolder, ec)) {
        const std::string name = entry.path().filename().string();
        for (size_t kind = 0; kind < std::size(kUsbDeviceNames); ++kind) {
            const std::string prefix = kUsbDeviceNames[kind];
            if (name.rfind(prefix, 0) != 0 || !allDigits(name.substr(prefix.size()))) continue;
            names.push_back({{kind, std::stol(name.substr(prefix.size()))}, entry.path().string()});
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto &[order, path] : names) take({path, resolved(path), "device"});
    return found;
}

std::string portProblem(const std::string &path) {
    if (vtlflash::isPortUrl(path)) return {};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return vtl::link::openFailure(errno);
    if (!S_ISCHR(status.st_mode)) return vtl::link::openFailure(ENOTTY);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return vtl::link::openFailure(errno);
    std::string problem;
    if (!::isatty(fd))
        problem = vtl::link::openFailure(ENOTTY);
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        problem = vtl::link::openFailure(errno == EWOULDBLOCK ? EBUSY : errno);
    ::close(fd);  // also drops the lock
    return problem;
}

}  // namespace vtlcli
