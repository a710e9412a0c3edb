// What the station checks of an image before any unit is touched: that it
// can be read and parsed as an update, its digest (and the --expect-sha256
// lock), and the flash it will occupy, so a unit whose flash is too small
// is refused after connecting and a serial-number sector cannot land inside
// the image.
//
// Thread-safety: checkImage() runs the parser; call it before the workers
// start. The results are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace station {

struct ImageFacts {
    std::string sha256;
    uint64_t fileLength = 0;
    // The flash ranges [first, second) the update erases and writes (whole
    // erase units), in address order.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t flashEnd() const { return ranges.empty() ? 0 : ranges.back().second; }
};

// Reads and parses the image of `options`. False with `error` set (naming
// the file) when it cannot be read or is not an image the update takes.
bool checkImage(const UnitOptions &options, ImageFacts &facts, std::string &error);

// Whether [address, address + length) meets one of the ranges.
bool overlaps(const ImageFacts &facts, uint64_t address, uint64_t length);

}  // namespace station
