/*
 * Passes text to a stdio stream, and formats printf-style text by measuring it first.
 */
#include "platform/console.h"

#include <cstdarg>
#include <vector>

namespace vtlflash {

void StdioConsole::write(std::string_view text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), stream_);
    fflush(stream_);
}

std::string formatText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes its list, so args stays unread for the second pass.
    va_copy(copy, args);
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A formatting error (negative) yields an empty string.
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

}  // namespace vtlflash
