#include "direct/direct_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "device/device_identity.h"
#include "device/flash_blocks.h"
#include "device/handle_owners.h"
#include "engine/step_name.h"
#include "platform/file.h"

namespace vtlflash {
namespace {

// The steps of a direct write or read, as progress and failures name them.
constexpr PieceNames kDirectPieces{"block", "rest of 64K:", true};

// State of one direct command: what the closing sequence needs.
struct Command {
    Command(const RunSettings &s, Console &o, DeviceProgress p)
        : settings(s), out(o), progress(p) {}
    const RunSettings &settings;
    Console &out;
    DeviceProgress progress;
    DeviceLink link;                       // empty until the command opens it
    std::optional<VTL_DeviceInfo> device;  // what the device told of itself, when known
    int result = 0;
    std::string report;  // printed only by the closing sequence
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kBlockSize]};
};

std::string parameterLines(const RunSettings &s, uint32_t length) {
    return formatText("com:%d\nbaud:%d\naddress:0x%08X\nlength:%d\n", s.port, s.baudRate,
                      static_cast<uint32_t>(s.address), static_cast<int32_t>(length));
}

const char *commandName(RunMode mode) {
    return mode == kRunWrite ? "write" : mode == kRunRead ? "read" : "erase";
}

// Tells the device's account where the command failed ("write failed at
// block 2, total 4").
void noteFailure(Command &c, const std::string &where) {
    c.progress.failed(std::string(commandName(c.settings.runMode)) + " failed" + where);
}

void noteSuccess(Command &c) {
    const RunSettings &s = c.settings;
    const uint32_t address = static_cast<uint32_t>(s.address);
    switch (s.runMode) {
        case kRunWrite:
            c.progress.succeeded("wrote", formatText("to flash at 0x%08X", address));
            break;
        case kRunRead:
            c.progress.succeeded("read",
                                 formatText("from flash at 0x%08X into ", address) + s.filePath);
            break;
        case kRunErase:
            if (s.eraseSize == kEraseNone)
                c.progress.plainOutcome(true, "erased nothing (no erase size given)");
            else
                c.progress.succeeded("erased", formatText("at 0x%08X in %s units", address,
                                                          kEraseSizeNames[s.eraseSize]));
            break;
        case kRunNone:
            break;
    }
}

// The report with the library's message, the release of the link (also
// of one that was never opened: the library is told -1), the outcome line.
int closingSequence(Command &c) {
    const char *message = c.link.message();
    if (c.result == 0) noteSuccess(c);
    c.progress.finish(message);
    c.report += formatText("%s\n", message ? message : "");
    c.out.write(c.report);
    c.link.release();
    c.out.write(c.result == -1 ? "Operation error\n" : "Operation OK\n");
    return c.result;
}

// Opens the device link, prints its handle and asks what the device told of
// itself; false when the link cannot be opened.
bool openLink(Command &c) {
    c.progress.step({"connection"});
    c.link = DeviceLink::open(c.settings.port, c.settings.baudRate);
    c.out.write(formatText("handle:%d\n", c.link.handle()));
    if (!c.link.isOpen()) {
        noteFailure(c, ": the port could not be opened");
        return false;
    }
    c.progress.linkHandle(c.link.handle());
    c.device = queryDeviceInfo(c.link.handle());
    return true;
}

// Refuses, with one line, a range of `length` bytes that ends beyond the
// device's flash, before anything is erased, written or read. When the
// library cannot tell the flash size the command goes on as it always did.
bool rangeFitsFlash(Command &c, uint32_t length) {
    const std::optional<VTL_DeviceInfo> &info = c.device;
    if (length == 0 || !knowsFlashSize(info)) return true;
    const uint32_t address = static_cast<uint32_t>(c.settings.address);
    const uint64_t end = uint64_t(address) + length;
    if (end <= info->flash_size) return true;
    c.out.write(formatText("Range beyond the flash: 0x%08X..0x%08llX, the device has %u bytes\n",
                           address, (unsigned long long)(end - 1), info->flash_size));
    noteFailure(c, formatText(": 0x%08X..0x%08llX is beyond the device's %u bytes of flash",
                              address, (unsigned long long)(end - 1), info->flash_size));
    return false;
}

// Erases the range by the erase size; no erase size is a success.
bool eraseRange(Command &c, uint32_t length) {
    const uint32_t address = static_cast<uint32_t>(c.settings.address);
    c.progress.step({"erase"});
    const bool erased = eraseFlash(c.link.handle(), c.settings.eraseSize, address, length);
    if (!erased) noteFailure(c, " at the erase");
    return erased;
}

void reportFileError(Command &c, const File &file, const char *what) {
    noteFailure(c, formatText(": %s could not be %s", c.settings.filePath.c_str(),
                              what[0] == 'r' ? "read" : "written"));
    c.out.write(formatText("File %s error:%s: %s\n", what, c.settings.filePath.c_str(),
                           file.error().c_str()));
}

// Takes the next `count` bytes of the file into the buffer; false (reported)
// when the file cannot give them.
bool readFromFile(Command &c, File &file, uint32_t count) {
    if (file.readExact(c.buffer.get(), count)) return true;
    reportFileError(c, file, "read");
    return false;
}

// The progress line of a piece of the write command, and its step.
void announceWrite(Command &c, const FlashPiece &piece) {
    if (piece.isRest)
        c.out.write(formatText("Write rest of 64K:%u\n", piece.length));
    else
        c.out.write(formatText("Write block %u , total %u\n", piece.index, piece.blockCount));
    c.progress.step(pieceStepName(piece, kDirectPieces));
}

bool writeToFlash(Command &c, uint32_t address, uint32_t count) {
    if (VTL_WriteFlashByHandle(c.link.handle(), address, c.buffer.get(), count) != 0) return false;
    c.progress.advance(count);
    return true;
}

// An "Open file error": the command ends before its closing sequence.
int fileNotOpened(Command &c) {
    c.out.write(formatText("Open file error:%s", c.settings.filePath.c_str()));
    c.progress.plainOutcome(false, std::string(commandName(c.settings.runMode)) +
                                       " failed: cannot open " + c.settings.filePath);
    c.progress.finish(nullptr);
    return -1;
}

int writeCommand(Command &c) {
    File file = File::openForReading(c.settings.filePath);
    if (!file.isOpen()) return fileNotOpened(c);
    uint32_t length = c.settings.length;
    // Compared whole: a file of 4 GiB or more is never taken for its low
    // 32 bits (a file shorter than the length is below 4 GiB).
    const uint64_t fileSize = file.length();
    if (fileSize < length) {
        c.out.write(formatText("Warning:file size is smaller than %d, write length set to %d!\n",
                               static_cast<int32_t>(length), static_cast<int32_t>(fileSize)));
        length = static_cast<uint32_t>(fileSize);
    }
    c.report = "write flash\n" + parameterLines(c.settings, length);
    c.progress.start(length);

    const uint32_t address = static_cast<uint32_t>(c.settings.address);
    const bool ok =
        openLink(c) && rangeFitsFlash(c, length) && eraseRange(c, length) &&
        forEachFlashPiece(length, [&](const FlashPiece &piece) {
            if (!readFromFile(c, file, piece.length)) return false;
            announceWrite(c, piece);
            if (writeToFlash(c, address + piece.offset, piece.length)) return true;
            noteFailure(c, piece.isRest ? formatText(" at the rest of %u bytes", piece.length)
                                        : formatText(" at block %u, total %u", piece.index,
                                                     piece.blockCount));
            return false;
        });
    file.close();
    if (!ok) c.result = -1;
    return closingSequence(c);
}

// Empties the file the first time the device has given data (or, for an
// empty range, once the link is open), so that an existing file keeps its
// bytes when the device cannot be reached or its first read fails.
bool emptyOnce(Command &c, File &file, bool &emptied) {
    if (emptied) return true;
    emptied = true;
    if (file.truncate()) return true;
    reportFileError(c, file, "write");
    return false;
}

// Reads `count` bytes of flash at `address` and appends them to the file.
bool readStretch(Command &c, File &file, uint32_t address, uint32_t count, bool &emptied) {
    if (VTL_ReadFlashByHandle(c.link.handle(), address, c.buffer.get(), count) != 0) {
        noteFailure(c, formatText(" at flash address 0x%08X", address));
        return false;
    }
    if (!emptyOnce(c, file, emptied)) return false;
    if (!file.writeAll(c.buffer.get(), count)) {
        reportFileError(c, file, "write");
        return false;
    }
    c.progress.advance(count);
    return true;
}

int readCommand(Command &c) {
    File file = File::createForWriting(c.settings.filePath);
    if (!file.isOpen()) return fileNotOpened(c);
    c.report = "read flash\n" + parameterLines(c.settings, c.settings.length);
    c.progress.start(c.settings.length);

    const uint32_t address = static_cast<uint32_t>(c.settings.address);
    bool emptied = false;
    bool ok = openLink(c) && rangeFitsFlash(c, c.settings.length) &&
              forEachFlashPiece(c.settings.length, [&](const FlashPiece &piece) {
                  c.progress.step(pieceStepName(piece, kDirectPieces));
                  return readStretch(c, file, address + piece.offset, piece.length, emptied);
              });
    if (ok) ok = emptyOnce(c, file, emptied);
    // A close that fails loses data written before it: never report that as
    // a good read.
    if (!file.close() && ok) {
        reportFileError(c, file, "write");
        ok = false;
    }
    if (!ok) c.result = -1;
    return closingSequence(c);
}

int eraseCommand(Command &c) {
    const RunSettings &s = c.settings;
    c.report =
        "erase flash\n" + formatText("com:%d\nbaud:%d\naddress:0x%08X\nerase size:%s\nlength:%d\n",
                                     s.port, s.baudRate, static_cast<uint32_t>(s.address),
                                     kEraseSizeNames[s.eraseSize], static_cast<int32_t>(s.length));
    c.progress.start(s.eraseSize == kEraseNone ? 0 : s.length);
    const uint32_t erased = s.eraseSize == kEraseNone ? 0 : s.length;
    if (!(openLink(c) && rangeFitsFlash(c, erased) && eraseRange(c, s.length)))
        c.result = -1;
    else if (s.eraseSize != kEraseNone)
        c.progress.advance(s.length);
    return closingSequence(c);
}

}  // namespace

int runDirectCommand(const RunSettings &settings, Console &out, DeviceProgress progress) {
    Command command{settings, out, progress};
    switch (settings.runMode) {
        case kRunWrite:
            return writeCommand(command);
        case kRunRead:
            return readCommand(command);
        case kRunErase:
            return eraseCommand(command);
        case kRunNone:
            break;
    }
    command.link = DeviceLink::unopened();
    return closingSequence(command);
}

}  // namespace vtlflash
