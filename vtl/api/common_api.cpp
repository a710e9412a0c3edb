// Library-wide operations: version, debug level, messages.
#include "api/boundary.h"
#include "common/handles.h"
#include "common/trace.h"
#include "vtl/vtl.h"

extern "C" {

// VTL_LIBRARY_VERSION comes from the build, which also names the shared
// library's file and SONAME by it.
VTL_API const char *VTL_GetVersion(void) {
    return "vtl " VTL_LIBRARY_VERSION " (vantrel serial link v1)";
}

VTL_API int VTL_SetDebugLevel(int level) {
    vtl::setTraceLevel(level);
    return 0;
}

VTL_API const char *VTL_GetMsgByHandle(int handle) {
    return vtl::api::guarded(handle, "message", "", [&] { return vtl::messageFor(handle); });
}

}  // extern "C"
