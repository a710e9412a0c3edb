// Shared fixtures of the image tests: small images built with the image
// writer, raw images for what the writer refuses to make, temporary files,
// the flashing tool's plan arithmetic and its flash programming order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/format.h"
#include "image/image_builder.h"
#include "temp_dir.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;
using vtl::image::ImageInput;
using vtl::image::kNone;

// A section of `kind` with `size` bytes of a pattern derived from `seed`.
vtl::image::SectionInput section(uint8_t kind, size_t size, uint8_t seed);

// boot (0x100 bytes), app (0x2345), net (0x80); version 7; sram and
// attribute values set.
ImageInput mainImage(uint32_t otaAddress = kNone, uint32_t otaSize = kNone);
// boot (0x100, other bytes than the main image's), app (0x3000), wlan_fw (0x1234).
ImageInput secondImage();

Bytes build(const ImageInput &input);  // fails the test on error
Bytes combine(const Bytes &main, const Bytes &second, bool concatenated);

// Re-seals the header at `position` after a test changed its fields.
void setField(Bytes &image, size_t headerPosition, size_t fieldOffset, uint32_t value);
// Header positions of the sections of a plain image.
std::vector<size_t> headerPositions(const Bytes &image, size_t start = 0);

using testsupport::TempDir;

// A parser instance through the C interface, released at destruction.
struct ApiParser {
    explicit ApiParser(const std::string &path);
    ~ApiParser();
    ApiParser(const ApiParser &) = delete;
    ApiParser &operator=(const ApiParser &) = delete;
    int handle;
    int result;  // of VTL_FwParserFileParseByHandle
    std::string message() const;
};

// The update plan exactly as the flashing tool settles it from the parser.
struct ToolPlan {
    int combinedCheck = 0;
    bool combined = false;
    uint32_t otaAddress = 0, otaSize = 0;
    uint32_t mainImageOffset = 0, mainImageLength = 0, secondImageOffset = 0;
};
ToolPlan toolPlan(const ApiParser &parser, const std::string &path, uint32_t fileLength);

// Flash of `flashSize` bytes (erased) programmed as the tool does: main
// image at 0, boot selection data for `bootIndex` at otaAddress, the second
// image's bytes from secondImageOffset to the end of the file at otaAddress +
// otaSize.
Bytes programFlash(const Bytes &file, const ToolPlan &plan, int bootIndex, uint32_t flashSize);

}  // namespace fixtures
