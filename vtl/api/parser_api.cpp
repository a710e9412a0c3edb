// Image parser operations and boot selection data. Placeholder until the
// image format lands: every operation fails cleanly and says why.
#include "common/handles.h"
#include "vtl/vtl.h"

namespace {
int notAvailable(int handle, const char *op) {
    vtl::setMessagef(handle, "%s: the image parser is not available in this build", op);
    return -1;
}
}  // namespace

extern "C" {
VTL_API int VTL_GenerateOTABuf(uint8_t *, uint32_t, uint32_t, int) { return notAvailable(-1, "VTL_GenerateOTABuf"); }
VTL_API int VTL_FwParserInitHandle(void) { return notAvailable(-1, "VTL_FwParserInitHandle"); }
VTL_API int VTL_FwParserSetFilePathByHandle(int h, const char *) { return notAvailable(h, "VTL_FwParserSetFilePathByHandle"); }
VTL_API int VTL_FwParserFileParseByHandle(int h) { return notAvailable(h, "VTL_FwParserFileParseByHandle"); }
VTL_API int VTL_FwParserGetBinCntByHandle(int) { return 0; }
VTL_API const SectionRecord *const *VTL_FwParserGetFileInfoByHandle(int) { return nullptr; }
VTL_API uint32_t VTL_FwParserGetOtaAddrByHandle(int) { return 0xFFFFFFFFu; }
VTL_API uint32_t VTL_FwParserGetOtaSizeByHandle(int) { return 0xFFFFFFFFu; }
VTL_API int VTL_FwParserCheckCombinedImgByHandle(int) { return 2; }
VTL_API int VTL_FwParserGetImgInfoByHandle(int, int, uint32_t *o, uint32_t *l) {
    if (o) *o = 0;
    if (l) *l = 0;
    return -1;
}
VTL_API int VTL_FwParserDeinitByHandle(int) { return -1; }
}
