// The serial number's sector.
#include "serial_sector.h"

#include <cstdio>
#include <cstring>

#include "vtl/vtl.h"

namespace station {

// Builds the full 4 KiB content of the serial number's sector and puts it on a unit, with an
// erase, a write and a comparison in each try. For number 1000 (0x3E8) the little-endian form
// starts E8 03 00 00, the big-endian form 00 00 03 E8, and the text form holds four digits and a
// NUL. The write and the comparison use the same full content, so the 0xFF bytes after the number
// are checked too.
std::vector<uint8_t> serialSector(uint64_t serial, SerialFormat format) {
    std::vector<uint8_t> sector(kSerialSectorSize, 0xFF);
    switch (format) {
        case SerialFormat::kLe32:
            for (int i = 0; i < 4; ++i) sector[size_t(i)] = uint8_t(serial >> (8 * i));
            break;
        case SerialFormat::kBe32:
            for (int i = 0; i < 4; ++i) sector[size_t(i)] = uint8_t(serial >> (8 * (3 - i)));
            break;
        case SerialFormat::kAscii: {
            char text[24];
            // The longest uint64_t has 20 digits, so with the NUL it takes 21 of the 24 bytes.
            const int n = std::snprintf(text, sizeof text, "%llu", (unsigned long long)serial);
            std::memcpy(sector.data(), text, size_t(n) + 1);  // with its NUL
            break;
        }
    }
    return sector;
}

namespace {

bool writeOnce(int handle, uint32_t address, uint64_t serial, SerialFormat format,
               std::string &error) {
    const std::vector<uint8_t> sector = serialSector(serial, format);
    auto fail = [&](const char *what) {
        error = std::string(what) + " at " + std::to_string(address) + ": " +
                VTL_GetMsgByHandle(handle);
        return false;
    };
    // The erase comes first because programming flash can clear bits but not set them.
    if (VTL_EraseFlashBy4KByHandle(handle, address, kSerialSectorSize) != 0)
        return fail("serial sector erase failed");
    if (VTL_WriteFlashByHandle(handle, address, sector.data(), kSerialSectorSize) != 0)
        return fail("serial number write failed");
    std::vector<uint8_t> back(kSerialSectorSize);
    if (VTL_ReadFlashByHandle(handle, address, back.data(), kSerialSectorSize) != 0)
        return fail("serial sector read back failed");
    // The library calls all succeeded by now, so this message carries no library text.
    if (back != sector) {
        error = "serial sector at " + std::to_string(address) + " reads back different";
        return false;
    }
    return true;
}

}  // namespace

bool writeSerialSector(int handle, uint32_t address, uint64_t serial, SerialFormat format,
                       std::string &error) {
    // A few tries in place: a line error here should not cost the unit a
    // whole new update.
    constexpr int kTries = 3;
    // Each try starts over with the erase; the error kept is that of the last one.
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (writeOnce(handle, address, serial, format, error)) return true;
        VTL_ClearUartByHandle(handle);
    }
    error += " (" + std::to_string(kTries) + " tries)";
    return false;
}

}  // namespace station
