#include "mkimage.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/error_text.h"
#include "image/boot_record.h"
#include "image/byte_source.h"
#include "image/flash_placement.h"
#include "image/format.h"
#include "image/host_boot_check.h"
#include "image/image_builder.h"
#include "image/image_file.h"
#include "image/layout.h"
#include "replace_file.h"

namespace mkimage {
namespace {

using namespace vtl::image;
using Bytes = std::vector<uint8_t>;

// Repeats in words what the code below enforces: the keys and the id rule of parseSection, the
// number bases of parseU32 and parseI32, and the exit codes. A change to one of those needs a
// change here.
constexpr const char *kUsage =
    "usage:\n"
    "  vtl-mkimage build -o OUT [--ota ADDR,SIZE] [--version N] [--flash-size BYTES]\n"
    "                    --section NAME=FILE[,sram=ADDR][,attr=N][,id=N] ...\n"
    "  vtl-mkimage combine -o OUT MAIN SECOND [--concat] [--flash-size BYTES]\n"
    "  vtl-mkimage info FILE [--flash-size BYTES]\n"
    "\n"
    "build    writes a plain image: the sections in the order given. NAME is one of\n"
    "         boot app app_xip net net_ap wlan_bl wlan_fw wlan_sdd app_ext, or unknown\n"
    "         with an id whose first byte is 9 or more. --ota names the flash address\n"
    "         of the 4 KiB boot selection data and the size of its area; a second\n"
    "         image is programmed at ADDR + SIZE.\n"
    "combine  writes a combined file from two plain images: a container, or with\n"
    "         --concat the two images one after the other. Name it *.cimg.\n"
    "info     prints the section table, the flash layout the flashing tool\n"
    "         programs, and the device's boot check on it; exits 1 on any fault.\n"
    "--flash-size BYTES  the device's flash size: an image whose flash layout\n"
    "         does not fit is refused (build, combine) or a fault (info).\n"
    "Numbers are decimal, 0x hexadecimal or 0 octal. Exit status: 0 done,\n"
    "1 bad input or a layout that cannot work, 2 bad command line.\n";

// The result of a step here, separate from the library's vtl::Status. The code doubles as the exit
// status, and callers test it as a truth value, so success has to stay zero.
struct Status {
    int code = kExitOk;
    std::string message;
};
Status usageError(std::string message) {
    return {kExitUsage, std::move(message)};
}
// Also used for files that cannot be written and for layouts that are refused, not just for faulty
// input.
Status inputError(std::string message) {
    return {kExitBadInput, std::move(message)};
}

std::string hex(uint64_t v) {
    return hex32(v);
}

// Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. The whole text must be a
// number, so "12k" fails at the k. `out` is set only on success.
bool parseU32(const std::string &text, uint32_t &out) {
    // strtoull accepts a minus sign and wraps the result into the unsigned range, so a sign is
    // refused before it gets there.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // would otherwise be taken for a new one.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Unlike parseU32 this takes a sign. The range is that of the signed type: "-1" is accepted, but
// "0xFFFFFFFF" is 4294967295, above INT32_MAX, and is refused.
bool parseI32(const std::string &text, int32_t &out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

// Replaces the contents of `bytes`. They are resized before the read, so after a read error they
// must not be used.
Status readFile(const std::string &path, Bytes &bytes) {
    std::unique_ptr<FileSource> source;
    if (vtl::Status opened = FileSource::open(path, kMaxFileSize, source); !opened.ok())
        return inputError(path + ": " + opened.message());
    bytes.resize(size_t(source->size()));
    if (!source->read(0, bytes.data(), bytes.size())) return inputError(path + ": read error");
    return {};
}

// Writes the file whole or not at all: the bytes go to a temporary file
// beside the target, which then takes the target's place in one rename, so
// a failed write (a full disk) leaves an existing file as it was. The new
// file gets the usual mode (0666 less the umask).
Status writeFile(const std::string &path, const Bytes &bytes) {
    if (const int error = replaceFile(path, bytes.data(), bytes.size()); error != 0)
        return inputError(path + ": cannot write: " + vtl::errorText(error));
    return {};
}

// Command line after the command word: options (with or without a value,
// "--name=value" accepted) and positional arguments.
struct CommandLine {
    // Keyed by the option as typed, dashes included, with its values in command line order. build
    // depends on that order for --section.
    std::map<std::string, std::vector<std::string>> values;
    // Options without a value; giving one twice has no further effect.
    std::set<std::string> flags;
    std::vector<std::string> positional;
};

// Knows nothing of what options mean: the caller names those that take a value and those that do
// not. args[0] is the command word, so the loop starts at 1 and uses that word only in the error
// message.
Status scan(const std::vector<std::string> &args, const std::set<std::string> &valued,
            const std::set<std::string> &flags, CommandLine &line) {
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        // An empty argument or a lone "-" is shorter than two characters and counts as positional,
        // as does everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            line.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Splits at the first '=' only, so "--section=boot=b.bin" gives the option "--section" and
        // the value "boot=b.bin". Short options are not split: "-o=x" is looked up whole and is
        // unknown.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        // A flag with a value, such as "--concat=1", fails this test and ends up as an unknown
        // option.
        if (flags.count(arg) && !inlineValue) {
            line.flags.insert(arg);
        } else if (valued.count(arg)) {
            if (!inlineValue) {
                // The next argument is taken as the value whatever it looks like, which is what
                // lets "--version -5" work.
                if (i + 1 >= args.size()) return usageError(arg + " needs a value");
                value = args[++i];
            }
            line.values[arg].push_back(value);
        } else {
            // Quotes args[i] because `arg` may have been cut at its '='.
            return usageError("unknown option " + args[i] + " for " + args[0]);
        }
    }
    return {};
}

// The one value of an option that may be given once; "" when absent.
Status single(const CommandLine &line, const std::string &name, std::string &value) {
    auto it = line.values.find(name);
    // Leaves `value` untouched, so callers pass in an empty string and test for emptiness
    // afterwards.
    if (it == line.values.end()) return {};
    if (it->second.size() > 1) return usageError(name + " given more than once");
    value = it->second.front();
    return {};
}

// "-o" and "--output" are one option under two names, but scan stores them apart. Each is checked
// for repeats first, then the pair.
Status outputPath(const CommandLine &line, std::string &path) {
    std::string a, b;
    if (Status s = single(line, "-o", a); s.code) return s;
    if (Status s = single(line, "--output", b); s.code) return s;
    if (!a.empty() && !b.empty()) return usageError("-o given more than once");
    path = a.empty() ? b : a;
    if (path.empty()) return usageError("no output file (-o OUT)");
    return {};
}

// Returns at least one part, even for empty text, so callers may use parts[0] unchecked. Empty
// parts are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // Without a further separator `at` is npos, and substr cuts the oversized count down to
        // the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "NAME=FILE[,sram=ADDR][,attr=N][,id=N]"
Status parseSection(const std::string &argument, SectionInput &section) {
    const std::vector<std::string> parts = split(argument, ',');
    // The first '=' ends the name, so the file name may contain more of them. A comma ends the
    // file name, since the split on commas came first.
    const size_t eq = parts[0].find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == parts[0].size())
        return usageError("--section " + argument + ": expected NAME=FILE");
    const std::string name = parts[0].substr(0, eq), file = parts[0].substr(eq + 1);
    // A negative kind means a name that is not in the table. Only the literal "unknown" may go on
    // with one, and its id is then checked below.
    const int kind = sectionKind(name);
    if (kind < 0 && name != "unknown")
        return usageError("--section " + argument + ": unknown section name '" + name + "'");
    bool haveId = false;
    std::set<std::string> seen;
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t at = parts[i].find('=');
        // With no '=' the key is the whole part, but the next test refuses the part before the key
        // is used.
        const std::string key = parts[i].substr(0, at);
        uint32_t value = 0;
        if (at == std::string::npos || !parseU32(parts[i].substr(at + 1), value))
            return usageError("--section " + argument + ": '" + parts[i] +
                              "' is not KEY=NUMBER (sram, attr, id)");
        if (!seen.insert(key).second)
            return usageError("--section " + argument + ": " + key + " given twice");
        if (key == "sram") {
            section.sramOffset = value;
        } else if (key == "attr") {
            section.attribute = value;
        } else if (key == "id") {
            section.id = value;
            haveId = true;
        } else {
            return usageError("--section " + argument + ": unknown key '" + key +
                              "' (sram, attr, id)");
        }
    }
    // Without id=N a named section gets its kind number as its id.
    if (kind >= 0 && !haveId) section.id = uint32_t(kind);
    // The "first byte" is the lowest eight bits; the higher ones are free. For kind 2, id=0x0102
    // passes because its low byte is 2, while id=0x0201 is refused because its low byte is 1.
    if (kind >= 0 && (section.id & 0xFF) != uint32_t(kind))
        return usageError("--section " + argument + ": id " + hex(section.id) +
                          " does not have first byte " + std::to_string(kind) + " ('" + name +
                          "')");
    // An unknown section has no default id, and its low byte must not be that of a known kind:
    // id=0x0109 has low byte 9 and passes, id=0x0900 has low byte 0 and is refused.
    if (kind < 0 && (!haveId || (section.id & 0xFF) < kKindCount))
        return usageError("--section " + argument +
                          ": an 'unknown' section needs id=N with a first byte of 9 or more");
    // The file is read last, so mistakes in the argument are reported without touching the disk.
    return readFile(file, section.data);
}

// --flash-size, when given: the device's flash size in bytes (0: not given).
Status flashSizeOption(const CommandLine &line, uint32_t &flashSize) {
    std::string text;
    flashSize = 0;
    if (Status s = single(line, "--flash-size", text); s.code) return s;
    if (text.empty()) return {};
    // Zero stands for "not given" to the callers, so a typed 0 is refused rather than silently
    // turning the check off.
    if (!parseU32(text, flashSize) || flashSize == 0)
        return usageError("--flash-size " + text + ": expected a byte count");
    return {};
}

// What the flashing tool writes for a parsed file: the tool's own plan, so
// that info and the tool judge every file alike.
vtl::image::FlashPlan toolPlan(const ParsedFile &file) {
    const FlashLayout &l = file.layout;
    return vtl::image::planFlash(
        {l.mainOffset, l.mainLength, l.otaAddress, l.otaSize, l.combined, l.secondOffset},
        file.fileLength);
}

// The fault of a plan that needs more flash than the device has; empty
// when it fits or no flash size was given.
std::string flashSizeFault(const vtl::image::FlashPlan &plan, uint32_t flashSize) {
    if (flashSize == 0) return {};
    const std::optional<vtl::image::FlashOverrun> over = vtl::image::findOverrun(plan, flashSize);
    if (!over) return {};
    return "needs flash up to " + hex(over->lastAddress) + " (" +
           std::to_string(over->lastAddress + 1) + " bytes) for the " + over->piece +
           ", more than the device's " + std::to_string(flashSize) + " bytes (--flash-size)";
}

// The same check on a file just built, before it is written.
Status checkFits(const Bytes &bytes, const std::string &output, uint32_t flashSize) {
    if (flashSize == 0) return {};
    MemorySource source(bytes.data(), bytes.size());
    // The parser gets the real output name because two images one after the other count as
    // combined only under a .cimg name. The plan checked here is thus the one for the file as it
    // will be called.
    const ParseResult parsed = parseImage(source, output);
    if (!parsed.status.ok()) return {};  // the builder's own checks speak for it
    const std::string fault = flashSizeFault(toolPlan(parsed.file), flashSize);
    if (!fault.empty()) return inputError(output + ": refused: " + fault);
    return {};
}

// Advice only: the file is written under the given name all the same. The wording is stronger for
// the concatenated form, where the name decides how the file is read.
void warnName(const std::string &path, bool concatenated, std::ostream &err) {
    if (hasCimgName(path)) return;
    err << "warning: " << path << " does not end in .cimg"
        << (concatenated ? ": the flashing tool takes two images one after the other as a "
                           "combined file only under such a name\n"
                         : "; combined files are named *.cimg\n");
}

Status build(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    CommandLine line;
    if (Status s = scan(args, {"-o", "--output", "--ota", "--version", "--section", "--flash-size"},
                        {}, line);
        s.code)
        return s;
    uint32_t flashSize = 0;
    if (Status s = flashSizeOption(line, flashSize); s.code) return s;
    // build has no positional arguments, so a file named without --section stops here instead of
    // being left out of the image.
    if (!line.positional.empty()) return usageError("unexpected argument " + line.positional[0]);
    std::string output, ota, version;
    if (Status s = outputPath(line, output); s.code) return s;
    if (Status s = single(line, "--ota", ota); s.code) return s;
    if (Status s = single(line, "--version", version); s.code) return s;

    ImageInput input;
    if (!ota.empty()) {
        const std::vector<std::string> parts = split(ota, ',');
        if (parts.size() != 2 || !parseU32(parts[0], input.otaAddress) ||
            !parseU32(parts[1], input.otaSize))
            return usageError("--ota " + ota + ": expected ADDR,SIZE");
        // 0xFFFFFFFF is a valid 32-bit number to parseU32, but in these fields it is kNone, the
        // mark for no boot selection data. Letting it through would quietly drop what was asked
        // for.
        if (input.otaAddress == kNone || input.otaSize == kNone)
            return usageError("--ota " + ota + ": 0xFFFFFFFF means none; leave --ota out");
    }
    if (!version.empty() && !parseI32(version, input.version))
        return usageError("--version " + version + ": not a 32-bit number");
    auto sections = line.values.find("--section");
    if (sections == line.values.end()) return usageError("no --section given");
    // The order of the arguments becomes the order of the sections in the image. Files are read as
    // the loop goes, so a bad later argument is reported after earlier files were read.
    for (const std::string &argument : sections->second) {
        SectionInput section;
        if (Status s = parseSection(argument, section); s.code) return s;
        input.sections.push_back(std::move(section));
    }

    BuildResult built = buildImage(input);
    if (!built.status.ok()) return inputError(output + ": refused: " + built.status.message());
    // Must come before writeFile, so that a refused image leaves an existing output file alone.
    if (Status s = checkFits(built.bytes, output, flashSize); s.code) return s;
    for (const std::string &w : built.warnings) err << "warning: " << w << "\n";
    if (Status s = writeFile(output, built.bytes); s.code) return s;
    out << "wrote " << output << ": " << input.sections.size() << " sections, "
        << built.bytes.size() << " bytes";
    if (input.otaAddress != kNone)
        out << ", boot selection data at flash " << hex(input.otaAddress) << " (area "
            << hex(input.otaSize) << ")";
    out << "\n";
    return {};
}

Status combine(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    CommandLine line;
    if (Status s = scan(args, {"-o", "--output", "--flash-size"}, {"--concat"}, line); s.code)
        return s;
    uint32_t flashSize = 0;
    if (Status s = flashSizeOption(line, flashSize); s.code) return s;
    std::string output;
    if (Status s = outputPath(line, output); s.code) return s;
    // The order counts: the first file becomes the main image, the second the one placed after it.
    if (line.positional.size() != 2) return usageError("combine needs MAIN and SECOND");
    const bool concatenated = line.flags.count("--concat") > 0;
    Bytes main, second;
    if (Status s = readFile(line.positional[0], main); s.code) return s;
    if (Status s = readFile(line.positional[1], second); s.code) return s;
    BuildResult built = combineImages(main, second, concatenated);
    if (!built.status.ok()) return inputError(output + ": refused: " + built.status.message());
    if (Status s = checkFits(built.bytes, output, flashSize); s.code) return s;
    warnName(output, concatenated, err);
    for (const std::string &w : built.warnings) err << "warning: " << w << "\n";
    if (Status s = writeFile(output, built.bytes); s.code) return s;

    MemorySource source(built.bytes.data(), built.bytes.size());
    // Parses the result again just to learn the second image's flash address. The made-up name
    // ends in .cimg so that the concatenated form is seen as combined even if the real output name
    // does not say so.
    const ParsedFile file = parseImage(source, "out.cimg").file;
    out << "wrote " << output << ": "
        << (concatenated ? "two images one after the other" : "container") << ", "
        << built.bytes.size() << " bytes; second image at flash " << hex(file.layout.secondAddress)
        << "\n";
    return {};
}

const char *formName(const ParsedFile &file) {
    switch (file.form) {
        case FileForm::kContainer:
            return "container";
        case FileForm::kConcatenated:
            return "two images one after the other";
        default:
            return "plain image";
    }
}

// `index` counts from 0, as the boot check lines do, while the section table counts from 1. The
// version shown is that of the first section record, so the image must have at least one section.
void printImage(const ImageView &image, int index, std::ostream &out) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "image %d: file offset 0x%08" PRIX64 ", %" PRIu64
                  " bytes, %zu sections, "
                  "version %d\n",
                  index, image.offset, image.length, image.sections.size(),
                  image.sections[0].record.version);
    out << line;
    out << "  No. ID          name      sram_offs   data_size   next_section attribute   "
           "file offset\n";
    for (size_t i = 0; i < image.sections.size(); ++i) {
        const SectionRecord &r = image.sections[i].record;
        std::snprintf(line, sizeof line,
                      "  %-3zu 0x%08X  %-9s 0x%08X  0x%08X  0x%08X   0x%08X  0x%08" PRIX64 "\n",
                      i + 1, r.id, sectionName(r.id), r.sram_offs, r.data_size, r.next_section,
                      r.attribute, image.sections[i].position);
        out << line;
    }
    const ImageDescriptor &d = image.descriptor;
    if (d.otaAddress == kNone)
        out << "  boot selection data: none named\n";
    else
        out << "  boot selection data: flash " << hex(d.otaAddress) << ", area " << hex(d.otaSize)
            << "\n";
}

// Flash as the tool programs it, with the record for `bootIndex`, and the
// device's verdict on it.
std::string simulateBoot(const Bytes &bytes, const FlashLayout &l, int bootIndex) {
    // Rounds the end up to whole sectors: with 4 KiB sectors an end of 0x12345 gives 0x13000, and
    // an end already on a boundary stays as it is.
    const uint64_t size = (l.flashEnd() + kSectorSize - 1) / kSectorSize * kSectorSize;
    // Erased flash reads as 0xFF, so gaps between the pieces look to the boot check as they would
    // on an erased device.
    Bytes flash(size_t(size), 0xFF);
    std::memcpy(flash.data(), bytes.data() + l.mainOffset, l.mainLength);
    if (l.hasOta()) {
        const vtl::Status written =
            writeBootRecord(flash.data() + l.otaAddress, l.otaSize, bootIndex);
        // This text does not begin with "boot: image ", so info counts it as a failed boot.
        if (!written.ok()) return "boot selection data: " + written.message();
    }
    // secondOffset and secondLength already leave out the second image's boot section, so this
    // copy needs no further adjustment.
    if (l.combined)
        std::memcpy(flash.data() + l.secondAddress, bytes.data() + l.secondOffset, l.secondLength);
    return checkBoot(flash.data(), uint32_t(flash.size()));
}

// The end shown is the last byte, not the one after it: start 0x1000 with length 0x1000 ends at
// 0x1FFF. The length must be at least 1, or the end would fall below the start.
std::string range(uint64_t start, uint64_t length) {
    return "flash " + hex(start) + ".." + hex(start + length - 1);
}

// The flashing tool's steps, one line per stretch of flash it writes.
void printToolSteps(const vtl::image::FlashPlan &plan, std::ostream &out) {
    out << "tool steps:\n";
    for (const vtl::image::FlashStretch &s : plan.stretches) {
        out << "  " << range(s.address, s.length) << "  ";
        switch (s.kind) {
            case vtl::image::StretchKind::MainImage:
            case vtl::image::StretchKind::SecondImageRest:
                out << vtl::image::pieceName(s.kind) << " in 64 KiB blocks from file offset "
                    << hex(s.fileOffset);
                break;
            case vtl::image::StretchKind::BootSelection:
                out << "boot selection data, generated for the chosen image";
                break;
            case vtl::image::StretchKind::SecondHeadBlock:
                out << "second image head: the block rewritten, its " << s.extent
                    << " bytes below the start kept, " << s.fileLength << " image bytes"
                    << (s.extent + s.fileLength < s.length ? ", erased after them" : "");
                break;
            case vtl::image::StretchKind::SecondHeadSectors:
                out << "second image head: " << s.extent / 4096 << " 4 KiB sectors erased, "
                    << s.fileLength << " image bytes";
                break;
        }
        out << "\n";
    }
}

Status info(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    CommandLine line;
    if (Status s = scan(args, {"--flash-size"}, {}, line); s.code) return s;
    if (line.positional.size() != 1) return usageError("info needs one FILE");
    uint32_t flashSize = 0;
    if (Status s = flashSizeOption(line, flashSize); s.code) return s;
    const std::string &path = line.positional[0];
    Bytes bytes;
    if (Status s = readFile(path, bytes); s.code) return s;
    MemorySource source(bytes.data(), bytes.size());
    const ParseResult parsed = parseImage(source, path);
    if (!parsed.status.ok()) return inputError(path + ": " + parsed.status.message());
    const ParsedFile &file = parsed.file;

    out << path << ": " << formName(file) << ", " << file.fileLength << " bytes\n";
    for (size_t i = 0; i < file.images.size(); ++i) printImage(file.images[i], int(i), out);
    out << "combined check: " << file.combinedCheck
        << (file.combinedCheck == 1   ? " (consistent container)"
            : file.combinedCheck == 2 ? " (invalid)"
            : file.layout.combined    ? " (combined by its .cimg name)"
                                      : " (not combined)")
        << "\n";
    if (!file.note.empty() && file.combinedCheck != 2) err << file.note << "\n";
    if (file.combinedCheck == 2) return inputError(path + ": " + file.note);

    const FlashLayout &l = file.layout;
    out << "flash layout as the flashing tool programs it:\n";
    out << "  main image           " << range(0, l.mainLength) << "  from file offset "
        << hex(l.mainOffset) << ", " << l.mainLength << " bytes\n";
    if (l.hasOta())
        out << "  boot selection data  " << range(l.otaAddress, kBootRecordSize) << "  area of "
            << hex(l.otaSize) << " bytes\n";
    if (l.combined) {
        out << "  second image         " << range(l.secondAddress, l.secondLength)
            << "  from file offset " << hex(l.secondOffset) << " to the end, " << l.secondLength
            << " bytes (its first " << hex(l.bootSectionLength)
            << " bytes, the boot section, are not programmed)\n";
        if (l.secondAddress % kSectorSize)
            out << "  note: the second image does not start on a 4 KiB boundary\n";
        const ImageView &main = file.images[0], &second = file.images[1];
        if (std::memcmp(bytes.data() + main.offset + kHeaderSize,
                        bytes.data() + second.offset + kHeaderSize,
                        l.bootSectionLength - kHeaderSize) != 0)
            err << "warning: the second image's boot section differs from the main image's; "
                   "it is not programmed\n";
    }
    out << "tool plan: mainImageOffset " << hex(l.mainOffset) << ", mainImageLength "
        << hex(l.mainLength);
    if (l.combined) out << ", secondImageOffset " << hex(l.secondOffset);
    out << ", otaAddress " << hex(l.otaAddress) << ", otaSize " << hex(l.otaSize) << "\n";
    const vtl::image::FlashPlan plan = toolPlan(file);
    if (plan.missingPiece)
        return inputError(path + ": the file is too short: the " + plan.missingPiece + " needs " +
                          std::to_string(plan.neededFileLength) + " bytes, the file holds " +
                          std::to_string(file.fileLength));
    printToolSteps(plan, out);
    if (const std::string fault = flashSizeFault(plan, flashSize); !fault.empty())
        return inputError(path + ": " + fault);
    if (flashSize != 0)
        out << "flash size: " << flashSize << " bytes, " << l.flashEnd() << " used\n";
    bool ok = true;
    for (int index = 0; index <= (l.combined ? 1 : 0); ++index) {
        const std::string verdict = simulateBoot(bytes, l, index);
        out << "boot check, image " << index << " selected: " << verdict << "\n";
        ok = ok && verdict.rfind("boot: image ", 0) == 0;
    }
    if (!ok) return inputError(path + ": the device would not boot it");
    out << "result: OK\n";
    return {};
}

}  // namespace

// Messages for the user go to `err` and results to `out`, and the return value is the exit status.
// Help that was asked for counts as a result and returns kExitOk, while an empty command line
// prints the same text as an error.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.empty()) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string &command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        out << kUsage;
        return kExitOk;
    }
    Status status;
    if (command == "build")
        status = build(args, out, err);
    else if (command == "combine")
        status = combine(args, out, err);
    else if (command == "info")
        status = info(args, out, err);
    else
        status = usageError("unknown command '" + command + "' (build, combine, info; --help)");
    if (status.code) err << "vtl-mkimage: " << status.message << "\n";
    // The hint follows command line mistakes only; help would not cure a bad input file.
    if (status.code == kExitUsage) err << "try 'vtl-mkimage --help'\n";
    return status.code;
}

}  // namespace mkimage
