#include "vtl_json.h"

#include <cmath>
#include <cstdio>

namespace vtlcli {

namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when it is not
// a well-formed one.
size_t utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
    if (lead == 0xED && byte(i + 1) > 0x9F) return 0;
    if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (lead == 0xF4 && byte(i + 1) > 0x8F) return 0;
    return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += char(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

JsonObject &JsonObject::addRaw(std::string_view key, std::string_view json) {
    if (!fields_.empty()) fields_ += ",";
    fields_ += jsonString(key);
    fields_ += ":";
    fields_.append(json);
    return *this;
}

JsonObject &JsonObject::add(std::string_view key, std::string_view value) {
    return addRaw(key, jsonString(value));
}

JsonObject &JsonObject::add(std::string_view key, uint64_t value) {
    return addRaw(key, std::to_string(value));
}

JsonObject &JsonObject::add(std::string_view key, int value) {
    return addRaw(key, std::to_string(value));
}

JsonObject &JsonObject::add(std::string_view key, double value) {
    if (!std::isfinite(value)) return addNull(key);
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return addRaw(key, text);
}

JsonObject &JsonObject::add(std::string_view key, bool value) {
    return addRaw(key, value ? "true" : "false");
}

JsonObject &JsonObject::addNull(std::string_view key) {
    return addRaw(key, "null");
}

JsonObject &JsonObject::add(std::string_view key, const std::vector<JsonObject> &objects) {
    std::string array = "[";
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i) array += ",";
        array += objects[i].text();
    }
    return addRaw(key, array + "]");
}

JsonObject &JsonObject::add(std::string_view key, const std::vector<std::string> &strings) {
    std::string array = "[";
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i) array += ",";
        array += jsonString(strings[i]);
    }
    return addRaw(key, array + "]");
}

std::string JsonObject::text() const {
    return "{" + fields_ + "}";
}

}  // namespace vtlcli
