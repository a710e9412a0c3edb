// The device a command works on: which port (--port, VTL_PORT, or the one
// device the search finds), the link to it and what it told of itself.
//
// A DeviceSession owns its device handle and releases it when it goes.
// Move-only; one thread uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vtl/vtl.h"
#include "vtl_output.h"
#include "vtl_platform.h"

namespace vtlcli {

// --port, --baud and what decides the port.
struct PortChoice {
    std::string port;  // --port, else VTL_PORT; empty: search
    int baud = 921600;
};

// The port to use: the choice's own, or the one answering device of the
// search (named in a note). None or several answering: a VtlError with
// status 2 that lists what was found.
std::string resolvePort(const PortChoice &choice, const VtlPlatform &platform, VtlOutput &output);

class DeviceSession {
  public:
    // Opens the link on `port`. A port that is missing, busy or not a
    // serial port: status 2; a device that does not answer: status 1.
    static DeviceSession open(const std::string &port, int baud);

    DeviceSession(DeviceSession &&other) noexcept;
    DeviceSession &operator=(DeviceSession &&) = delete;
    DeviceSession(const DeviceSession &) = delete;
    ~DeviceSession();

    int handle() const { return handle_; }
    const std::string &port() const { return port_; }
    int baud() const { return baud_; }
    // What the device announced, when the library could tell.
    const std::optional<VTL_DeviceInfo> &info() const { return info_; }
    // Bytes of flash; 0 when not known.
    uint32_t flashSize() const { return info_ ? info_->flash_size : 0; }
    // The erase units (the library's defaults when not told).
    uint32_t smallEraseUnit() const;
    uint32_t largeEraseUnit() const;
    bool hasDigest() const { return info_ && (info_->capabilities & VTL_CAPABILITY_DIGEST) != 0; }
    // Refuses (status 2, nothing done) `what` of [address, address+length)
    // that runs past the end of the flash, when its size is known.
    void checkRange(const std::string &what, uint64_t address, uint64_t length) const;
    // The library's message for the link, prefixed by what failed: a
    // status 1 error.
    [[noreturn]] void fail(const std::string &what) const;
    // Releases the link now (the destructor then does nothing).
    void close();

  private:
    DeviceSession(int handle, std::string port, int baud);

    int handle_ = -1;
    std::string port_;
    int baud_ = 0;
    std::optional<VTL_DeviceInfo> info_;
};

}  // namespace vtlcli
