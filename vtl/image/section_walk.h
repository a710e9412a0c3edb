// Follows the section chain of one image and checks every section on the
// way: magic, header CRC, flags, data inside the region, data CRC, and a
// next_section that points exactly behind the section's data (so a chain can
// neither loop nor leave gaps). Used for image files and for flash pictures.
//
// Positions are positions in the source: file offsets for a file, flash
// addresses for a flash picture; `placeWord` says which in fault texts.
// Pure function of its inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "devcore/image_format.h"
#include "image/byte_source.h"
#include "vtl/vtl.h"

namespace vtl::image {

// What to walk (devcore::image::WalkPlan: region, image base, first
// section, where to stop) in which source, and the words of its faults.
struct WalkRequest : devcore::image::WalkPlan {
    const ByteSource *source = nullptr;
    const char *placeWord = "file offset";
    const char *regionName = "file";  // fault texts say "<regionName> ends at ..."
};

struct WalkedSection {
    SectionRecord record;
    uint64_t position;  // of its header in the source
};

struct WalkResult {
    std::vector<WalkedSection> sections;
    uint64_t endOffset = 0;   // image-relative offset just behind the last walked section's data
    bool chainEnded = false;  // the last walked section ends the chain
    Status status;            // the first fault found; ok when every walked section checked
};

// When the walk starts at section 1 and follows the whole chain, the image
// descriptor in the first section is also checked against what was found.
WalkResult walkSections(const WalkRequest &request);

// "0x0001F000" for messages.
std::string hex32(uint64_t value);

}  // namespace vtl::image
