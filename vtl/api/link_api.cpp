// Device-link operations of the C interface: open links in the library's
// handle table, and the translation of link results into return values and
// handle messages.
//
// Each open link is a Device in the handle table (common/handles.h): a call
// holds its handle's lock while it works on the link, so two threads working
// on two handles never wait for each other, and a handle released while
// another thread still uses it goes when that call ends.
//
// Messages: every call that fails sets the message of its handle (of -1 when
// there is no handle). A flash operation or an open that succeeds clears it,
// so the message always describes the last operation. Clearing the line and
// changing its speed are upkeep between attempts: they set the message when
// they fail but leave it when they succeed, so the reason an operation
// failed is still there when the caller asks after its recovery.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "api/boundary.h"
#include "common/handles.h"
#include "common/status.h"
#include "common/trace.h"
#include "link/erase_plan.h"
#include "link/link_client.h"
#include "port/net_port.h"
#include "port/port_open.h"
#include "vtl/vtl.h"

namespace {

using vtl::link::LinkClient;

struct Device final : vtl::HandleObject {
    std::unique_ptr<LinkClient> link;  // destroying it ends the session and closes the port
    std::string path;
};

enum class OnSuccess { kClearMessage, kKeepMessage };

// Runs `body` on the handle's link under its lock. -1 fails quietly (the
// caller's -1 message still explains the failed open); another unknown
// handle fails with a message for -1 rather than for a number that may
// belong to a parser.
template <typename Body>
int withLink(int handle, const char *operation, OnSuccess onSuccess, Body body) {
    const auto onLink = [&](const auto &hold) {
        const vtl::Status status = body(*hold.object->link);
        if (status.ok()) {
            if (onSuccess == OnSuccess::kClearMessage) hold.entry->setMessage("");
            return 0;
        }
        std::string why = status.message();
        // A port on another machine is named in every message: which of many
        // servers failed matters more than the port number.
        if (vtl::link::isNetworkPath(hold.object->path)) why += " (" + hold.object->path + ")";
        hold.entry->setMessage(why);
        return -1;
    };
    return vtl::api::withHandle<Device>(handle, operation, vtl::api::kDeviceLinkHandle, -1, onLink);
}

bool validBaud(int baud) {
    return baud >= static_cast<int>(vtl::link::kMinBaud) &&
           baud <= static_cast<int>(vtl::link::kMaxBaud);
}

int refuseBaud(const std::string &name, int baud) {
    vtl::setMessagef(-1, "%s: unsupported baud rate %d (%u to %u)", name.c_str(), baud,
                     vtl::link::kMinBaud, vtl::link::kMaxBaud);
    return -1;
}

int failedOpen(const std::string &error) {
    vtl::setMessage(-1, error);
    vtl::trace(vtl::kTraceErrors, "%s", error.c_str());
    return -1;
}

// Connects to the device behind an open port and gives the link a handle.
// `name` is how the caller named the port (a number or the path), `path`
// what was opened.
int connectDevice(std::unique_ptr<vtl::link::SerialPort> serial, const std::string &name,
                  const std::string &path, int baudRate) {
    const std::string label = name == path ? path : name + " (" + path + ")";
    auto link =
        std::make_unique<LinkClient>(std::move(serial), static_cast<uint32_t>(baudRate), label);
    if (const vtl::Status status = link->connect(); !status.ok()) {
        vtl::setMessagef(-1, "%s: %s", label.c_str(), status.message().c_str());
        return -1;
    }
    const int handle = vtl::handles().newNumber();
    link->setLabel("handle " + std::to_string(handle) + " (" + path + ")");
    auto device = std::make_unique<Device>();
    device->path = path;
    device->link = std::move(link);
    vtl::handles().add(handle, std::move(device));
    vtl::setMessage(-1, "");
    vtl::trace(vtl::kTraceOperations, "handle %d: %s is %s at %d baud", handle, name.c_str(),
               path.c_str(), baudRate);
    return handle;
}

}  // namespace

extern "C" {

VTL_API int VTL_InitHandle(int port, int baudRate) {
    return vtl::api::guarded(-1, "open", -1, [&] {
        const std::string name = "port " + std::to_string(port);
        if (!validBaud(baudRate)) return refuseBaud(name, baudRate);
        std::string path;
        std::string error;
        auto serial = vtl::link::openPortNumber(port, static_cast<uint32_t>(baudRate), path, error);
        if (!serial) return failedOpen(error);
        return connectDevice(std::move(serial), name, path, baudRate);
    });
}

VTL_API int VTL_InitHandleByPath(const char *port, int baudRate) {
    return vtl::api::guarded(-1, "open", -1, [&] {
        const std::string path = port ? port : "";
        if (!validBaud(baudRate)) return refuseBaud(path, baudRate);
        std::string error;
        auto serial = vtl::link::openPortPath(path, static_cast<uint32_t>(baudRate), error);
        if (!serial) return failedOpen(error);
        return connectDevice(std::move(serial), path, path, baudRate);
    });
}

VTL_API int VTL_DeinitByHandle(int handle) {
    return vtl::api::guarded(-1, "release", -1, [&] {
        if (!vtl::api::releaseHandle<Device>(handle, "release", vtl::api::kDeviceLinkHandle))
            return -1;
        vtl::trace(vtl::kTraceOperations, "handle %d: released", handle);
        return 0;
    });
}

VTL_API int VTL_ClearUartByHandle(int handle) {
    return withLink(handle, "clear", OnSuccess::kKeepMessage,
                    [](LinkClient &link) { return link.resync(); });
}

VTL_API int VTL_UartSynchronByHandle(int handle, int baudRate) {
    return withLink(handle, "speed change", OnSuccess::kKeepMessage, [baudRate](LinkClient &link) {
        return link.changeSpeed(baudRate < 0 ? 0u : static_cast<uint32_t>(baudRate));
    });
}

// The two erases mean 64 KiB and 4 KiB units whatever the device's own
// units are; eraseSpan() erases exactly those bytes in the device's units.
VTL_API int VTL_EraseFlashByHandle(int handle, uint32_t address, uint32_t length) {
    return withLink(handle, "erase", OnSuccess::kClearMessage, [&](LinkClient &link) {
        return vtl::link::eraseSpan(link, address, length, devcore::kLargeEraseUnit);
    });
}

VTL_API int VTL_EraseFlashBy4KByHandle(int handle, uint32_t address, uint32_t length) {
    return withLink(handle, "erase", OnSuccess::kClearMessage, [&](LinkClient &link) {
        return vtl::link::eraseSpan(link, address, length, devcore::kSmallEraseUnit);
    });
}

VTL_API int VTL_WriteFlashByHandle(int handle, uint32_t address, const uint8_t *data,
                                   uint32_t length) {
    return withLink(handle, "write", OnSuccess::kClearMessage,
                    [&](LinkClient &link) { return link.write(address, data, length); });
}

VTL_API int VTL_ReadFlashByHandle(int handle, uint32_t address, uint8_t *data, uint32_t length) {
    return withLink(handle, "read", OnSuccess::kClearMessage,
                    [&](LinkClient &link) { return link.read(address, data, length); });
}

VTL_API int VTL_SysRebootByHandle(int handle) {
    return withLink(handle, "reboot", OnSuccess::kClearMessage,
                    [](LinkClient &link) { return link.reboot(); });
}

// The device hashes the range itself; a device that cannot (protocol 1, or
// one that does not announce the capability) is told apart from a failure on
// the line, so a caller can fall back to reading.
VTL_API int VTL_GetFlashDigestByHandle(int handle, uint32_t address, uint32_t length,
                                       uint8_t digest[32]) {
    return withLink(handle, "digest", OnSuccess::kClearMessage, [&](LinkClient &link) {
        if (digest == nullptr) return vtl::Status::failure("digest: no buffer for the digest");
        const vtl::link::Identity &id = link.identity();
        if (!id.has(devcore::kCapDigest)) {
            return vtl::Status::failure(
                "digest: the device does not compute flash digests (it speaks link protocol " +
                std::to_string(id.version) + "; digests need protocol 2 or later)");
        }
        return link.digest(address, length, digest);
    });
}

// Many ranges, one window of requests: the unchanged-image check of an
// update costs one round trip instead of one per block.
VTL_API int VTL_GetFlashDigestsByHandle(int handle, const uint32_t *addresses,
                                        const uint32_t *lengths, uint32_t count, uint8_t *digests) {
    return withLink(handle, "digests", OnSuccess::kClearMessage, [&](LinkClient &link) {
        if (count > 0 && (addresses == nullptr || lengths == nullptr || digests == nullptr))
            return vtl::Status::failure("digests: no ranges or no buffer for the digests");
        const vtl::link::Identity &id = link.identity();
        if (!id.has(devcore::kCapDigest)) {
            return vtl::Status::failure(
                "digests: the device does not compute flash digests (it speaks link protocol " +
                std::to_string(id.version) + "; digests need protocol 2 or later)");
        }
        return link.digests(addresses, lengths, count, digests);
    });
}

// Fills no more of `info` than its caller's struct holds, so a caller built
// with an older, shorter header keeps its memory intact. Nothing crosses the
// line: the identity is the one the last synchronisation brought. The
// message is upkeep: set on failure, left alone on success.
VTL_API int VTL_GetDeviceInfoByHandle(int handle, VTL_DeviceInfo *info) {
    return withLink(handle, "device info", OnSuccess::kKeepMessage, [info](LinkClient &link) {
        constexpr size_t kLeast = offsetof(VTL_DeviceInfo, uid) + sizeof info->uid;
        if (info == nullptr) return vtl::Status::failure("device info: no struct to fill");
        if (info->size < kLeast) {
            return vtl::Status::failure("device info: the struct's size " +
                                        std::to_string(info->size) + " is below the " +
                                        std::to_string(kLeast) + " bytes of its fields");
        }
        const vtl::link::Identity &id = link.identity();
        VTL_DeviceInfo out{};
        out.size = info->size < sizeof out ? info->size : static_cast<uint32_t>(sizeof out);
        out.protocol_version = id.version;
        out.flash_size = id.flashSize;
        out.large_erase_unit = id.largeEraseUnit;
        out.small_erase_unit = id.smallEraseUnit;
        out.capabilities = id.capabilities;
        out.have_jedec_id = id.jedecKnown ? 1 : 0;
        std::memcpy(out.jedec_id, id.jedecId.data(), sizeof out.jedec_id);
        out.uid_length = id.uniqueIdLength;
        std::memcpy(out.uid, id.uniqueId.data(), sizeof out.uid);
        // `size` stays the caller's: it says what the caller can hold.
        std::memcpy(reinterpret_cast<uint8_t *>(info) + sizeof out.size,
                    reinterpret_cast<const uint8_t *>(&out) + sizeof out.size,
                    out.size - sizeof out.size);
        return vtl::Status{};
    });
}

}  // extern "C"
