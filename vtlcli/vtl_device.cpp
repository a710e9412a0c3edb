/*
 * Settles which serial port a command uses and holds the link to the device on it. resolvePort
 * takes a named port as it stands, or probes the candidates and accepts the result only when
 * exactly one answers. That port goes to DeviceSession::open, which checks it, gets a library
 * handle and lets the constructor ask once what the device is. The range check and the erase units
 * then work from that stored answer.
 */
#include "vtl_device.h"

#include <chrono>
#include <utility>

#include "vtl_error.h"
#include "vtl_numbers.h"
#include "vtl_port_search.h"

namespace vtlcli {

namespace {

constexpr std::chrono::milliseconds kSearchLimit{1000};

// Starts each entry on a new line, so the text can follow a message's colon directly. The device
// name appears in brackets only when it differs from the path.
std::string listing(const std::vector<ProbeAnswer> &answers) {
    std::string text;
    for (const ProbeAnswer &a : answers) {
        text += "\n  " + a.candidate.path;
        if (!a.candidate.device.empty() && a.candidate.device != a.candidate.path)
            text += " (" + a.candidate.device + ")";
        text += " [" + a.candidate.source + "]: ";
        if (a.answered)
            text += "a device answers" + (a.info && a.info->uid_length
                                              ? " (unit " + unitIdText(*a.info) + ")"
                                              : std::string());
        else
            text += a.detail;
    }
    return text;
}

}  // namespace

// A named port is returned unprobed, so a bad one comes to light only in DeviceSession::open.
std::string resolvePort(const PortChoice &choice, const VtlPlatform &platform, VtlOutput &output) {
    if (!choice.port.empty()) return choice.port;
    const std::vector<PortCandidate> candidates =
        findCandidates(platform.environment, platform.deviceFolder);
    if (candidates.empty())
        throw usageError(
            "no serial port found: attach a device, or name its port with --port PATH or "
            "VTL_PORT=PATH");
    const std::vector<ProbeAnswer> answers = probeCandidates(candidates, choice.baud, kSearchLimit);
    // Points into answers, which must stay alive and unchanged until the return; the chosen path
    // is returned as a copy.
    std::vector<const ProbeAnswer *> answering;
    for (const ProbeAnswer &a : answers)
        if (a.answered) answering.push_back(&a);
    if (answering.size() == 1) {
        output.note("using " + answering[0]->candidate.path +
                    " (the one port where a device answers)");
        return answering[0]->candidate.path;
    }
    if (answering.empty())
        throw usageError("no device answers on the ports found:" + listing(answers) +
                         "\nname the port with --port PATH or VTL_PORT=PATH");
    throw usageError(
        std::to_string(answering.size()) +
        " devices answer; choose one with --port PATH or VTL_PORT=PATH:" + listing(answers));
}

DeviceSession DeviceSession::open(const std::string &port, int baud) {
    if (const std::string problem = portProblem(port); !problem.empty())
        throw usageError("port " + port + ": " + problem);
    const int handle = VTL_InitHandleByPath(port.c_str(), baud);
    if (handle < 0) {
        // No session owns the handle yet, so it is released here, after the message has been
        // copied.
        std::string message = VTL_GetMsgByHandle(-1);
        VTL_DeinitByHandle(handle);
        throw deviceError("no device answers on " + port +
                          (message.empty() ? std::string() : ": " + message));
    }
    return DeviceSession(handle, port, baud);
}

DeviceSession::DeviceSession(int handle, std::string port, int baud)
    : handle_(handle), port_(std::move(port)), baud_(baud) {
    VTL_DeviceInfo info{};
    // The struct carries its own size into the call. If the call fails, info_ stays empty and
    // flashSize gives 0.
    info.size = sizeof info;
    if (VTL_GetDeviceInfoByHandle(handle_, &info) == 0) info_ = info;
}

// Leaves -1 in the source, so only one session releases the handle.
DeviceSession::DeviceSession(DeviceSession &&other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      port_(std::move(other.port_)),
      baud_(other.baud_),
      info_(other.info_) {}

DeviceSession::~DeviceSession() {
    close();
}

void DeviceSession::close() {
    if (handle_ >= 0) VTL_DeinitByHandle(std::exchange(handle_, -1));
}

// A unit of 0 counts as not told, just like missing info.
uint32_t DeviceSession::smallEraseUnit() const {
    return info_ && info_->small_erase_unit ? info_->small_erase_unit : 4096;
}

uint32_t DeviceSession::largeEraseUnit() const {
    return info_ && info_->large_erase_unit ? info_->large_erase_unit : 65536;
}

void DeviceSession::checkRange(const std::string &what, uint64_t address, uint64_t length) const {
    const uint64_t size = flashSize();
    if (size == 0) return;
    // Subtracts because address + length could wrap around; the first test keeps size - address
    // from wrapping too. With 0x400000 bytes of flash, 0x2000 bytes at 0x3FF000 are refused, as
    // only 0x1000 remain.
    if (address > size || length > size - address)
        throw usageError(what + " " + hexAddress(address) + ".." +
                         hexAddress(address + length - (length ? 1 : 0)) +
                         " runs past the end of the flash (" + sizeText(size) + ", last byte " +
                         hexAddress(size - 1) + "); nothing was done");
}

void DeviceSession::fail(const std::string &what) const {
    const std::string message = VTL_GetMsgByHandle(handle_);
    throw deviceError(what + (message.empty() ? std::string() : ": " + message));
}

}  // namespace vtlcli
