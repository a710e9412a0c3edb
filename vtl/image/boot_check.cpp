#include "image/boot_check.h"

namespace vtl::image {

// Placeholder until the image format lands.
std::string checkBoot(const uint8_t *, uint32_t) { return "boot check: not available in this build"; }

}  // namespace vtl::image
