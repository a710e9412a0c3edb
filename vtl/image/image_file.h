// Reads an image file the way the device library's parser hands it to the
// flashing tool: the main image's section records in chain order, its boot
// selection data, the file's form (plain, container, two images one after
// the other) and the flash layout the tool will program from it.
//
// A file is one of:
//   - a plain image: sections from offset 0, first with the image descriptor;
//   - a container ("VTLC" header): image 0 and image 1 at the offsets it names;
//   - two plain images one after the other (the older combined form), taken
//     as combined only when the file name ends in ".cimg".
// docs/image-format.md has the byte layout.
//
// Pure functions of the file contents; safe from any thread. ParsedFile is
// a plain value that owns everything it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "image/byte_source.h"
#include "image/flash_placement.h"
#include "image/format.h"
#include "image/layout.h"
#include "image/section_walk.h"

namespace vtl::image {

enum class FileForm { kPlain, kContainer, kConcatenated };

struct ImageView {
    uint64_t offset = 0;  // file offset of its first header
    uint64_t length = 0;  // bytes up to the end of its last section's data
    std::vector<WalkedSection> sections;
    ImageDescriptor descriptor;
};

struct ParsedFile {
    uint64_t fileLength = 0;
    FileForm form = FileForm::kPlain;
    std::vector<ImageView> images;  // [0] the main image; [1] the second image when found
    // What the combined check reports: 0 not a container, 1 a consistent
    // container, 2 a combined file (container or ".cimg") that cannot work.
    int combinedCheck = 0;
    Status combined;     // fails with why combinedCheck is 2
    FlashLayout layout;  // as the tool will program the file (not for combinedCheck 2)
    // The parser's one-line message after a successful parse: empty, a note
    // about trailing bytes, or the combined fault.
    std::string note;
};

struct ParseResult {
    Status status;  // a failure names the fault and its file offset
    ParsedFile file;
};

// `path` only decides whether a non-container file is taken as combined.
ParseResult parseImage(const ByteSource &source, std::string_view path);
// Refuses files over kMaxFileSize before reading them.
ParseResult parseImageFile(const std::string &path);

// Why two parsed plain images cannot be combined (main first): too few
// sections, first sections not boot sections or of different lengths.
Status checkCombinable(const ImageView &main, const ImageView &second);

}  // namespace vtl::image
