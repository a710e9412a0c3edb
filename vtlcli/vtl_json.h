// The JSON objects vtl --json prints: one object per line on standard
// output, keys in the order they were added.
//
// A JsonObject is built field by field and turned into its text once;
// strings are escaped (control characters, quotes, backslashes; bytes that
// are not UTF-8 become U+FFFD so the line is always valid JSON). A value
// object; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtlcli {

// `text` as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

class JsonObject {
  public:
    JsonObject &add(std::string_view key, std::string_view value);
    JsonObject &add(std::string_view key, const char *value) {
        return add(key, std::string_view(value));
    }
    JsonObject &add(std::string_view key, const std::string &value) {
        return add(key, std::string_view(value));
    }
    JsonObject &add(std::string_view key, uint64_t value);
    JsonObject &add(std::string_view key, int value);
    JsonObject &add(std::string_view key, unsigned value) { return add(key, uint64_t(value)); }
    JsonObject &add(std::string_view key, double value);
    JsonObject &add(std::string_view key, bool value);
    JsonObject &addNull(std::string_view key);
    // `json` is already JSON text (an array or an object).
    JsonObject &addRaw(std::string_view key, std::string_view json);
    JsonObject &add(std::string_view key, const std::vector<JsonObject> &objects);
    JsonObject &add(std::string_view key, const std::vector<std::string> &strings);

    // The object's text, without a line end.
    std::string text() const;

  private:
    std::string fields_;
};

}  // namespace vtlcli
