// A fixed-size line of text built piece by piece, for log lines and
// verdicts without a C library. Text beyond the capacity is cut off.
// A value type; no sharing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

class Line {
  public:
    static constexpr size_t kCapacity = 240;

    Line &add(const char *text) {
        while (*text != '\0' && length_ < kCapacity - 1) text_[length_++] = *text++;
        text_[length_] = '\0';
        return *this;
    }
    Line &dec(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char text[21];
        for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        text[n] = '\0';
        return add(text);
    }
    // `width` hexadecimal digits, upper case, no prefix.
    Line &hex(uint64_t value, int width = 8) {
        char text[17];
        if (width > 16) width = 16;
        for (int i = 0; i < width; ++i) {
            const unsigned nibble = static_cast<unsigned>(value >> (4 * (width - 1 - i))) & 0xF;
            text[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
        }
        text[width] = '\0';
        return add(text);
    }
    Line &lowerHex(uint32_t value) {
        char text[9];
        for (int i = 0; i < 8; ++i) {
            const unsigned nibble = (value >> (4 * (7 - i))) & 0xF;
            text[i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
        }
        text[8] = '\0';
        return add(text);
    }
    const char *text() const { return text_; }
    size_t length() const { return length_; }

  private:
    char text_[kCapacity] = {};
    size_t length_ = 0;
};

}  // namespace devcore
