// Writes image files: a plain image from section contents, and the two
// combined forms from two plain images. Every output is parsed back before
// it is handed out, so what the builder writes is what the parser accepts.
//
// Not part of libvtl.so: the image tools library (vtl_image_tools) serves
// the programs around it (vtl-mkimage, the emulator's tests, fuzz seeds).
//
// Pure functions; results own their bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "image/format.h"

namespace vtl::image {

struct SectionInput {
    uint32_t id = 0;  // first byte: section kind
    uint32_t sramOffset = 0;
    uint32_t attribute = 0;
    std::vector<uint8_t> data;
};

struct ImageInput {
    int32_t version = 1;
    uint32_t otaAddress = kNone;
    uint32_t otaSize = kNone;
    std::vector<SectionInput> sections;
};

struct BuildResult {
    Status status;
    std::vector<uint8_t> bytes;
    std::vector<std::string> warnings;
};

BuildResult buildImage(const ImageInput &input);

// `main` and `second` are plain image files (no container, no pair).
// Container: header, image 0, image 1. Concatenated: image 0 then image 1.
BuildResult combineImages(const std::vector<uint8_t> &main, const std::vector<uint8_t> &second,
                          bool concatenated);

}  // namespace vtl::image
