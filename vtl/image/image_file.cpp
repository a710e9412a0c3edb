/*
 * Turns the bytes of an image file into the images it holds and the layout an update programs
 * from. The first four bytes decide the path: a container's header names both images' ranges,
 * while any other file is walked from offset 0 and its tail tried as a second image. A fault in
 * the container header or the main image fails the parse; one in the second image goes through
 * markInvalid, and the main image stays usable. All steps fill one ParsedFile, so images[0] and
 * the descriptor's addresses must be in place before checkMain, and images[1] before settleSecond.
 */
#include "image/image_file.h"

#include <memory>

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

// Call it only after a walk that succeeded: the first section is taken unchecked, and its private
// data holds the image descriptor. The length counts from the image's own start, not from the
// start of the file.
ImageView viewOf(const WalkResult &walk, uint64_t offset) {
    ImageView view;
    view.offset = offset;
    view.length = walk.endOffset;
    view.sections = walk.sections;
    view.descriptor = readDescriptor(walk.sections.front().record);
    return view;
}

// Starts with a space, so that it can be appended directly to a message.
std::string at(uint64_t offset) {
    return " at file offset " + hex32(offset);
}

// The main image's layout fault, with where the descriptor that names the
// boot selection data lies.
Status checkMain(const ParsedFile &file, bool secondImagePresent) {
    const Status layout = checkMainLayout(file.layout);
    if (layout.ok()) return layout;
    // The message counts sections from 1: its section 1 is sections[0], where viewOf read the
    // descriptor.
    std::string fault = layout.message() + " (image descriptor in section 1" +
                        at(file.images[0].offset + devcore::image::kPrivateDataAt) + ")";
    if (secondImagePresent && !file.layout.combined)
        fault += "; a second image follows the main image: name the file *.cimg";
    return Status::failure(std::move(fault));
}

// Fills the second image's part of the layout; fails with what keeps the
// pair from working.
Status settleSecond(ParsedFile &file) {
    // checkCombinable must pass first: it ensures that both boot sections have the same length, so
    // the main image's can be used to skip the second's. With a second image at 0x1000, a boot
    // section of 0x80 bytes and a file of 0x1800, secondOffset is 0x1080 and secondLength 0x780.
    // The narrowing casts lose nothing because parseImage refuses files above kMaxFileSize.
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

// Refuses the pair but not the file: result.status is left alone. The combined flag is cleared
// because settleSecond sets it before its last check; the other second-image fields may stay
// filled, so they mean something only while that flag is set. The fault is copied into the status
// before it is moved into the note.
void markInvalid(ParsedFile &file, std::string fault) {
    file.combinedCheck = 2;
    file.combined = Status::failure(fault);
    file.note = "combined image invalid: " + std::move(fault);
    file.layout.combined = false;
}

// Needs images[0], and must run before checkMain, which judges the addresses copied here.
void takeDescriptorLayout(ParsedFile &file) {
    file.layout.otaAddress = file.images[0].descriptor.otaAddress;
    file.layout.otaSize = file.images[0].descriptor.otaSize;
}

// The container header at offset 0, checked up to image 0's range.
Status readContainerHeader(const ByteSource &src, ContainerHeader &c) {
    using namespace devcore::image;
    uint8_t h[kContainerHeaderSize];
    if (!src.read(0, h, sizeof h))
        return Status::failure("truncated: container header needs " + std::to_string(sizeof h) +
                               " bytes, file has " + std::to_string(src.size()) + at(0));
    c = decodeContainerHeader(h);
    // The CRC comes before the fields are judged, so an unsupported version or a bad range is
    // reported only for a header that is intact.
    if (const uint32_t crc = containerHeaderCrc(h); c.storedCrc != crc)
        return Status::failure("container header CRC mismatch (stored " + hex32(c.storedCrc) +
                               ", computed " + hex32(crc) + ")" + at(0));
    if (!containerSupported(c))
        return Status::failure("unsupported container (version " + std::to_string(c.version) +
                               ", " + std::to_string(c.imageCount) + " images, header of " +
                               std::to_string(c.headerSize) + " bytes)" + at(kContainerVersionAt));
    // Held in 64 bits so that the sum cannot wrap: 0xFFFFFF00 + 0x200 is 0x100000100 and is
    // refused, where 32 bits would give 0x100 and pass. Image 1's range is left to parseContainer,
    // since a fault there does not fail the file.
    const uint64_t off0 = c.imageOffset[0], len0 = c.imageLength[0];
    if (off0 < kContainerHeaderSize || len0 < kHeaderSize || off0 + len0 > src.size())
        return Status::failure("image 0 range " + hex32(off0) + "+" + hex32(len0) +
                               " lies outside the file's " + std::to_string(src.size()) +
                               " bytes behind the header" + at(containerOffsetAt(0)));
    return Status::success();
}

// Walks the container's image `index` over the range its header names; it
// must end exactly where the header says.
Status walkContained(const ByteSource &src, const ContainerHeader &c, unsigned index,
                     WalkResult &walk) {
    const uint64_t offset = c.imageOffset[index], length = c.imageLength[index];
    const std::string name = "image " + std::to_string(index);
    walk = walkImage(src, offset, offset + length, name.c_str());
    if (!walk.status.ok()) return Status::failure(name + ": " + walk.status.message());
    // A chain can be valid and still end early: if the header says 0x500 bytes and the walk ends
    // at 0x4C0, the last 0x40 bytes belong to no section and the image is refused.
    if (walk.endOffset != length)
        return Status::failure(name + " ends " + hex32(walk.endOffset) +
                               " bytes in, the container says " + hex32(length) +
                               at(devcore::image::containerLengthAt(index)));
    return Status::success();
}

ParseResult parseContainer(const ByteSource &src) {
    ParseResult result;
    ParsedFile &file = result.file;
    file.fileLength = src.size();
    file.form = FileForm::kContainer;
    ContainerHeader c;
    WalkResult walk;
    if (result.status = readContainerHeader(src, c); !result.status.ok()) return result;
    if (result.status = walkContained(src, c, 0, walk); !result.status.ok()) return result;
    // Taken before image 1 is walked, because that walk overwrites the same result.
    file.images.push_back(viewOf(walk, c.imageOffset[0]));
    file.layout.mainOffset = c.imageOffset[0];
    file.layout.mainLength = c.imageLength[0];
    takeDescriptorLayout(file);
    if (result.status = checkMain(file, false); !result.status.ok()) return result;

    // Stands unless a later step calls markInvalid, which changes it to 2. From here on the parse
    // succeeds whatever is wrong with image 1.
    file.combinedCheck = 1;
    const uint64_t end0 = uint64_t(c.imageOffset[0]) + c.imageLength[0];
    const uint64_t off1 = c.imageOffset[1], len1 = c.imageLength[1];
    // A gap between the images is allowed, an overlap is not, and image 1 must end exactly at the
    // end of the file. In a file of 0x3000 bytes whose image 0 ends at 0x1040, image 1 may start
    // at 0x1100 if its length is 0x1F00.
    if (off1 < end0 || off1 > src.size() || off1 + len1 != src.size()) {
        markInvalid(file, "image 1 range " + hex32(off1) + "+" + hex32(len1) +
                              " must follow image 0 and end with the file (" +
                              std::to_string(src.size()) + " bytes)" +
                              at(devcore::image::containerOffsetAt(1)));
        return result;
    }
    if (Status second = walkContained(src, c, 1, walk); !second.ok()) {
        markInvalid(file, second.message());
        return result;
    }
    file.images.push_back(viewOf(walk, off1));
    // A pair refused here still keeps its second image in the list, unlike one refused by the two
    // checks above.
    if (Status settled = settleSecond(file); !settled.ok()) markInvalid(file, settled.message());
    return result;
}

// Whatever follows a plain file's main image: a second image (added to
// `file`), or the reason the rest is none.
Status readTail(const ByteSource &src, ParsedFile &file) {
    const uint64_t len0 = file.images[0].length, size = file.fileLength;
    // Having no tail is no fault, so success alone does not mean that a second image was found;
    // callers look at the form for that.
    if (len0 >= size) return Status::success();
    const WalkResult tail = walkImage(src, len0, size, "file");
    if (!tail.status.ok()) return tail.status;
    // The second image must reach the end of the file, because settleSecond counts everything up
    // to there as its bytes. With a main image of 0x1000 bytes in a file of 0x3000, a tail walk
    // that ends after 0x1F00 leaves 256 stray bytes at 0x2F00.
    if (tail.endOffset != size - len0)
        return Status::failure("it is followed by " + std::to_string(size - len0 - tail.endOffset) +
                               " stray bytes" + at(len0 + tail.endOffset));
    file.form = FileForm::kConcatenated;
    file.images.push_back(viewOf(tail, len0));
    return Status::success();
}

// A file not named *.cimg: the tool programs all of it at flash 0.
Status settleWhole(ParsedFile &file) {
    const uint64_t len0 = file.images[0].length, size = file.fileLength;
    const bool second = file.form == FileForm::kConcatenated;
    // The whole file, not just the walked image, and set before checkMain so that the layout is
    // judged with the length that will be programmed.
    file.layout.mainLength = uint32_t(size);
    if (Status main = checkMain(file, second); !main.ok()) return main;
    if (second)
        file.note = "note: a second image follows the main image" + at(len0) +
                    "; it is programmed only from a file named *.cimg";
    else if (len0 < size)
        file.note = "note: " + std::to_string(size - len0) +
                    " bytes behind the image's last section" + at(len0) + " are programmed with it";
    return Status::success();
}

// A *.cimg that is no container: the older combined form, two images one
// after the other. `tail` says why no second image was found.
Status settleConcatenated(ParsedFile &file, const Status &tail) {
    const uint64_t len0 = file.images[0].length, size = file.fileLength;
    const bool second = file.form == FileForm::kConcatenated;
    // Only the main image's own bytes, unlike settleWhole: what follows is the second image's part
    // or, if the pair is refused, is left out of the main image.
    file.layout.mainLength = uint32_t(len0);
    if (Status main = checkMain(file, second); !main.ok()) return main;
    // When the file ends with the main image, `tail` is a success and carries no reason, so that
    // case needs its own wording.
    if (!second)
        markInvalid(file, len0 == size
                              ? "no second image behind the main image (file ends" + at(size) + ")"
                              : "no valid second image behind the main image: " + tail.message());
    else if (Status settled = settleSecond(file); !settled.ok())
        markInvalid(file, settled.message());
    // Success even after markInvalid: the main image has passed its checks, and the pair's fault
    // is kept in file.combined.
    return Status::success();
}

ParseResult parsePlain(const ByteSource &src, std::string_view path) {
    ParseResult result;
    ParsedFile &file = result.file;
    file.fileLength = src.size();
    // The range runs to the end of the file because the main image's length is unknown until its
    // chain has been walked. Bytes after the chain's end do not fail this walk; readTail looks at
    // them next.
    const WalkResult walk0 = walkImage(src, 0, src.size(), "file");
    if (!walk0.status.ok()) {
        result.status = walk0.status;
        return result;
    }
    file.images.push_back(viewOf(walk0, 0));
    takeDescriptorLayout(file);
    const Status tail = readTail(src, file);
    // A tail that is no valid image matters only under a *.cimg name. For other names its status
    // is dropped, and settleWhole mentions the extra bytes in a note.
    result.status = hasCimgName(path) ? settleConcatenated(file, tail) : settleWhole(file);
    return result;
}

}  // namespace

Status checkCombinable(const ImageView &main, const ImageView &second) {
    // The section counts come first because the length compared below is the first section's
    // next_section, the offset of the section after it. An image with a single section has no such
    // offset.
    if (main.sections.size() < 2) return Status::failure("the main image has only one section");
    if (second.sections.size() < 2)
        return Status::failure(
            "the second image has only its boot section, which is never programmed");
    const SectionRecord &boot0 = main.sections[0].record, &boot1 = second.sections[0].record;
    // Only the low byte of an id is the kind, so 0x0300 counts as boot just as 0 does. When both
    // images fail this, the message names the main one.
    if ((boot0.id & 0xFF) != kKindBoot || (boot1.id & 0xFF) != kKindBoot)
        return Status::failure(
            std::string("the first section of the ") +
            ((boot0.id & 0xFF) != kKindBoot ? "main" : "second") + " image is '" +
            sectionName((boot0.id & 0xFF) != kKindBoot ? boot0.id : boot1.id) + "', not 'boot'");
    // settleSecond skips the main image's boot length in the second image. If that were 0xC0 and
    // the second's boot section 0x100 bytes long, programming would start 0x40 bytes too early,
    // inside the boot section.
    if (boot0.next_section != boot1.next_section)
        return Status::failure(
            "the second image's boot section is " + hex32(boot1.next_section) +
            " bytes long, the main image's " + hex32(boot0.next_section) +
            " (they must match: that many bytes of the second image are skipped)" +
            at(second.offset + devcore::image::kNextSectionAt));
    return Status::success();
}

ParseResult parseImage(const ByteSource &src, std::string_view path) {
    ParseResult result;
    const uint64_t size = src.size();
    // This limit also keeps every offset and length within the file below 2^32, which the 32-bit
    // layout fields rely on.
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
    // The magic outranks the name: a container is parsed as one whatever the file is called, and
    // the path counts only for the other files.
    return loadLe32(magic) == kContainerMagic ? parseContainer(src) : parsePlain(src, path);
}

ParseResult parseImageFile(const std::string &path) {
    ParseResult result;
    std::unique_ptr<FileSource> source;
    if (result.status = FileSource::open(path, kMaxFileSize, source); !result.status.ok())
        return result;
    // Parsed from one read of the whole file, so the headers, the chain and
    // the CRCs checked all belong to one version of it, even while someone
    // writes the file.
    std::vector<uint8_t> bytes;
    if (result.status = source->readWhole(bytes); !result.status.ok()) return result;
    // The path is passed on only for its ending; the file is not opened again.
    return parseImage(MemorySource(bytes.data(), bytes.size()), path);
}

}  // namespace vtl::image
