/*
 * Converts section headers between the device core's struct and the public SectionRecord, and
 * section ids to names and back. The byte layout is left to the device core; the conversions here
 * copy field by field, so a field added to one struct has to be added in both directions.
 */
#include "image/format.h"

#include <cstring>

namespace vtl::image {
namespace {

// Indexed by section kind, so the order is fixed by the ids.
constexpr const char *kNames[kKindCount] = {"boot",    "app",     "app_xip",  "net",    "net_ap",
                                            "wlan_bl", "wlan_fw", "wlan_sdd", "app_ext"};

}  // namespace

SectionRecord toRecord(const devcore::image::SectionHeader &h) {
    SectionRecord r{};
    r.magic = h.magic;
    r.version = int32_t(h.version);
    r.header_crc = h.headerCrc;
    r.data_size = h.dataSize;
    r.sram_offs = h.sramOffset;
    r.data_crc = h.dataCrc;
    r.flags = h.flags;
    r.attribute = h.attribute;
    r.next_section = h.next;
    r.id = h.id;
    // Sized by the destination, as is the copy in encodeHeader, so both arrays must have the same
    // length.
    std::memcpy(r.private_data, h.privateData, sizeof r.private_data);
    return r;
}

SectionRecord decodeHeader(const uint8_t *b) {
    return toRecord(devcore::image::decodeSectionHeader(b));
}

void encodeHeader(const SectionRecord &r, uint8_t *b) {
    devcore::image::SectionHeader h;
    h.magic = r.magic;
    h.version = uint32_t(r.version);
    h.headerCrc = r.header_crc;
    h.dataSize = r.data_size;
    h.sramOffset = r.sram_offs;
    h.dataCrc = r.data_crc;
    h.flags = r.flags;
    h.attribute = r.attribute;
    h.next = r.next_section;
    h.id = r.id;
    std::memcpy(h.privateData, r.private_data, sizeof h.privateData);
    devcore::image::encodeSectionHeader(h, b);
}

const char *sectionName(uint32_t id) {
    // Only the low byte selects the name: id 0x102 gives kind 2, "app_xip".
    uint8_t kind = uint8_t(id & 0xFF);
    return kind < kKindCount ? kNames[kind] : "unknown";
}

int sectionKind(std::string_view name) {
    for (int i = 0; i < kKindCount; ++i)
        if (name == kNames[i]) return i;
    return -1;
}

}  // namespace vtl::image
