#include "image/format.h"

#include <cstring>

namespace vtl::image {
namespace {

constexpr const char *kNames[kKindCount] = {"boot",    "app",     "app_xip",  "net",    "net_ap",
                                            "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext"};

}  // namespace

// SectionRecord holds the header's fields at their offsets in the header
// (vtl.h asserts it): the 32-bit words up to the private bytes, then those.
SectionRecord decodeHeader(const uint8_t *b) {
    SectionRecord r{};
    auto *out = reinterpret_cast<uint8_t *>(&r);
    for (uint32_t at = 0; at < devcore::image::kPrivateDataAt; at += 4) {
        const uint32_t word = loadLe32(b + at);
        std::memcpy(out + at, &word, sizeof word);
    }
    std::memcpy(r.private_data, b + devcore::image::kPrivateDataAt, sizeof r.private_data);
    return r;
}

void encodeHeader(const SectionRecord &r, uint8_t *b) {
    const auto *in = reinterpret_cast<const uint8_t *>(&r);
    for (uint32_t at = 0; at < devcore::image::kPrivateDataAt; at += 4) {
        uint32_t word;
        std::memcpy(&word, in + at, sizeof word);
        storeLe32(b + at, word);
    }
    std::memcpy(b + devcore::image::kPrivateDataAt, r.private_data, sizeof r.private_data);
}

const char *sectionName(uint32_t id) {
    uint8_t kind = uint8_t(id & 0xFF);
    return kind < kKindCount ? kNames[kind] : "unknown";
}

int sectionKind(std::string_view name) {
    for (int i = 0; i < kKindCount; ++i)
        if (name == kNames[i]) return i;
    return -1;
}

}  // namespace vtl::image
