// The commands that work on flash ranges, the device's identity and the
// ports; flash and monitor have files of their own.
#include "vtl_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/device_library.h"
#include "engine/image_inspection.h"
#include "engine/update_plan.h"
#include "platform/file.h"
#include "vtl_error.h"
#include "vtl_help.h"
#include "vtl_numbers.h"
#include "vtl_port_search.h"
#include "vtl_transfer.h"

namespace vtlcli {

namespace {

constexpr std::chrono::milliseconds kProbeLimit{1000};

// The end is inclusive: 0x1000 with length 0x100 ends at 0x10FF. A length of 0 subtracts nothing,
// so the text repeats the start instead of ending one byte before it.
std::string rangeText(uint64_t address, uint64_t length) {
    return hexAddress(address) + ".." + hexAddress(address + length - (length ? 1 : 0));
}

std::string jedecText(const VTL_DeviceInfo &info) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", info.jedec_id[0], info.jedec_id[1],
                  info.jedec_id[2]);
    return text;
}

// Seconds and rate of `bytes` moved since `started`, for a result.
struct Timing {
    double seconds = 0;
    double rate = 0;
};
// The rate is bytes per second of the platform's clock, 65536 bytes in 2 s giving 32768. It stays
// 0 when no time has passed, which avoids a division by zero.
Timing timingSince(const VtlPlatform &platform, double started, uint64_t bytes) {
    Timing t;
    t.seconds = platform.time.nowSeconds() - started;
    t.rate = t.seconds > 0 ? double(bytes) / t.seconds : 0;
    return t;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string timingText(uint64_t bytes, const Timing &t) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu bytes in %.2f s (%s)", (unsigned long long)bytes,
                  t.seconds, rateText(t.rate).c_str());
    return text;
}

// The address of a range given on the command line, and its length.
struct RangeArgument {
    uint64_t address;
    uint64_t length;
};

// Refuses a range whose end passes 4 GiB (the flash size may be unknown).
void checkAddressSpace(const std::string &what, uint64_t address, uint64_t length) {
    // An end of exactly 2^32 is allowed, so address 0xFFFFFFFF takes a length of 1 but not 2. The
    // sum is made in 64 bits and cannot wrap for 32-bit operands.
    if (address + length > (uint64_t(1) << 32))
        throw usageError(what + " " + hexAddress(address) + " + " + std::to_string(length) +
                         " bytes runs past the 32-bit address space");
}

// Refuses words and options for commands that take none. The callers ignore the 0 it returns,
// because a refusal leaves as an exception.
int noWordsCommand(CommandContext &ctx, const std::string &name) {
    const CommandArgs args = scanCommand(name, ctx.options.words, {});
    requireWords(name, args, 0, 0);
    return 0;
}

// The first differing byte of two equally long buffers, or nothing.
std::optional<size_t> firstDifference(const Bytes &a, const Bytes &b) {
    // This form of mismatch walks b for the length of a, so b must not be shorter. Two empty
    // buffers count as equal.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin());
    if (ia == a.end()) return std::nullopt;
    return size_t(ia - a.begin());
}

}  // namespace

// The commands below call this only after checking what can be checked without a device, so a bad
// command line opens no port. Each call resolves the port and opens a session of its own, which
// the caller owns.
DeviceSession CommandContext::connect() const {
    const std::string port = resolvePort(options.portChoice, platform, output);
    return DeviceSession::open(port, options.portChoice.baud);
}

// Probes the candidates instead of connecting to one, and builds the human text and the JSON side
// by side in one loop. The exit status is 0 even when nothing answers; the count in answering
// tells that.
int runPorts(CommandContext &ctx) {
    noWordsCommand(ctx, "ports");
    const std::vector<PortCandidate> candidates =
        findCandidates(ctx.platform.environment, ctx.platform.deviceFolder);
    const std::vector<ProbeAnswer> answers =
        probeCandidates(candidates, ctx.options.portChoice.baud, kProbeLimit);
    std::string human;
    std::vector<JsonObject> ports;
    size_t answering = 0;
    for (const ProbeAnswer &a : answers) {
        JsonObject port;
        port.add("path", a.candidate.path);
        // The device key is present either way, null when unknown, so readers of the JSON need not
        // test for it.
        if (a.candidate.device.empty())
            port.addNull("device");
        else
            port.add("device", a.candidate.device);
        port.add("source", a.candidate.source).add("answers", a.answered);
        human += a.candidate.path;
        if (!a.candidate.device.empty() && a.candidate.device != a.candidate.path)
            human += " -> " + a.candidate.device;
        human += "  [" + a.candidate.source + "]  ";
        if (a.answered) {
            ++answering;
            human += "device answers";
            // A port can answer without an identity; the JSON entry then has neither unit_id nor
            // flash_size.
            if (a.info) {
                const std::string unit = unitIdText(*a.info);
                if (!unit.empty()) human += ": unit " + unit;
                if (a.info->flash_size) human += ", " + sizeText(a.info->flash_size) + " flash";
                port.add("unit_id", unit).add("flash_size", a.info->flash_size);
            }
        } else {
            human += a.detail;
            port.add("detail", a.detail);
        }
        human += "\n";
        ports.push_back(std::move(port));
    }
    if (answers.empty())
        ctx.output.note(
            "no serial port found (VTL_PORT_<n>, /dev/serial/by-id, /dev/ttyUSB*, "
            "/dev/ttyACM*)");
    ctx.output.result(human, JsonObject()
                                 .add("command", "ports")
                                 .add("ports", ports)
                                 .add("answering", uint64_t(answering)));
    return 0;
}

int runInfo(CommandContext &ctx) {
    noWordsCommand(ctx, "info");
    DeviceSession device = ctx.connect();
    JsonObject json;
    json.add("command", "info").add("port", device.port());
    std::string human = "port       " + device.port() + "\n";
    // Without an identity the JSON gives unit_id as null and still tells the baud rate; keys such
    // as flash_size are missing, not null.
    if (!device.info()) {
        json.addNull("unit_id").add("baud", device.baud());
        human += "identity   not told (the library is older than 2.1)\n";
    } else {
        const VTL_DeviceInfo &info = *device.info();
        const std::string unit = unitIdText(info);
        json.add("unit_id", unit);
        human += "unit id    " + (unit.empty() ? std::string("not reported") : unit) + "\n";
        if (info.have_jedec_id) {
            json.add("jedec_id", jedecText(info));
            human += "jedec id   " + jedecText(info) + "\n";
        } else {
            json.addNull("jedec_id");
            human += "jedec id   not reported\n";
        }
        json.add("flash_size", info.flash_size)
            .add("large_erase_unit", info.large_erase_unit)
            .add("small_erase_unit", info.small_erase_unit)
            .add("protocol", info.protocol_version)
            .add("capabilities", info.capabilities)
            .add("digest", device.hasDigest())
            .add("baud", device.baud());
        human += "flash      " + sizeText(info.flash_size) + " (" +
                 std::to_string(info.flash_size) + " bytes)\n";
        human += "erase      " + sizeText(info.large_erase_unit) + " and " +
                 sizeText(info.small_erase_unit) + " units\n";
        human += "protocol   " + std::to_string(info.protocol_version) +
                 (device.hasDigest() ? " (flash digests)" : " (no flash digests)") + "\n";
        human += "link       " + std::to_string(device.baud()) + " baud\n";
    }
    json.add("library", VTL_GetVersion());
    ctx.output.result(human, json);
    return 0;
}

// Takes the file's length, has the parser read the file by its path and collects the parser's
// answers in one struct. The parser instance is part of that struct, so the handle that gave the
// answers stays with them. A file that cannot be parsed ends as a usage error, a parser that
// cannot be opened as a device error.
ImageFacts readImageFacts(const std::string &path) {
    ImageFacts facts;
    facts.fileLength = readWholeFile(path).size();
    facts.parser = vtlflash::ParserInstance::open();
    const vtlflash::ParserInstance &parser = facts.parser;
    if (!parser.isOpen()) throw deviceError("the image parser: " + std::string(parser.message()));
    // Parsing is tried only when the path was accepted. A message that mentions magic adds a hint
    // that the file may be a raw binary.
    if (VTL_FwParserSetFilePathByHandle(parser.handle(), path.c_str()) != 0 ||
        VTL_FwParserFileParseByHandle(parser.handle()) != 0)
        throw usageError(path + " is not a firmware image: " + parser.message() +
                         (std::strstr(parser.message(), "magic")
                              ? " (a raw binary? vtl write ADDR FILE writes raw bytes)"
                              : ""));
    vtlflash::ParserAnswers &answers = facts.answers;
    answers.sectionCount = VTL_FwParserGetBinCntByHandle(parser.handle());
    answers.sections = VTL_FwParserGetFileInfoByHandle(parser.handle());
    answers.otaAddress = VTL_FwParserGetOtaAddrByHandle(parser.handle());
    answers.otaSize = VTL_FwParserGetOtaSizeByHandle(parser.handle());
    answers.combinedCheck = VTL_FwParserCheckCombinedImgByHandle(parser.handle());
    // The two image ranges are asked for only when the check says 1; otherwise they keep their
    // initial values.
    if (answers.combinedCheck == 1)
        for (int i = 0; i < 2; ++i)
            VTL_FwParserGetImgInfoByHandle(parser.handle(), i, &answers.images[i].offset,
                                           &answers.images[i].length);
    return facts;
}

// Works on the file alone and opens no port. The sections are listed first, then the same file is
// planned as an update to show where its pieces would go. The listing is printed even when the
// image turns out not to be usable, and the error follows it.
int runList(CommandContext &ctx) {
    const CommandArgs args = scanCommand("list", ctx.options.words, {});
    requireWords("list", args, 1, 1);
    const std::string &path = args.positional[0];
    const ImageFacts facts = readImageFacts(path);
    const vtlflash::ParserAnswers &answers = facts.answers;
    const uint64_t fileLength = facts.fileLength;

    std::vector<JsonObject> sections;
    std::string human;
    for (int i = 0; i < answers.sectionCount; ++i) {
        const SectionRecord *r = answers.sections[i];
        using namespace vtlflash::section_field;
        const uint32_t id = vtlflash::recordU32(r, kId);
        // The field is read unsigned and shown signed, so 0xFFFFFFFF prints as -1.
        const int32_t version = int32_t(vtlflash::recordU32(r, kVersion));
        const uint32_t size = vtlflash::recordU32(r, kDataSize);
        const uint32_t load = vtlflash::recordU32(r, kSramOffs);
        const uint32_t attribute = vtlflash::recordU32(r, kAttribute);
        const char *kind = vtlflash::sectionName(id);
        sections.push_back(JsonObject()
                               .add("index", i)
                               .add("kind", kind)
                               .add("id", id)
                               .add("version", int(version))
                               .add("size", size)
                               .add("load_address", load)
                               .add("attribute", attribute));
        char line[160];
        std::snprintf(line, sizeof line,
                      "  section %d  %-8s version %d  %u bytes  load %s  attribute 0x%08X\n", i,
                      kind, version, size, hexAddress(load).c_str(), attribute);
        human += line;
    }

    const vtlflash::PlanResult planned = vtlflash::planUpdate(answers, path, 0);
    JsonObject json;
    json.add("command", "list")
        .add("image", path)
        .add("file_size", fileLength)
        .add("sections", sections);
    // Kept apart from human because its end, combined or one image, is known only after planning.
    std::string head = path + ": " + std::to_string(answers.sectionCount) + " section" +
                       (answers.sectionCount == 1 ? "" : "s") + ", " + std::to_string(fileLength) +
                       " bytes";
    // Both values have to be known; otherwise the address is null and the area key is absent.
    if (answers.otaAddress != vtlflash::kNoAddress && answers.otaSize != vtlflash::kNoAddress) {
        json.add("boot_selection_address", answers.otaAddress)
            .add("boot_selection_area", answers.otaSize);
        human += "boot selection data at " + hexAddress(answers.otaAddress) + ", area of " +
                 std::to_string(answers.otaSize) + " bytes\n";
    } else {
        json.addNull("boot_selection_address");
    }
    if (planned.verdict != vtlflash::PlanVerdict::Update) {
        // The result goes out before the throw, so the sections are still seen; the exception then
        // sets the exit status.
        ctx.output.result(head + "\n" + human, json.add("updatable", false));
        throw usageError(path + " is not a valid image for an update (combined check " +
                         std::to_string(answers.combinedCheck) + ")");
    }
    vtlflash::UpdatePlan plan = planned.plan;
    vtlflash::settleFlash(plan, fileLength);
    head += plan.combined ? ", combined (two images)\n" : ", one image\n";
    json.add("combined", plan.combined);
    std::vector<JsonObject> layout;
    human += "flash layout of an update:\n";
    for (const vtlflash::FlashStretch &s : plan.flash.stretches) {
        const char *piece = vtl::image::pieceName(s.kind);
        layout.push_back(JsonObject()
                             .add("piece", piece)
                             .add("address", s.address)
                             .add("length", s.length)
                             .add("file_offset", s.fileOffset)
                             .add("file_length", s.fileLength));
        char line[160];
        std::snprintf(line, sizeof line, "  %-20s %s  %u bytes", piece,
                      rangeText(s.address, s.length).c_str(), s.length);
        human += line;
        // Boot selection stretches get no file offset in the text; the JSON lists the field for
        // each stretch.
        if (s.kind != vtlflash::StretchKind::BootSelection)
            human += "  from file offset " + hexAddress(s.fileOffset);
        human += "\n";
    }
    json.add("layout", layout).add("bytes", plan.flash.totalBytes);
    // The layout is known even when the file ends too early, so it is printed and the error names
    // the needed length.
    if (plan.flash.missingPiece) {
        ctx.output.result(head + human, json.add("updatable", false));
        throw usageError(path + " is too short: the " + plan.flash.missingPiece + " needs " +
                         std::to_string(plan.flash.neededFileLength) + " bytes");
    }
    json.add("updatable", true);
    ctx.output.result(head + human, json);
    return 0;
}

// Replaces file ranges in flash while keeping the other bytes of the erase units they touch. All
// files are read and all ranges checked first; then each piece has its surroundings read, is
// erased, written and checked before the next begins. A failed check throws, so later pieces are
// not written, while earlier ones stay in flash with their results printed.
int runWrite(CommandContext &ctx) {
    const CommandArgs args = scanCommand("write", ctx.options.words, {});
    if (args.positional.empty() || args.positional.size() % 2 != 0)
        throw usageError("write: addresses and files come in pairs; usage: " + usageLine("write"));
    // Every file read and every range checked before the device is touched.
    struct Piece {
        uint64_t address;
        std::string path;
        Bytes data;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < args.positional.size(); i += 2) {
        Piece piece;
        piece.address = numberArgument("ADDR", args.positional[i]);
        piece.path = args.positional[i + 1];
        piece.data = readWholeFile(piece.path);
        checkAddressSpace("write of " + piece.path + " at", piece.address, piece.data.size());
        pieces.push_back(std::move(piece));
    }
    // The pointers are taken only once pieces is complete, since growing the vector would
    // invalidate them. Sorting them leaves pieces in the order of the command line, which is the
    // order of writing.
    std::vector<const Piece *> byAddress;
    for (const Piece &p : pieces) byAddress.push_back(&p);
    std::sort(byAddress.begin(), byAddress.end(),
              [](const Piece *a, const Piece *b) { return a->address < b->address; });
    // Once sorted, comparing neighbours is enough to find an overlap. Ranges that touch are
    // allowed: 0x1000 bytes at 0 and a file at 0x1000 pass.
    for (size_t i = 1; i < byAddress.size(); ++i) {
        const Piece &a = *byAddress[i - 1], &b = *byAddress[i];
        if (a.address + a.data.size() > b.address)
            throw usageError("write: " + a.path + " at " + rangeText(a.address, a.data.size()) +
                             " overlaps " + b.path + " at " + hexAddress(b.address));
    }

    DeviceSession device = ctx.connect();
    // Every piece is checked against the device before the first erase, so a range refused here
    // leaves the flash untouched.
    for (const Piece &p : pieces)
        device.checkRange("write of " + p.path + " at", p.address, p.data.size());
    const uint32_t unit = device.smallEraseUnit();
    uint64_t total = 0;
    for (const Piece &p : pieces) {
        // Counts the bytes read to be kept (span minus file), the span written and, without
        // digests, the span read back. A 100-byte file in a 4096-byte span gives 2 * 4096 - 100 =
        // 8092, or 12188 with the read back. Erasing is not counted.
        const UnitSpan span = unitSpan(p.address, p.data.size(), unit);
        total += 2 * span.length - p.data.size() + (device.hasDigest() ? 0 : span.length);
    }
    ProgressBar progress(ctx.platform.err, ctx.platform.time, ctx.progressShown(),
                         ctx.platform.columns);
    FlashAccess flash(device, progress, ctx.platform);
    progress.start(total);
    const double allStarted = ctx.platform.time.nowSeconds();
    uint64_t allBytes = 0;
    for (const Piece &p : pieces) {
        const double started = ctx.platform.time.nowSeconds();
        const uint64_t length = p.data.size();
        // The surrounding bytes are read inside this loop, not up front: when two files share an
        // erase unit, the second must find the first one's bytes already in flash and keep them.
        const UnitSpan span = unitSpan(p.address, length, unit);
        progress.step(p.path);
        // The erase units hold bytes outside the file too: they are kept.
        Bytes content = flash.read(span.address, p.address - span.address);
        // Head, file and tail together fill the span exactly. For 100 bytes at 0x1010 in a span of
        // 4096 at 0x1000, that is 16 bytes, the file's 100, and 3980 from 0x1074 on.
        content.insert(content.end(), p.data.begin(), p.data.end());
        const Bytes tail =
            flash.read(p.address + length, span.address + span.length - (p.address + length));
        content.insert(content.end(), tail.begin(), tail.end());
        if (span.length) {
            // content must be complete by now: after the erase it holds the only copy of the kept
            // bytes. The write comes second because programming needs erased flash.
            flash.erase(span);
            flash.write(span.address, content);
        }
        std::string checked;
        // The digest covers the whole span, so the kept bytes are checked as well as the file's.
        const Digest expected = sha256(content);
        if (const std::optional<Digest> digest = flash.deviceDigest(span.address, span.length)) {
            checked = "device digest";
            if (*digest != expected) {
                progress.clear();
                throw deviceError("write of " + p.path + " at " + hexAddress(p.address) +
                                  " failed its check: the device's digest of " +
                                  rangeText(span.address, span.length) + " differs");
            }
        } else {
            checked = "read back";
            // Without a digest the span is read back and compared byte by byte. The offset counts
            // from span.address, so the address named can be that of a kept byte outside the file.
            const Bytes back = flash.read(span.address, span.length);
            if (const auto at = firstDifference(back, content)) {
                progress.clear();
                throw deviceError("write of " + p.path + " at " + hexAddress(p.address) +
                                  " failed its check: flash differs at " +
                                  hexAddress(span.address + *at));
            }
        }
        // Time runs from before the surrounding bytes are read to after the check, but only the
        // file's bytes count, so the rate is that of the whole job, not of the transfer alone.
        const Timing t = timingSince(ctx.platform, started, length);
        allBytes += length;
        progress.clear();
        ctx.output.result("wrote " + p.path + " at " + rangeText(p.address, length) + ": " +
                              timingText(length, t) + ", checked by " + checked + "\n",
                          JsonObject()
                              .add("command", "write")
                              .add("address", p.address)
                              .add("file", p.path)
                              .add("bytes", length)
                              .add("erased_address", span.address)
                              .add("erased_length", span.length)
                              .add("seconds", t.seconds)
                              .add("rate", t.rate)
                              .add("digest", digestText(sha256(p.data)))
                              .add("checked", checked));
    }
    // The sum is given for two or more files only; with one it would repeat the result above.
    if (pieces.size() > 1) {
        const Timing t = timingSince(ctx.platform, allStarted, allBytes);
        ctx.output.result(
            "wrote " + std::to_string(pieces.size()) + " files: " + timingText(allBytes, t) + "\n",
            JsonObject()
                .add("command", "write")
                .add("files", uint64_t(pieces.size()))
                .add("bytes", allBytes)
                .add("seconds", t.seconds)
                .add("rate", t.rate));
    }
    return 0;
}

// Copies a flash range to a file. The bytes are collected in memory and, where the device has
// digests, compared before the file is changed, so a failed check leaves existing content in
// place.
int runRead(CommandContext &ctx) {
    const CommandArgs args = scanCommand("read", ctx.options.words, {});
    requireWords("read", args, 3, 3);
    const uint64_t address = numberArgument("ADDR", args.positional[0]);
    const uint64_t length = numberArgument("LEN", args.positional[1]);
    const std::string &path = args.positional[2];
    checkAddressSpace("read of", address, length);
    // The file is opened before the device is, and emptied only once the
    // bytes are in.
    vtlflash::File file = vtlflash::File::createForWriting(path);
    if (!file.isOpen()) throw usageError("cannot write " + path + ": " + file.error());

    DeviceSession device = ctx.connect();
    device.checkRange("read of", address, length);
    ProgressBar progress(ctx.platform.err, ctx.platform.time, ctx.progressShown(),
                         ctx.platform.columns);
    FlashAccess flash(device, progress, ctx.platform);
    progress.start(length);
    const double started = ctx.platform.time.nowSeconds();
    const Bytes data = flash.read(address, length);
    const Digest digest = sha256(data);
    // This text stands when the device gives no digest; the bytes are then written without being
    // compared.
    std::string checked = "none (the device has no digests)";
    if (const std::optional<Digest> told = flash.deviceDigest(address, length)) {
        if (*told != digest)
            throw deviceError("read of " + rangeText(address, length) +
                              ": the bytes read differ from the device's digest of the range");
        checked = "device digest";
    }
    // The calls run in this order and stop at the first failure. close is checked too, as a write
    // error can show up only there.
    if (!file.truncate() || !file.writeAll(data.data(), data.size()) || !file.close())
        throw usageError("cannot write " + path + ": " + file.error());
    const Timing t = timingSince(ctx.platform, started, length);
    progress.clear();
    ctx.output.result("read " + rangeText(address, length) + " into " + path + ": " +
                          timingText(length, t) + ", sha256 " + digestText(digest) + "\n",
                      JsonObject()
                          .add("command", "read")
                          .add("address", address)
                          .add("length", length)
                          .add("file", path)
                          .add("bytes", length)
                          .add("seconds", t.seconds)
                          .add("rate", t.rate)
                          .add("digest", digestText(digest))
                          .add("checked", checked));
    return 0;
}

// Compares flash with a file, by digest first, since a match saves reading the range back. The
// bytes are read only when the device gives no digest or a different one, to find the first
// differing address. A difference is not thrown as an error: it is given as a normal result with
// equal false, and the status is kExitRefused.
int runVerify(CommandContext &ctx) {
    const CommandArgs args = scanCommand("verify", ctx.options.words, {});
    requireWords("verify", args, 2, 2);
    const uint64_t address = numberArgument("ADDR", args.positional[0]);
    const std::string &path = args.positional[1];
    const Bytes data = readWholeFile(path);
    const uint64_t length = data.size();
    checkAddressSpace("verify of " + path + " at", address, length);

    DeviceSession device = ctx.connect();
    device.checkRange("verify of " + path + " at", address, length);
    ProgressBar progress(ctx.platform.err, ctx.platform.time, ctx.progressShown(),
                         ctx.platform.columns);
    FlashAccess flash(device, progress, ctx.platform);
    const double started = ctx.platform.time.nowSeconds();
    const Digest digest = sha256(data);
    std::string method = "device digest";
    // Holds a flash address, not an offset; flashByte has meaning only when this is set.
    std::optional<uint64_t> difference;
    uint8_t flashByte = 0;
    const std::optional<Digest> told = flash.deviceDigest(address, length);
    if (!told || *told != digest) {
        // The digest says whether; only the bytes say where.
        method = told ? "device digest, then read back" : "read back";
        progress.start(length);
        const Bytes back = flash.read(address, length);
        if (const auto at = firstDifference(back, data)) {
            difference = address + *at;
            flashByte = back[*at];
        } else if (told) {
            // The bytes read decide over the digest: with no difference found the range counts as
            // equal, and method tells that the two disagreed.
            difference.reset();
            method = "read back (the device's digest differed, the bytes read do not)";
        }
    }
    const Timing t = timingSince(ctx.platform, started, length);
    progress.clear();
    JsonObject json;
    json.add("command", "verify")
        .add("address", address)
        .add("file", path)
        .add("bytes", length)
        .add("equal", !difference)
        .add("seconds", t.seconds)
        .add("digest", digestText(digest))
        .add("method", method);
    if (!difference) {
        json.addNull("first_difference");
        ctx.output.result("flash " + rangeText(address, length) + " equals " + path + " (" +
                              std::to_string(length) + " bytes, by " + method + ")\n",
                          json);
        return 0;
    }
    // Back from flash address to file offset: a difference at 0x1005 for a file at 0x1000 is
    // data[5].
    const uint8_t fileByte = data[*difference - address];
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, " (flash 0x%02X, file 0x%02X)", flashByte, fileByte);
    json.add("first_difference", *difference)
        .add("flash_byte", unsigned(flashByte))
        .add("file_byte", unsigned(fileByte));
    ctx.output.result("flash " + rangeText(address, length) + " differs from " + path +
                          ": first at " + hexAddress(*difference) + bytes + "\n",
                      json);
    return kExitRefused;
}

// Erases the small erase units that the range touches. Unlike write it keeps nothing, so bytes
// around the range in those units are lost too; the result names the erased range beside the one
// asked for.
int runErase(CommandContext &ctx) {
    const CommandArgs args = scanCommand("erase", ctx.options.words, {});
    requireWords("erase", args, 2, 2);
    const uint64_t address = numberArgument("ADDR", args.positional[0]);
    const uint64_t length = numberArgument("LEN", args.positional[1]);
    checkAddressSpace("erase of", address, length);
    DeviceSession device = ctx.connect();
    device.checkRange("erase of", address, length);
    UnitSpan span = unitSpan(address, length, device.smallEraseUnit());
    if (device.flashSize()) span.length = std::min<uint64_t>(span.length, device.flashSize());
    ProgressBar progress(ctx.platform.err, ctx.platform.time, false, ctx.platform.columns);
    FlashAccess flash(device, progress, ctx.platform);
    const double started = ctx.platform.time.nowSeconds();
    // A span of 0 skips the erase but still gives a result, with an erased length of 0.
    if (span.length) flash.erase(span);
    const Timing t = timingSince(ctx.platform, started, span.length);
    ctx.output.result(span.length
                          ? "erased " + rangeText(span.address, span.length) + " (" +
                                sizeText(span.length) + ") in " + secondsText(t.seconds) + "\n"
                          : "erased nothing (LEN 0)\n",
                      JsonObject()
                          .add("command", "erase")
                          .add("address", address)
                          .add("length", length)
                          .add("erased_address", span.address)
                          .add("erased_length", span.length)
                          .add("seconds", t.seconds));
    return 0;
}

// Erases in steps of the large unit so that the bar can move between requests.
int runEraseAll(CommandContext &ctx) {
    noWordsCommand(ctx, "erase-all");
    DeviceSession device = ctx.connect();
    const uint64_t size = device.flashSize();
    // A size of 0 means unknown here and has to be refused: the loop would not run, and the result
    // would claim an erase that never happened.
    if (size == 0)
        throw deviceError("the device does not tell its flash size; erase ADDR LEN names a range");
    ProgressBar progress(ctx.platform.err, ctx.platform.time, ctx.progressShown(),
                         ctx.platform.columns);
    FlashAccess flash(device, progress, ctx.platform);
    const double started = ctx.platform.time.nowSeconds();
    progress.start(size);
    progress.step("erasing");
    // Taken as uint64_t so that both arguments of std::min have one type. It must not be 0, or the
    // loop would never advance.
    const uint64_t unit = device.largeEraseUnit();
    // The last step is cut to the end of the flash: with a size of 0x18000 and units of 0x10000
    // the second erase covers 0x8000 bytes.
    for (uint64_t at = 0; at < size; at += unit) {
        flash.erase({at, std::min(unit, size - at)});
        progress.advance(std::min(unit, size - at));
    }
    const Timing t = timingSince(ctx.platform, started, size);
    progress.clear();
    ctx.output.result("erased the whole flash, " + rangeText(0, size) + " (" + sizeText(size) +
                          ") in " + secondsText(t.seconds) + "\n",
                      JsonObject()
                          .add("command", "erase-all")
                          .add("erased_address", uint64_t(0))
                          .add("erased_length", size)
                          .add("seconds", t.seconds));
    return 0;
}

int runReset(CommandContext &ctx) {
    noWordsCommand(ctx, "reset");
    DeviceSession device = ctx.connect();
    if (VTL_SysRebootByHandle(device.handle()) != 0) device.fail("reboot of the unit");
    // The port is taken from the session, since the command line need not have named one.
    ctx.output.result(
        "rebooted the unit on " + device.port() + "\n",
        JsonObject().add("command", "reset").add("port", device.port()).add("rebooted", true));
    return 0;
}

}  // namespace vtlcli
