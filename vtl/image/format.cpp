#include "image/format.h"

#include <cstring>

#include "common/crc32.h"

namespace vtl::image {
namespace {

constexpr const char *kNames[kKindCount] = {"boot",    "app",     "app_xip",  "net",    "net_ap",
                                            "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext"};

}  // namespace

SectionRecord decodeHeader(const uint8_t *b) {
    SectionRecord r{};
    r.magic = loadLe32(b + 0x00);
    r.version = int32_t(loadLe32(b + 0x04));
    r.header_crc = loadLe32(b + 0x08);
    r.data_size = loadLe32(b + 0x0C);
    r.sram_offs = loadLe32(b + 0x10);
    r.data_crc = loadLe32(b + 0x14);
    r.flags = loadLe32(b + 0x18);
    r.attribute = loadLe32(b + 0x1C);
    r.next_section = loadLe32(b + 0x20);
    r.id = loadLe32(b + 0x24);
    std::memcpy(r.private_data, b + 0x28, sizeof r.private_data);
    return r;
}

void encodeHeader(const SectionRecord &r, uint8_t *b) {
    storeLe32(b + 0x00, r.magic);
    storeLe32(b + 0x04, uint32_t(r.version));
    storeLe32(b + 0x08, r.header_crc);
    storeLe32(b + 0x0C, r.data_size);
    storeLe32(b + 0x10, r.sram_offs);
    storeLe32(b + 0x14, r.data_crc);
    storeLe32(b + 0x18, r.flags);
    storeLe32(b + 0x1C, r.attribute);
    storeLe32(b + 0x20, r.next_section);
    storeLe32(b + 0x24, r.id);
    std::memcpy(b + 0x28, r.private_data, sizeof r.private_data);
}

uint32_t headerCrc(const uint8_t *b) {
    uint32_t crc = vtl::crc32(b, 0x08);
    return vtl::crc32(b + 0x0C, kHeaderSize - 0x0C, crc);
}

void sealHeader(uint8_t *b) {
    storeLe32(b + 0x08, headerCrc(b));
}

ImageDescriptor readDescriptor(const SectionRecord &r) {
    const uint8_t *p = r.private_data;
    return {loadLe32(p), loadLe32(p + 4), loadLe32(p + 8), loadLe32(p + 12)};
}

void writeDescriptor(SectionRecord &r, const ImageDescriptor &d) {
    std::memset(r.private_data, 0, sizeof r.private_data);
    storeLe32(r.private_data + 0, d.otaAddress);
    storeLe32(r.private_data + 4, d.otaSize);
    storeLe32(r.private_data + 8, d.sectionCount);
    storeLe32(r.private_data + 12, d.imageLength);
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
