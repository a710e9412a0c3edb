// What the station checks of an image before any unit is touched: that it
// can be read and parsed as an update, its digest (and the --expect-sha256
// lock), and the flash it will occupy, so a unit whose flash is too small
// is refused after connecting and a serial-number sector cannot land inside
// the image.
//
// Thread-safety: checkImage() runs the parser; call it before the workers
// start. The results are plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "platform/file.h"

namespace station {

// The image as the station read it at its start: a private copy (in a
// folder of its own under $TMPDIR, readable by the station's user alone,
// under the file's own name, so a ".cimg" stays one) that every unit is
// flashed from, whatever happens to the file named on the command line.
// The copy and its folder go with the object.
//
// Thread-safety: path() is constant; changedOnDisk() may be called from
// any worker.
class PinnedImage {
  public:
    // Reads `original` once, whole, and writes the copy. Null with `error`
    // set when it cannot be read or copied.
    static std::shared_ptr<PinnedImage> pin(const std::string &original, std::string &error);
    ~PinnedImage();
    PinnedImage(const PinnedImage &) = delete;
    PinnedImage &operator=(const PinnedImage &) = delete;

    const std::string &path() const { return path_; }
    // True the first time the original is seen changed (written to,
    // replaced or gone) since it was read; false before and after.
    bool changedOnDisk();

  private:
    PinnedImage() = default;
    std::string original_, folder_, path_;
    std::optional<vtlflash::FileStamp> stamp_;
    std::atomic<bool> said_{false};
};

struct ImageFacts {
    std::shared_ptr<PinnedImage> pinned;  // what the units get
    std::string sha256;
    uint64_t fileLength = 0;
    bool combined = false;  // two images: -s chooses the one the unit boots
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
