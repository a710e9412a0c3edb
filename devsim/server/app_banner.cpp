/*
 * Looks through raw image bytes for the text mark and turns the first one followed by two
 * well-formed words into the line to print. A mark with anything else after it is passed over and
 * the search goes on from the next byte, so a stray copy of the text does not hide a real one
 * later.
 */
#include "server/app_banner.h"

#include <algorithm>
#include <string_view>

namespace devsim {
namespace {

constexpr std::string_view kMark = "VTLAPP1 ";
constexpr size_t kMaxWord = 32;  // a name's or version's longest

bool wordChar(uint8_t c) {
    return c > ' ' && c < 0x7F;
}

}  // namespace

std::string appBanner(const uint8_t *data, size_t size, int image,
                      const std::vector<uint8_t> &uniqueId) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (size_t at = bytes.find(kMark); at != std::string_view::npos;
         at = bytes.find(kMark, at + 1)) {
        // NAME SP VERSION NUL, each word 1..kMaxWord printable characters.
        size_t p = at + kMark.size();
        std::string words[2];
        bool good = true;
        for (int w = 0; w < 2 && good; ++w) {
            // The loop may take one character over the limit, which is how a long word shows: 32
            // characters pass the check below, while a 33rd is stored and fails it.
            while (p < size && wordChar(data[p]) && words[w].size() <= kMaxWord)
                words[w] += static_cast<char>(data[p++]);
            const char end = w == 0 ? ' ' : '\0';
            good = !words[w].empty() && words[w].size() <= kMaxWord && p < size &&
                   data[p] == static_cast<uint8_t>(end);
            ++p;
        }
        if (!good) continue;
        static const char digits[] = "0123456789abcdef";
        std::string unit;
        for (uint8_t b : uniqueId) {
            unit += digits[b >> 4];
            unit += digits[b & 0xF];
        }
        if (unit.empty()) unit = "none";
        return "app " + words[0] + " " + words[1] + " image " + std::to_string(image) + " unit " +
               unit;
    }
    return "";
}

}  // namespace devsim
