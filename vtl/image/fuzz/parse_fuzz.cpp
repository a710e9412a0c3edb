// Fuzz target for everything that reads untrusted image bytes: the file
// parser (under a plain and a ".cimg" name), the boot check (the bytes taken
// as a flash picture) and the boot selection record reader. Besides not
// crashing, each result must be self-consistent; a broken invariant traps.
//
// Built with clang -fsanitize=fuzzer it is a libFuzzer target; with g++ the
// standalone driver (standalone_driver.cpp) feeds it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/boot_check.h"
#include "image/boot_record.h"
#include "image/byte_source.h"
#include "image/format.h"
#include "image/image_file.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// True when the parse accepted the bytes.
bool checkParse(const uint8_t *data, size_t size, const char *name) {
    vtl::image::MemorySource source(data, size);
    vtl::image::ParseResult result = vtl::image::parseImage(source, name);
    if (!result.ok()) return false;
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

}  // namespace

// 1 when a parse accepted the input, else 0.
int vtlImageFuzzOne(const uint8_t *data, size_t size) {
    bool accepted = checkParse(data, size, "fuzz.bin");
    accepted |= checkParse(data, size, "fuzz.cimg");

    std::string verdict = vtl::image::checkBoot(data, uint32_t(size));
    require(verdict.rfind("boot: ", 0) == 0);

    if (size >= vtl::image::kBootRecordSize) {
        vtl::image::BootRecord record;
        if (vtl::image::readBootRecord(data, record).empty())
            require(record.bootIndex <= 1 && record.otaSize >= vtl::image::kBootRecordSize);
    }
    return accepted ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vtlImageFuzzOne(data, size);
    return 0;
}
