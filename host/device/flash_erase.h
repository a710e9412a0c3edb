// How the tool erases a stretch of flash before writing it: not at all, in
// 64 KiB units or in 4 KiB sectors. The direct commands and the update's
// programming steps both choose among these, and eraseFlash is the one place
// that maps the choice to the library's two erase calls.
#pragma once

#include <cstdint>

#include "device/device_library.h"

namespace vtlflash {

enum EraseSize : int {
    kEraseNone = 0,  // the stretch is not erased (already erased, or the caller's choice)
    kErase64K = 1,   // VTL_EraseFlashByHandle: 64 KiB units
    kErase4K = 2,    // VTL_EraseFlashBy4KByHandle: 4 KiB sectors
};

// Erases [address, address+length) as `size` says; kEraseNone succeeds
// without a library call. False when the library refused.
inline bool eraseFlash(DeviceHandle device, EraseSize size, uint32_t address, uint32_t length) {
    switch (size) {
        case kErase64K:
            return VTL_EraseFlashByHandle(device, address, length) == 0;
        case kErase4K:
            return VTL_EraseFlashBy4KByHandle(device, address, length) == 0;
        case kEraseNone:
            break;
    }
    return true;
}

}  // namespace vtlflash
