// Fuzz target for everything that reads untrusted image bytes: the file
// parser (under a plain and a ".cimg" name), the boot check (the bytes taken
// as a flash picture) and the boot selection record reader. Besides not
// crashing, each result must be self-consistent; a broken invariant traps.
//
// Every input is also checked a second time with its CRCs made right (the
// container header's, and each section header's and data's along the
// section chains), so a mutation of a length, an offset or a descriptor
// field reaches the checks behind the CRCs instead of dying at them.
//
// Built with clang -fsanitize=fuzzer it is a libFuzzer target; with g++ the
// standalone driver (standalone_driver.cpp) feeds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devcore/crc.h"
#include "image/boot_record.h"
#include "image/byte_source.h"
#include "image/format.h"
#include "image/host_boot_check.h"
#include "image/image_file.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// True when the parse accepted the bytes.
bool checkParse(const uint8_t *data, size_t size, const char *name) {
    vtl::image::MemorySource source(data, size);
    vtl::image::ParseResult result = vtl::image::parseImage(source, name);
    if (!result.status.ok()) return false;
    const vtl::image::ParsedFile &file = result.file;
    require(file.fileLength == size);
    require(!file.images.empty() && file.images.size() <= 2);
    for (const vtl::image::ImageView &image : file.images) {
        require(!image.sections.empty() && image.sections.size() <= vtl::image::kMaxSections);
        require(image.offset + image.length <= size);
        for (const vtl::image::WalkedSection &s : image.sections)
            require(s.position + vtl::image::kHeaderSize + s.record.data_size <= size);
    }
    const vtl::image::FlashLayout &l = file.layout;
    require(file.combinedCheck >= 0 && file.combinedCheck <= 2);
    require(uint64_t(l.mainOffset) + l.mainLength <= size);
    if (l.combined) {
        require(file.combinedCheck != 2 && file.images.size() == 2);
        require(l.secondOffset <= size && l.secondLength == size - l.secondOffset);
        require(l.secondAddress == l.otaAddress + l.otaSize);
    }
    return true;
}

using vtl::image::kHeaderSize;
using vtl::image::loadLe32;
using vtl::image::storeLe32;

// Makes the CRCs of the section chain from `start` right; returns the end of
// its last section's data (or where the chain stopped being walkable).
size_t sealChain(std::vector<uint8_t> &b, size_t start) {
    size_t position = start;
    for (uint32_t i = 0; i <= vtl::image::kMaxSections; ++i) {
        if (position > b.size() || b.size() - position < kHeaderSize) return position;
        uint8_t *header = b.data() + position;
        if (loadLe32(header) != vtl::image::kSectionMagic) return position;
        const uint64_t dataEnd = uint64_t(position) + kHeaderSize + loadLe32(header + 0x0C);
        if (dataEnd <= b.size())
            storeLe32(header + 0x14, devcore::crc32(header + kHeaderSize, dataEnd - position - 64));
        vtl::image::sealHeader(header);
        const uint32_t next = loadLe32(header + 0x20);
        if (next == vtl::image::kChainEnd) return size_t(std::min<uint64_t>(dataEnd, b.size()));
        position = start + next;
    }
    return position;
}

std::vector<uint8_t> sealed(const uint8_t *data, size_t size) {
    std::vector<uint8_t> b(data, data + size);
    if (size >= kHeaderSize && loadLe32(b.data()) == vtl::image::kContainerMagic) {
        storeLe32(b.data() + 0x3C, devcore::crc32(b.data(), 0x3C));
        sealChain(b, loadLe32(b.data() + 0x10));
        sealChain(b, loadLe32(b.data() + 0x18));
    } else {
        sealChain(b, sealChain(b, 0));  // a plain image, or two one after the other
    }
    return b;
}

}  // namespace

// 1 when a parse accepted the input, else 0.
int vtlImageFuzzOne(const uint8_t *data, size_t size) {
    bool accepted = checkParse(data, size, "fuzz.bin");
    accepted |= checkParse(data, size, "fuzz.cimg");
    const std::vector<uint8_t> fixed = sealed(data, size);
    accepted |= checkParse(fixed.data(), fixed.size(), "fuzz.bin");
    accepted |= checkParse(fixed.data(), fixed.size(), "fuzz.cimg");

    std::string verdict = vtl::image::checkBoot(data, uint32_t(size));
    require(verdict.rfind("boot: ", 0) == 0);

    if (size >= vtl::image::kBootRecordSize) {
        vtl::image::BootRecord record;
        if (vtl::image::readBootRecord(data, record).ok())
            require(record.bootIndex <= 1 && record.otaSize >= vtl::image::kBootRecordSize);
    }
    return accepted ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vtlImageFuzzOne(data, size);
    return 0;
}
