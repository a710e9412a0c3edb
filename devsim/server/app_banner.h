// The banner an application prints on start, as the emulator writes it for
// the image its loader would start: name and version come from the mark
// "VTLAPP1 NAME VERSION" (NUL-ended) in the image's app section
// (docs/image-format.md, "The application's banner"), the rest from the
// loader: "app NAME VERSION image N unit UNITID".
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// The banner for app section data [data, data + size) started from image
// `image` on a unit whose id is `uniqueId` (lower-case hex; "none" when
// empty); "" when the data carries no well-formed mark.
std::string appBanner(const uint8_t *data, size_t size, int image,
                      const std::vector<uint8_t> &uniqueId);

}  // namespace devsim
