/*
 * Turns section contents into a plain image, and joins two plain images into a container or a
 * concatenated pair. Both builders refuse bad input, test the flash layout before writing a byte,
 * append the bytes and then run parseImage over the result through verifyBuilt. Joining works on
 * finished image bytes, so combineImages first parses both inputs and takes the boot selection
 * data and the boot section length from their records. A failure returns a result without bytes;
 * warnings come only with a good one.
 */
#include "image/image_builder.h"

#include <cstring>

#include "devcore/crc.h"
#include "image/image_file.h"
#include "image/layout.h"

namespace vtl::image {
namespace {

BuildResult failed(const Status &status) {
    BuildResult result;
    result.status = status;
    return result;
}
BuildResult failed(std::string message) {
    return failed(Status::failure(std::move(message)));
}

// Parses what was built, as the tool will see it under `name`.
Status verifyBuilt(const std::vector<uint8_t> &bytes, const char *name, int wantCheck) {
    MemorySource source(bytes.data(), bytes.size());
    ParseResult parsed = parseImage(source, name);
    if (!parsed.status.ok()) return parsed.status;
    // A combined fault leaves the parse status ok, so combinedCheck must be compared too;
    // otherwise a pair that cannot work would pass as built.
    if (parsed.file.combinedCheck != wantCheck)
        return parsed.file.combined.ok()
                   ? Status::failure("combined check " + std::to_string(parsed.file.combinedCheck))
                   : parsed.file.combined;
    return Status::success();
}

ParseResult parsePlain(const std::vector<uint8_t> &bytes, const char *which) {
    MemorySource source(bytes.data(), bytes.size());
    // The name must not end in ".cimg", which would give a lone image a combined fault. Under this
    // name a pair or trailing bytes still parse, and the form and length test below refuses them.
    ParseResult parsed = parseImage(source, "input.bin");
    if (!parsed.status.ok()) {
        parsed.status = Status::failure(std::string(which) + " image: " + parsed.status.message());
    } else if (parsed.file.form != FileForm::kPlain ||
               parsed.file.images[0].length != bytes.size()) {
        parsed.status = Status::failure(std::string(which) + " image is not a single plain image");
    }
    return parsed;
}

}  // namespace

BuildResult buildImage(const ImageInput &in) {
    if (in.sections.empty()) return failed("an image needs at least one section");
    if (in.sections.size() > kMaxSections)
        return failed(std::to_string(in.sections.size()) + " sections, at most " +
                      std::to_string(kMaxSections));
    // Summed in 64 bits and bounded before the casts to uint32_t below. With 64-byte headers, data
    // of 100, 300 and 50 bytes makes 164 + 364 + 114 = 642.
    uint64_t total = 0;
    for (const SectionInput &s : in.sections) total += kHeaderSize + s.data.size();
    if (total > kMaxFileSize || total > kMaxFlashSize)
        return failed("image of " + std::to_string(total) + " bytes is larger than " +
                      std::to_string(kMaxFileSize >> 20) + " MiB");
    FlashLayout layout;
    layout.mainLength = uint32_t(total);
    layout.otaAddress = in.otaAddress;
    layout.otaSize = in.otaSize;
    if (Status fits = checkMainLayout(layout); !fits.ok()) return failed(fits);

    BuildResult result;
    result.bytes.reserve(size_t(total));
    for (size_t i = 0; i < in.sections.size(); ++i) {
        const SectionInput &s = in.sections[i];
        SectionRecord r{};
        r.magic = kSectionMagic;
        r.version = in.version;
        r.data_size = uint32_t(s.data.size());
        r.sram_offs = s.sramOffset;
        r.data_crc = devcore::crc32(s.data.data(), s.data.size());
        r.flags = i == 0 ? kFlagImageHead : 0;
        r.attribute = s.attribute;
        const uint64_t offset = result.bytes.size();
        // Links count from the image's own start, so a finished image can be placed behind another
        // without rewriting them. For the three sections above they are 164, 528 and kChainEnd.
        r.next_section = i + 1 == in.sections.size()
                             ? kChainEnd
                             : uint32_t(offset + kHeaderSize + s.data.size());
        r.id = s.id;
        // The descriptor is part of the first record, so it must be filled in before encodeHeader
        // writes the record out. sealHeader follows last because its CRC covers the encoded bytes.
        if (i == 0)
            writeDescriptor(
                r, {in.otaAddress, in.otaSize, uint32_t(in.sections.size()), uint32_t(total)});
        uint8_t header[kHeaderSize];
        encodeHeader(r, header);
        sealHeader(header);
        result.bytes.insert(result.bytes.end(), header, header + kHeaderSize);
        result.bytes.insert(result.bytes.end(), s.data.begin(), s.data.end());
    }
    // Only a warning, since the plain image still parses. The kind is the low byte of the id; the
    // upper bytes play no part.
    if ((in.sections[0].id & 0xFF) != kKindBoot)
        result.warnings.push_back(std::string("the first section is '") +
                                  sectionName(in.sections[0].id) +
                                  "', not 'boot': the image cannot be the main image of a "
                                  "combined file");
    if (Status built = verifyBuilt(result.bytes, "out.bin", 0); !built.ok())
        return failed("internal error: the image built does not parse: " + built.message());
    return result;
}

BuildResult combineImages(const std::vector<uint8_t> &main, const std::vector<uint8_t> &second,
                          bool concatenated) {
    ParseResult p0 = parsePlain(main, "main");
    if (!p0.status.ok()) return failed(p0.status);
    ParseResult p1 = parsePlain(second, "second");
    if (!p1.status.ok()) return failed(p1.status);
    const ImageView &image0 = p0.file.images[0], &image1 = p1.file.images[0];
    if (Status combinable = checkCombinable(image0, image1); !combinable.ok())
        return failed(combinable);

    const uint64_t header = concatenated ? 0 : kContainerHeaderSize;
    const uint64_t total = header + main.size() + second.size();
    if (total > kMaxFileSize)
        return failed("combined file of " + std::to_string(total) + " bytes is larger than " +
                      std::to_string(kMaxFileSize >> 20) + " MiB");
    FlashLayout layout;
    layout.mainLength = uint32_t(main.size());
    layout.otaAddress = image0.descriptor.otaAddress;
    layout.otaSize = image0.descriptor.otaSize;
    layout.combined = true;
    // The second image's boot section takes no flash. checkCombinable has shown both boot sections
    // to be equally long, so the main image's link serves for both: a second image of 428 bytes
    // with a link of 164 needs 264.
    layout.secondLength = uint32_t(second.size() - image0.sections[0].record.next_section);
    if (Status fits = checkSecondLayout(layout); !fits.ok()) return failed(fits);

    BuildResult result;
    result.bytes.resize(size_t(header));
    if (!concatenated) {
        ContainerHeader c;
        c.imageOffset[0] = uint32_t(header);
        c.imageLength[0] = uint32_t(main.size());
        c.imageOffset[1] = uint32_t(header + main.size());
        c.imageLength[1] = uint32_t(second.size());
        encodeContainerHeader(c, result.bytes.data());
    }
    result.bytes.insert(result.bytes.end(), main.begin(), main.end());
    result.bytes.insert(result.bytes.end(), second.begin(), second.end());

    const uint32_t bootLength = image0.sections[0].record.next_section;
    // Compares what lies between the first header and the next section. The headers are left out
    // because they hold the descriptors, which may differ. A link of 164 gives 100 bytes to
    // compare.
    if (std::memcmp(main.data() + kHeaderSize, second.data() + kHeaderSize,
                    bootLength - kHeaderSize) != 0)
        result.warnings.push_back(
            "the second image's boot section differs from the main image's; it is not "
            "programmed (the device always starts the main image's boot section)");
    // The ".cimg" name makes the parser judge two joined images as a pair. A good pair keeps check
    // 0, a good container gets 1, and a fault gives 2 in either form.
    if (Status built = verifyBuilt(result.bytes, "out.cimg", concatenated ? 0 : 1); !built.ok())
        return failed("internal error: the combined file does not parse: " + built.message());
    return result;
}

}  // namespace vtl::image
