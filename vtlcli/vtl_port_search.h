// Finding the device: the ports vtl may use and which of them answer.
//
// Candidates are the ports named by VTL_PORT_<n> variables (a path or a
// network URL) and the usual USB serial devices: /dev/serial/by-id/*,
// /dev/ttyUSB*, /dev/ttyACM* (a by-id link and the device it leads to are
// one candidate, named by the link, which stays the same from plug to
// plug). Each is probed by making a link (VTL_InitHandleByPath) and
// releasing it, all at once on threads of their own, for at most a
// deadline; a probe still running then counts as no answer.
//
// Thread-safety: each call works on its own data; probes run their own
// threads and have all ended when probeCandidates() returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vtl/vtl.h"
#include "vtl_platform.h"

namespace vtlcli {

struct PortCandidate {
    std::string path;    // what is opened: a by-id link, a device, a URL
    std::string device;  // the device file it leads to; empty for a URL
    std::string source;  // "VTL_PORT_3", "by-id" or "device"
};

// The candidates, by source (variables by number, then by-id links, then
// devices by name), each device once. Platform code: the device files
// listed are those of the folder `deviceFolder` (normally /dev).
std::vector<PortCandidate> findCandidates(const Environment &environment,
                                          const std::string &deviceFolder);

struct ProbeAnswer {
    PortCandidate candidate;
    bool answered = false;
    std::optional<VTL_DeviceInfo> info;  // when it answered and the library told
    std::string detail;                  // why not ("busy", "no answer ..."), empty when answered
};

// Probes every candidate at `baud`, in parallel, for at most `limit`.
// The answers come in the candidates' order.
std::vector<ProbeAnswer> probeCandidates(const std::vector<PortCandidate> &candidates, int baud,
                                         std::chrono::milliseconds limit);

// Why `path` cannot be opened as a serial port now ("missing", "permission
// denied ...", "busy ...", "not a serial port"), or empty when it can (or
// is a network URL, which only a connection tells). Platform code.
std::string portProblem(const std::string &path);

// The unit's id as hex digits ("" when the device reports none).
std::string unitIdText(const VTL_DeviceInfo &info);

}  // namespace vtlcli
