// Image parser operations and boot selection data.
//
// Parser instances live in a table keyed by handle number (numbers come from
// the pool shared with device handles). The table is locked; each instance
// has its own lock too, so a stray second user of one handle cannot corrupt
// it. An instance owns its section records, which stay put until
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
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/boundary.h"
#include "common/handles.h"
#include "common/trace.h"
#include "image/boot_record.h"
#include "image/format.h"
#include "image/image_file.h"
#include "vtl/vtl.h"

namespace {

using vtl::image::ParsedFile;

struct ParserInstance {
    std::mutex mutex;
    std::string path;
    bool parsed = false;
    std::string failure;  // why the last parse failed; empty after a good one
    ParsedFile file;
    std::vector<SectionRecord> records;
    std::vector<const SectionRecord *> pointers;
};

std::mutex gTableMutex;
std::unordered_map<int, std::shared_ptr<ParserInstance>> gParsers;  // guarded by gTableMutex

std::shared_ptr<ParserInstance> findParser(int handle, const char *operation) {
    {
        std::lock_guard lock(gTableMutex);
        auto it = gParsers.find(handle);
        if (it != gParsers.end()) return it->second;
    }
    vtl::setMessagef(-1, "%s: %d is not a parser handle", operation, handle);
    return nullptr;
}

// The parsed image's value under the instance lock; `otherwise` (with a
// message) when the handle is unknown or nothing is parsed.
template <typename T, typename F>
T withParsed(int handle, const char *operation, T otherwise, F get) {
    return vtl::api::guarded(handle, operation, otherwise, [&]() -> T {
        auto parser = findParser(handle, operation);
        if (!parser) return otherwise;
        std::lock_guard lock(parser->mutex);
        if (!parser->parsed) {
            // Keeps the reason of a failed parse in view.
            vtl::setMessagef(handle, "%s: no image parsed%s%s", operation,
                             parser->failure.empty() ? "" : ": ", parser->failure.c_str());
            return otherwise;
        }
        return get(*parser);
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
        std::string fault = vtl::image::writeBootRecord(buffer, otaSize, bootImageIndex);
        if (!fault.empty()) {
            vtl::setMessage(-1, "VTL_GenerateOTABuf: " + fault);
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
        auto parser = std::make_shared<ParserInstance>();
        int handle = vtl::allocateHandle();
        {
            std::lock_guard lock(gTableMutex);
            gParsers.emplace(handle, std::move(parser));
        }
        vtl::trace(vtl::kTraceOperations, "parser %d: created", handle);
        return handle;
    });
}

VTL_API int VTL_FwParserSetFilePathByHandle(int handle, const char *path) {
    return vtl::api::guarded(handle, "VTL_FwParserSetFilePathByHandle", -1, [&] {
        auto parser = findParser(handle, "VTL_FwParserSetFilePathByHandle");
        if (!parser) return -1;
        std::lock_guard lock(parser->mutex);
        parser->parsed = false;
        parser->pointers.clear();
        parser->records.clear();
        parser->failure.clear();
        if (!path || !*path) {
            parser->path.clear();
            vtl::setMessage(handle, "no image file path given");
            return -1;
        }
        parser->path = path;
        vtl::setMessage(handle, "");
        return 0;
    });
}

VTL_API int VTL_FwParserFileParseByHandle(int handle) {
    return vtl::api::guarded(handle, "VTL_FwParserFileParseByHandle", -1, [&] {
        auto parser = findParser(handle, "VTL_FwParserFileParseByHandle");
        if (!parser) return -1;
        std::lock_guard lock(parser->mutex);
        parser->parsed = false;
        parser->pointers.clear();
        parser->records.clear();
        if (parser->path.empty()) {
            parser->failure = "no image file path set";
            vtl::setMessage(handle, parser->failure);
            return -1;
        }
        vtl::image::ParseResult result = vtl::image::parseImageFile(parser->path);
        if (!result.ok()) {
            parser->failure = result.error;
            vtl::setMessage(handle, result.error);
            vtl::trace(vtl::kTraceErrors, "parser %d: %s: %s", handle, parser->path.c_str(),
                       result.error.c_str());
            return -1;
        }
        parser->file = std::move(result.file);
        for (const auto &section : parser->file.images[0].sections)
            parser->records.push_back(fileOrderRecord(section.record));
        for (const SectionRecord &record : parser->records) parser->pointers.push_back(&record);
        parser->parsed = true;
        parser->failure.clear();
        vtl::setMessage(handle, parser->file.note);
        vtl::trace(vtl::kTraceOperations, "parser %d: %s: %zu sections, combined check %d", handle,
                   parser->path.c_str(), parser->records.size(), parser->file.combinedCheck);
        return 0;
    });
}

VTL_API int VTL_FwParserGetBinCntByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetBinCntByHandle", 0,
                      [](ParserInstance &p) { return int(p.pointers.size()); });
}

VTL_API const SectionRecord *const *VTL_FwParserGetFileInfoByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetFileInfoByHandle",
                      static_cast<const SectionRecord *const *>(nullptr),
                      [](ParserInstance &p) { return p.pointers.data(); });
}

VTL_API uint32_t VTL_FwParserGetOtaAddrByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetOtaAddrByHandle", vtl::image::kNone,
                      [](ParserInstance &p) { return p.file.layout.otaAddress; });
}

VTL_API uint32_t VTL_FwParserGetOtaSizeByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserGetOtaSizeByHandle", vtl::image::kNone,
                      [](ParserInstance &p) { return p.file.layout.otaSize; });
}

VTL_API int VTL_FwParserCheckCombinedImgByHandle(int handle) {
    return withParsed(handle, "VTL_FwParserCheckCombinedImgByHandle", -1,
                      [](ParserInstance &p) { return p.file.combinedCheck; });
}

VTL_API int VTL_FwParserGetImgInfoByHandle(int handle, int imageIndex, uint32_t *fileOffset,
                                           uint32_t *length) {
    if (fileOffset) *fileOffset = 0;
    if (length) *length = 0;
    return withParsed(handle, "VTL_FwParserGetImgInfoByHandle", -1, [&](ParserInstance &p) {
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
        std::shared_ptr<ParserInstance> parser;
        {
            std::lock_guard lock(gTableMutex);
            auto it = gParsers.find(handle);
            if (it == gParsers.end()) {
                if (handle != -1)
                    vtl::setMessagef(-1, "VTL_FwParserDeinitByHandle: %d is not a parser handle",
                                     handle);
                return -1;
            }
            parser = std::move(it->second);
            gParsers.erase(it);
        }
        vtl::forgetHandle(handle);
        vtl::trace(vtl::kTraceOperations, "parser %d: released", handle);
        return 0;
    });
}

}  // extern "C"
