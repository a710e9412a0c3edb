// Device-link operations. Placeholder until the serial link lands: every
// operation fails cleanly and says why.
#include "common/handles.h"
#include "vtl/vtl.h"

namespace {
int notAvailable(int handle, const char *op) {
    vtl::setMessagef(handle, "%s: the device link is not available in this build", op);
    return -1;
}
}  // namespace

extern "C" {
VTL_API int VTL_InitHandle(int, int) { return notAvailable(-1, "VTL_InitHandle"); }
VTL_API int VTL_DeinitByHandle(int) { return -1; }
VTL_API int VTL_ClearUartByHandle(int h) { return notAvailable(h, "VTL_ClearUartByHandle"); }
VTL_API int VTL_UartSynchronByHandle(int h, int) { return notAvailable(h, "VTL_UartSynchronByHandle"); }
VTL_API int VTL_EraseFlashByHandle(int h, uint32_t, uint32_t) { return notAvailable(h, "VTL_EraseFlashByHandle"); }
VTL_API int VTL_EraseFlashBy4KByHandle(int h, uint32_t, uint32_t) { return notAvailable(h, "VTL_EraseFlashBy4KByHandle"); }
VTL_API int VTL_WriteFlashByHandle(int h, uint32_t, const uint8_t *, uint32_t) { return notAvailable(h, "VTL_WriteFlashByHandle"); }
VTL_API int VTL_ReadFlashByHandle(int h, uint32_t, uint8_t *, uint32_t) { return notAvailable(h, "VTL_ReadFlashByHandle"); }
VTL_API int VTL_SysRebootByHandle(int h) { return notAvailable(h, "VTL_SysRebootByHandle"); }
}
