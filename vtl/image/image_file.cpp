#include "image/image_file.h"

#include <cstring>
#include <memory>

#include "common/crc32.h"

namespace vtl::image {
namespace {

// Walks one image occupying [start, end) of the file from its first section.
WalkResult walkImage(const ByteSource &src, uint64_t start, uint64_t end, const char *regionName) {
    WalkRequest request;
    request.source = &src;
    request.regionStart = start;
    request.regionEnd = end;
    request.imageBase = int64_t(start);
    request.regionName = regionName;
    return walkSections(request);
}

ImageView viewOf(const WalkResult &walk, uint64_t offset) {
    ImageView view;
    view.offset = offset;
    view.length = walk.endOffset;
    view.sections = walk.sections;
    view.descriptor = readDescriptor(walk.sections.front().record);
    return view;
}

std::string at(uint64_t offset) {
    return " at file offset " + hex32(offset);
}

// The main image's layout fault, with where the descriptor that names the
// boot selection data lies.
Status checkMain(const ParsedFile &file, bool secondImagePresent) {
    const Status layout = checkMainLayout(file.layout);
    if (layout.ok()) return layout;
    std::string fault = layout.message() + " (image descriptor in section 1" +
                        at(file.images[0].offset + 0x28) + ")";
    if (secondImagePresent && !file.layout.combined)
        fault += "; a second image follows the main image: name the file *.cimg";
    return Status::failure(std::move(fault));
}

// Fills the second image's part of the layout; fails with what keeps the
// pair from working.
Status settleSecond(ParsedFile &file) {
    const ImageView &main = file.images[0], &second = file.images[1];
    if (Status combinable = checkCombinable(main, second); !combinable.ok()) return combinable;
    FlashLayout &l = file.layout;
    l.combined = true;
    l.bootSectionLength = main.sections[0].record.next_section;
    l.secondOffset = uint32_t(second.offset + l.bootSectionLength);
    l.secondLength = uint32_t(file.fileLength - l.secondOffset);
    l.secondAddress = l.otaAddress + l.otaSize;
    return checkSecondLayout(l);
}

void markInvalid(ParsedFile &file, std::string fault) {
    file.combinedCheck = 2;
    file.combined = Status::failure(fault);
    file.note = "combined image invalid: " + std::move(fault);
    file.layout.combined = false;
}

ParseResult parseContainer(const ByteSource &src, std::string_view) {
    ParseResult result;
    ParsedFile &file = result.file;
    file.fileLength = src.size();
    file.form = FileForm::kContainer;
    uint8_t h[kContainerHeaderSize];
    if (!src.read(0, h, sizeof h)) {
        result.status =
            Status::failure("truncated: container header needs " + std::to_string(sizeof h) +
                            " bytes, file has " + std::to_string(src.size()) + at(0));
        return result;
    }
    const uint32_t stored = loadLe32(h + 0x3C), crc = vtl::crc32(h, 0x3C);
    if (stored != crc) {
        result.status = Status::failure("container header CRC mismatch (stored " + hex32(stored) +
                                        ", computed " + hex32(crc) + ")" + at(0));
        return result;
    }
    if (loadLe32(h + 0x04) != kContainerVersion || loadLe32(h + 0x08) != 2 ||
        loadLe32(h + 0x0C) != kContainerHeaderSize) {
        result.status =
            Status::failure("unsupported container (version " + std::to_string(loadLe32(h + 0x04)) +
                            ", " + std::to_string(loadLe32(h + 0x08)) + " images, header of " +
                            std::to_string(loadLe32(h + 0x0C)) + " bytes)" + at(4));
        return result;
    }
    const uint64_t off0 = loadLe32(h + 0x10), len0 = loadLe32(h + 0x14);
    const uint64_t off1 = loadLe32(h + 0x18), len1 = loadLe32(h + 0x1C);
    if (off0 < kContainerHeaderSize || len0 < kHeaderSize || off0 + len0 > src.size()) {
        result.status = Status::failure("image 0 range " + hex32(off0) + "+" + hex32(len0) +
                                        " lies outside the file's " + std::to_string(src.size()) +
                                        " bytes behind the header" + at(0x10));
        return result;
    }
    const WalkResult walk0 = walkImage(src, off0, off0 + len0, "image 0");
    if (!walk0.status.ok()) {
        result.status = Status::failure("image 0: " + walk0.status.message());
        return result;
    }
    if (walk0.endOffset != len0) {
        result.status = Status::failure("image 0 ends " + hex32(walk0.endOffset) +
                                        " bytes in, the container says " + hex32(len0) + at(0x14));
        return result;
    }
    file.images.push_back(viewOf(walk0, off0));
    file.layout.mainOffset = uint32_t(off0);
    file.layout.mainLength = uint32_t(len0);
    file.layout.otaAddress = file.images[0].descriptor.otaAddress;
    file.layout.otaSize = file.images[0].descriptor.otaSize;
    if (result.status = checkMain(file, false); !result.status.ok()) return result;

    file.combinedCheck = 1;
    if (off1 < off0 + len0 || off1 > src.size() || off1 + len1 != src.size()) {
        markInvalid(file, "image 1 range " + hex32(off1) + "+" + hex32(len1) +
                              " must follow image 0 and end with the file (" +
                              std::to_string(src.size()) + " bytes)" + at(0x18));
        return result;
    }
    const WalkResult walk1 = walkImage(src, off1, off1 + len1, "image 1");
    if (!walk1.status.ok()) {
        markInvalid(file, "image 1: " + walk1.status.message());
        return result;
    }
    if (walk1.endOffset != len1) {
        markInvalid(file, "image 1 ends " + hex32(walk1.endOffset) +
                              " bytes in, the container says " + hex32(len1) + at(0x1C));
        return result;
    }
    file.images.push_back(viewOf(walk1, off1));
    if (Status settled = settleSecond(file); !settled.ok()) markInvalid(file, settled.message());
    return result;
}

}  // namespace

bool hasCimgName(std::string_view path) {
    return path.size() >= 5 && path.substr(path.size() - 5) == ".cimg";
}

Status checkCombinable(const ImageView &main, const ImageView &second) {
    if (main.sections.size() < 2) return Status::failure("the main image has only one section");
    if (second.sections.size() < 2)
        return Status::failure(
            "the second image has only its boot section, which is never programmed");
    const SectionRecord &boot0 = main.sections[0].record, &boot1 = second.sections[0].record;
    if ((boot0.id & 0xFF) != kKindBoot || (boot1.id & 0xFF) != kKindBoot)
        return Status::failure(
            std::string("the first section of the ") +
            ((boot0.id & 0xFF) != kKindBoot ? "main" : "second") + " image is '" +
            sectionName((boot0.id & 0xFF) != kKindBoot ? boot0.id : boot1.id) + "', not 'boot'");
    if (boot0.next_section != boot1.next_section)
        return Status::failure(
            "the second image's boot section is " + hex32(boot1.next_section) +
            " bytes long, the main image's " + hex32(boot0.next_section) +
            " (they must match: that many bytes of the second image are skipped)" +
            at(second.offset + 0x20));
    return Status::success();
}

void encodeContainerHeader(const ContainerHeader &c, uint8_t *h) {
    std::memset(h, 0, kContainerHeaderSize);
    storeLe32(h + 0x00, kContainerMagic);
    storeLe32(h + 0x04, kContainerVersion);
    storeLe32(h + 0x08, 2);
    storeLe32(h + 0x0C, kContainerHeaderSize);
    storeLe32(h + 0x10, c.imageOffset[0]);
    storeLe32(h + 0x14, c.imageLength[0]);
    storeLe32(h + 0x18, c.imageOffset[1]);
    storeLe32(h + 0x1C, c.imageLength[1]);
    storeLe32(h + 0x3C, vtl::crc32(h, 0x3C));
}

ParseResult parseImage(const ByteSource &src, std::string_view path) {
    ParseResult result;
    const uint64_t size = src.size();
    if (size > kMaxFileSize) {
        result.status =
            Status::failure("file is " + std::to_string(size) + " bytes, more than the " +
                            std::to_string(kMaxFileSize >> 20) + " MiB a device can hold");
        return result;
    }
    uint8_t magic[4];
    if (!src.read(0, magic, sizeof magic)) {
        result.status = Status::failure("truncated: file has " + std::to_string(size) +
                                        " bytes, too few for a section header" + at(0));
        return result;
    }
    if (loadLe32(magic) == kContainerMagic) return parseContainer(src, path);

    ParsedFile &file = result.file;
    file.fileLength = size;
    const WalkResult walk0 = walkImage(src, 0, size, "file");
    if (!walk0.status.ok()) {
        result.status = walk0.status;
        return result;
    }
    file.images.push_back(viewOf(walk0, 0));
    const uint64_t len0 = walk0.endOffset;
    file.layout.otaAddress = file.images[0].descriptor.otaAddress;
    file.layout.otaSize = file.images[0].descriptor.otaSize;

    // Whatever follows the main image: a second image, or stray bytes.
    WalkResult tail;
    if (len0 < size) {
        tail = walkImage(src, len0, size, "file");
        if (tail.status.ok() && tail.endOffset == size - len0) {
            file.form = FileForm::kConcatenated;
            file.images.push_back(viewOf(tail, len0));
        } else if (tail.status.ok()) {
            tail.status = Status::failure("it is followed by " +
                                          std::to_string(size - len0 - tail.endOffset) +
                                          " stray bytes" + at(len0 + tail.endOffset));
        }
    }
    const bool second = file.form == FileForm::kConcatenated;

    if (!hasCimgName(path)) {
        // The tool programs the whole file at flash 0.
        file.layout.mainLength = uint32_t(size);
        if (result.status = checkMain(file, second); !result.status.ok()) return result;
        if (second)
            file.note = "note: a second image follows the main image" + at(len0) +
                        "; it is programmed only from a file named *.cimg";
        else if (len0 < size)
            file.note = "note: " + std::to_string(size - len0) +
                        " bytes behind the image's last section" + at(len0) +
                        " are programmed with it";
        return result;
    }

    // A ".cimg" that is no container: the older combined form.
    file.layout.mainLength = uint32_t(len0);
    if (result.status = checkMain(file, second); !result.status.ok()) return result;
    if (!second) {
        markInvalid(file,
                    len0 == size
                        ? "no second image behind the main image (file ends" + at(size) + ")"
                        : "no valid second image behind the main image: " + tail.status.message());
        return result;
    }
    if (Status settled = settleSecond(file); !settled.ok()) markInvalid(file, settled.message());
    return result;
}

ParseResult parseImageFile(const std::string &path) {
    ParseResult result;
    std::unique_ptr<FileSource> source;
    if (result.status = FileSource::open(path, kMaxFileSize, source); !result.status.ok())
        return result;
    return parseImage(*source, path);
}

}  // namespace vtl::image
