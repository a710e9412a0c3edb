// The port search's view of Windows: serial ports are COM ports, found by
// opening \\.\COM1 to \\.\COM256 (the one way that also finds the ports
// Wine maps from dosdevices/comN; a port in use answers "access denied" and
// is kept, to be told busy). The device folder does not apply.
#include <algorithm>
#include <set>

#include "device/port_name.h"
#include "port/com_port.h"
#include "vtl_port_search.h"

namespace vtlcli {

namespace {

constexpr int kHighestCom = 256;

bool allDigits(const std::string &text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<PortCandidate> findCandidates(const Environment &environment, const std::string &) {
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
        take({value, url ? std::string() : vtl::link::comDevicePath(value), name});
    }
    for (int n = 1; n <= kHighestCom; ++n) {
        const std::string device = "\\\\.\\COM" + std::to_string(n);
        const std::string problem = portProblem(device);
        if (problem.empty() || problem.rfind("busy", 0) == 0) take({device, device, "device"});
    }
    return found;
}

std::string portProblem(const std::string &path) {
    if (vtlflash::isPortUrl(path)) return {};
    return vtl::link::comPortProblem(path);
}

}  // namespace vtlcli
