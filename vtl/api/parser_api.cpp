// Image parser operations and boot selection data.
//
// Parser instances live in the library's handle table (common/handles.h),
// beside the device links; a call holds its handle's lock, so a stray second
// user of one handle cannot corrupt it. An instance owns its section
// records, which stay put until the next parse or until
// VTL_FwParserDeinitByHandle releases it.
//
// Messages: every call that fails sets a message, on its handle when the
// handle names a parser, else on -1. Setting a path and parsing replace the
// handle's message (a parse leaves the parser's note on the image, often
// empty); the queries leave it alone, so the note is still there when the
// caller asks for it after reading the results. VTL_GenerateOTABuf has no
// handle: it sets or clears the calling thread's message for -1.
//
// The records handed over are the 64 header bytes exactly as the image file
// holds them (little-endian), whatever the host's byte order.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/boundary.h"
#include "common/handles.h"
#include "common/status.h"
#include "common/trace.h"
#include "image/boot_record.h"
#include "image/format.h"
#include "image/image_file.h"
#include "vtl/vtl.h"

namespace {

using vtl::image::ParsedFile;

struct ParserInstance final : vtl::HandleObject {
    std::string path;
    bool parsed = false;
    vtl::Status lastParse;  // why the last parse failed; ok after a good one
    ParsedFile file;
    std::vector<SectionRecord> records;
    std::vector<const SectionRecord *> pointers;

    // Drops the parsed image (a new path or a new parse replaces it).
    void forgetImage() {
        parsed = false;
        pointers.clear();
        records.clear();
    }
};

// Runs `body` on the handle's parser under its lock; `otherwise`, with a
// message for -1, when the handle names no parser.
template <typename T, typename F>
T withParser(int handle, const char *operation, T otherwise, F body) {
    return vtl::api::withHandle<ParserInstance>(
        handle, operation, vtl::api::kParserHandle, otherwise,
        [&](const auto &hold) { return body(*hold.object); });
}

// The parsed image's value; `otherwise` (with a message) when the handle is
// unknown or nothing is parsed.
template <typename T, typename F>
T withParsed(int handle, const char *operation, T otherwise, F get) {
    return withParser(handle, operation, otherwise, [&](ParserInstance &parser) -> T {
        if (!parser.parsed) {
            // Keeps the reason of a failed parse in view.
            const std::string &why = parser.lastParse.message();
            vtl::setMessagef(handle, "%s: no image parsed%s%s", operation, why.empty() ? "" : ": ",
                             why.c_str());
            return otherwise;
        }
        return get(parser);
    });
}

// The record as the file holds it: the encoded little-endian header bytes.
SectionRecord fileOrderRecord(const SectionRecord &record) {
    uint8_t bytes[vtl::image::kHeaderSize];
    vtl::image::encodeHeader(record, bytes);
    SectionRecord out;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

}  // namespace

extern "C" {

VTL_API int VTL_GenerateOTABuf(uint8_t *buffer, uint32_t bufferSize, uint32_t otaSize,
                               int bootImageIndex) {
    return vtl::api::guarded(-1, "VTL_GenerateOTABuf", -1, [&] {
        if (!buffer || bufferSize != vtl::image::kBootRecordSize) {
            vtl::setMessagef(-1,
                             "VTL_GenerateOTABuf: needs a buffer of %u bytes (got %s, %u bytes)",
                             vtl::image::kBootRecordSize, buffer ? "a buffer" : "none", bufferSize);
            return -1;
        }
        const vtl::Status status = vtl::image::writeBootRecord(buffer, otaSize, bootImageIndex);
        if (!status.ok()) {
            vtl::setMessage(-1, "VTL_GenerateOTABuf: " + status.message());
            return -1;
        }
        vtl::setMessage(-1, "");
        vtl::trace(vtl::kTraceOperations, "boot selection data for image %d, area size 0x%08X",
                   bootImageIndex, otaSize);
        return 0;
    });
}

VTL_API int VTL_FwParserInitHandle(void) {
    return vtl::api::guarded(-1, "VTL_FwParserInitHandle", -1, [] {
        auto parser = std::make_unique<ParserInstance>();
        const int handle = vtl::handles().newNumber();
        vtl::handles().add(handle, std::move(parser));
        vtl::trace(vtl::kTraceOperations, "parser %d: created", handle);
        return handle;
    });
}

VTL_API int VTL_FwParserSetFilePathByHandle(int handle, const char *path) {
    return withParser(handle, "VTL_FwParserSetFilePathByHandle", -1, [&](ParserInstance &parser) {
        parser.forgetImage();
        parser.lastParse = vtl::Status::success();
        if (!path || !*path) {
            parser.path.clear();
            vtl::setMessage(handle, "no image file path given");
            return -1;
        }
        parser.path = path;
        vtl::setMessage(handle, "");
        return 0;
    });
}

VTL_API int VTL_FwParserFileParseByHandle(int handle) {
    return withParser(handle, "VTL_FwParserFileParseByHandle", -1, [&](ParserInstance &parser) {
        parser.forgetImage();
        if (parser.path.empty()) {
            parser.lastParse = vtl::Status::failure("no image file path set");
            vtl::setMessage(handle, parser.lastParse.message());
            return -1;
        }
        vtl::image::ParseResult result = vtl::image::parseImageFile(parser.path);
        parser.lastParse = result.status;
        if (!result.status.ok()) {
            vtl::setMessage(handle, result.status.message());
            vtl::trace(vtl::kTraceErrors, "parser %d: %s: %s", handle, parser.path.c_str(),
                       result.status.message().c_str());
            return -1;
        }
        parser.file = std::move(result.file);
        for (const auto &section : parser.file.images[0].sections)
            parser.records.push_back(fileOrderRecord(section.record));
        for (const SectionRecord &record : parser.records) parser.pointers.push_back(&record);
        parser.parsed = true;
        vtl::setMessage(handle, parser.file.note);
        vtl::trace(vtl::kTraceOperations, "parser %d: %s: %zu sections, combined check %d", handle,
                   parser.path.c_str(), parser.records.size(), parser.file.combinedCheck);
        return 0;
    });
}

VTL_API int VTL_FwParserGetBinCntByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetBinCntByHandle", 0,
                      [](const ParserInstance &p) { return int(p.pointers.size()); });
}

VTL_API const SectionRecord *const *VTL_FwParserGetFileInfoByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetFileInfoByHandle",
                      static_cast<const SectionRecord *const *>(nullptr),
                      [](const ParserInstance &p) { return p.pointers.data(); });
}

VTL_API uint32_t VTL_FwParserGetOtaAddrByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetOtaAddrByHandle", vtl::image::kNone,
                      [](const ParserInstance &p) { return p.file.layout.otaAddress; });
}

VTL_API uint32_t VTL_FwParserGetOtaSizeByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetOtaSizeByHandle", vtl::image::kNone,
                      [](const ParserInstance &p) { return p.file.layout.otaSize; });
}

VTL_API int VTL_FwParserCheckCombinedImgByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserCheckCombinedImgByHandle", -1,
                      [](const ParserInstance &p) { return p.file.combinedCheck; });
}

VTL_API int VTL_FwParserGetImgInfoByHandle(int handle, int imageIndex, uint32_t *fileOffset,
                                           uint32_t *length) {
    if (fileOffset) *fileOffset = 0;
    if (length) *length = 0;
    return withParsed(handle, "VTL_FwParserGetImgInfoByHandle", -1, [&](const ParserInstance &p) {
        if (imageIndex < 0 || size_t(imageIndex) >= p.file.images.size()) {
            vtl::setMessagef(handle,
                             "VTL_FwParserGetImgInfoByHandle: no image %d (the file has %zu)",
                             imageIndex, p.file.images.size());
            return -1;
        }
        const vtl::image::ImageView &image = p.file.images[size_t(imageIndex)];
        if (fileOffset) *fileOffset = uint32_t(image.offset);
        if (length) *length = uint32_t(image.length);
        return 0;
    });
}

VTL_API int VTL_FwParserDeinitByHandle(int handle) {
    return vtl::api::guarded(-1, "VTL_FwParserDeinitByHandle", -1, [&] {
        if (!vtl::api::releaseHandle<ParserInstance>(handle, "VTL_FwParserDeinitByHandle",
                                                     vtl::api::kParserHandle))
            return -1;
        vtl::trace(vtl::kTraceOperations, "parser %d: released", handle);
        return 0;
    });
}

}  // extern "C"
