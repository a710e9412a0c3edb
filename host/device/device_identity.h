// What a device told the library about itself when the link was made (its
// flash size above all), asked once right after a connection.
//
// The function came with a later version of the library. The tool refers to
// it weakly, so that it still starts with an older libvtl.so.2 that lacks
// it; the answer is then "not known", as when the call fails, and the tool
// goes on without it.
#pragma once

#include <optional>

#include "device/device_library.h"

#pragma weak VTL_GetDeviceInfoByHandle

namespace vtlflash {

// The identity behind `handle`, or nothing when the library cannot tell.
inline std::optional<VTL_DeviceInfo> queryDeviceInfo(DeviceHandle handle) {
    if (!VTL_GetDeviceInfoByHandle) return std::nullopt;
    VTL_DeviceInfo info{};
    info.size = sizeof info;
    if (VTL_GetDeviceInfoByHandle(handle, &info) != 0) return std::nullopt;
    return info;
}

// Whether the device's flash size is known (a device that reports none
// says 0).
inline bool knowsFlashSize(const std::optional<VTL_DeviceInfo> &info) {
    return info && info->flash_size != 0;
}

}  // namespace vtlflash
