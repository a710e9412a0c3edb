#include "cli/warnings.h"

#include <cctype>
#include <cstdlib>

#include "platform/console.h"

namespace vtlflash {
namespace {

bool isDecimalOption(char option) {
    return option == 'b' || option == 'c' || option == 'C' || option == 'd' || option == 's';
}

// The whole text is one number: optional blanks and sign, then digits of
// the base (0: a C number), nothing after them.
bool isNumber(const char *text, int base) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char *end = nullptr;
    std::strtoll(text, &end, base);
    return *end == '\0';
}

// The erase of -e or -w covers whole units: the range it really erases,
// when that is more than asked.
std::optional<std::string> eraseWarning(const RunSettings &s, uint64_t length) {
    if (s.eraseSize == kEraseNone || length == 0) return std::nullopt;
    const uint64_t unit = s.eraseSize == kErase64K ? 65536 : 4096;
    const uint64_t address = static_cast<uint32_t>(s.address);
    if (address % unit == 0 && length % unit == 0) return std::nullopt;
    const uint64_t first = address / unit * unit;
    const uint64_t end = (address + length + unit - 1) / unit * unit;
    return formatText(
        "vtlflash: -%c %s erases whole %s units: 0x%08llX..0x%08llX (%llu bytes) "
        "for the %llu bytes at 0x%08llX",
        s.runMode == kRunWrite ? 'w' : 'e', kEraseSizeNames[s.eraseSize],
        s.eraseSize == kErase64K ? "64 KiB" : "4 KiB", (unsigned long long)first,
        (unsigned long long)(end - 1), (unsigned long long)(end - first),
        (unsigned long long)length, (unsigned long long)address);
}

}  // namespace

std::string numberWarning(char option, const char *text, long long used) {
    const bool decimal = isDecimalOption(option);
    if (isNumber(text, decimal ? 10 : 0)) return {};
    std::string line = formatText("vtlflash: -%c %s is not a%s number: %lld is used", option, text,
                                  decimal ? " decimal" : "", used);
    if (option == 'c' || option == 'C')
        line +=
            " (port numbers only; vtl-ports lists what each opens, VTL_PORT_<N> names a device)";
    return line;
}

std::vector<std::string> runWarnings(const RunSettings &s, std::optional<uint64_t> writeFileSize) {
    std::vector<std::string> lines;
    if (s.imageAction != kImageNone) {
        if (s.imagePath.empty()) lines.push_back("vtlflash: no image given: use -i IMAGE");
        return lines;
    }
    uint64_t length = s.length;
    if (s.runMode == kRunWrite) {
        if (s.length == 0)
            lines.push_back("vtlflash: -w with a length of 0 writes nothing: give it with -l");
        if (writeFileSize && *writeFileSize < length) length = *writeFileSize;
    }
    if (s.runMode == kRunWrite || s.runMode == kRunErase) {
        if (auto line = eraseWarning(s, length)) lines.push_back(*line);
    }
    return lines;
}

}  // namespace vtlflash
