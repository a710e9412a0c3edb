#include "vtl_numbers.h"

#include <cstdio>

#include "vtl_error.h"

namespace vtlcli {

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t multiplier = 1;
    if (!text.empty()) {
        const char last = text.back();
        if (last == 'k' || last == 'K') multiplier = 1024;
        if (last == 'M' || last == 'm') multiplier = 1024 * 1024;
        if (multiplier != 1) text.remove_suffix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    if (value > UINT64_MAX / multiplier) return std::nullopt;
    return value * multiplier;
}

uint64_t numberArgument(std::string_view name, std::string_view text, uint64_t max) {
    const std::optional<uint64_t> value = parseNumber(text);
    if (!value)
        throw usageError(std::string(name) + " '" + std::string(text) +
                         "' is not a number (decimal, 0x hex, with k or M: 65536, 0x10000, 64k)");
    if (*value > max)
        throw usageError(std::string(name) + " '" + std::string(text) + "' is too large (at most " +
                         std::to_string(max) + ")");
    return *value;
}

double secondsArgument(std::string_view name, std::string_view text) {
    const std::string copy(text);
    double value = 0;
    int used = 0;
    if (copy.empty() || copy[0] == '-' || copy[0] == '+' ||
        std::sscanf(copy.c_str(), "%lf%n", &value, &used) != 1 || size_t(used) != copy.size() ||
        !(value >= 0 && value < 1e9))
        throw usageError(std::string(name) + " '" + copy + "' is not a number of seconds");
    return value;
}

std::string hexAddress(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", (unsigned long long)address);
    return text;
}

std::string sizeText(uint64_t bytes) {
    if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace vtlcli
