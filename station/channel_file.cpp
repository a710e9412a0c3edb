// The channel file, read with toml++.
#include "channel_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/port_name.h"
#include "station_options.h"

namespace station {

namespace {

std::string where(const std::string &path, const toml::source_region &region) {
    return path + ":" + std::to_string(region.begin.line) + ":" +
           std::to_string(region.begin.column) + ": ";
}

// Returns the node's integer when it lies in low..high, both ends included. Callers pass limits
// that fit 32 bits, which is what makes their casts to int32_t lossless.
int64_t integerIn(const toml::node &node, const std::string &path, const std::string &key,
                  int64_t low, int64_t high) {
    const auto value = node.value<int64_t>();
    // value<int64_t>() converts some other types, for instance the float 3.0, so is_integer() is
    // needed to refuse them.
    if (!node.is_integer() || !value)
        throw UsageError(where(path, node.source()) + "'" + key + "' must be an integer");
    if (*value < low || *value > high)
        throw UsageError(where(path, node.source()) + "'" + key + "' = " + std::to_string(*value) +
                         " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    return *value;
}

std::string textOf(const toml::node &node, const std::string &path, const std::string &key) {
    if (!node.is_string())
        throw UsageError(where(path, node.source()) + "'" + key + "' must be a string");
    std::string text = **node.as_string();
    // Refusing empty text here lets readChannel() take an empty port to mean that the key is
    // absent.
    if (text.empty()) throw UsageError(where(path, node.source()) + "'" + key + "' is empty");
    return text;
}

// A query value: the bytes a URL's query cannot hold as they are, escaped.
std::string escapeQueryValue(const std::string &value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if (c <= ' ' || c >= 0x7F || c == '%' || c == '&' || c == '#' || c == '+') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

ChannelConfig readChannel(const toml::table &table, const std::string &path,
                          const UnitOptions &defaults) {
    ChannelConfig channel;
    channel.options = defaults;
    channel.sourceLine = int(table.source().begin.line);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // tls_ca, tls_cert, tls_key, tls_pin, tls_name: the query parameter each
    // becomes, and whether it names a file (relative to the channel file).
    static const struct {
        const char *key, *parameter;
        bool file;
    } kTlsKeys[] = {{"tls_ca", "ca", true},
                    {"tls_cert", "cert", true},
                    {"tls_key", "key", true},
                    {"tls_pin", "pin", false},
                    {"tls_name", "name", false}};
    const toml::node *firstTls = nullptr;
    for (const auto &[key, node] : table) {
        const std::string name(key.str());
        if (name == "name") {
            channel.name = textOf(node, path, name);
        } else if (name == "port") {
            channel.port = textOf(node, path, name);
        } else if (name == "image") {
            const std::filesystem::path image = textOf(node, path, name);
            channel.options.imagePath =
                image.is_absolute() ? image.string() : (folder / image).string();
        } else if (name == "verify") {
            channel.options.verifyFlags = int32_t(integerIn(node, path, name, 0, 3));
        } else if (name == "boot") {
            channel.options.bootImageIndex = int32_t(integerIn(node, path, name, 0, 1));
        } else if (name == "baud") {
            channel.options.baudRate = int32_t(integerIn(node, path, name, 300, 4000000));
        } else if (name == "skip_unchanged") {
            if (!node.is_boolean())
                throw UsageError(where(path, node.source()) + "'" + name +
                                 "' must be true or false");
            channel.options.skipUnchanged = **node.as_boolean();
        } else if (name.starts_with("tls_")) {
            const auto *tls = std::find_if(std::begin(kTlsKeys), std::end(kTlsKeys),
                                           [&](const auto &k) { return name == k.key; });
            if (tls == std::end(kTlsKeys))
                throw UsageError(where(path, key.source()) + "unknown key '" + name +
                                 "' (TLS settings are tls_ca, tls_cert, tls_key, tls_pin, "
                                 "tls_name)");
            // Files only: a certificate's or a key's text never goes into
            // the URL that messages and logs show.
            std::string value = textOf(node, path, name);
            if (tls->file) {
                const std::filesystem::path file = value;
                value = file.is_absolute() ? file.string() : (folder / file).string();
            }
            channel.tlsQuery += std::string(channel.tlsQuery.empty() ? "?" : "&") + tls->parameter +
                                "=" + escapeQueryValue(value);
            if (!firstTls) firstTls = &node;
        } else {
            throw UsageError(where(path, key.source()) + "unknown key '" + name +
                             "' (a channel has name, port, image, verify, boot, baud, "
                             "skip_unchanged, tls_ca, tls_cert, tls_key, tls_pin, tls_name)");
        }
    }
    if (channel.port.empty())
        throw UsageError(where(path, table.source()) + "channel without a port");
    if (firstTls) {
        if (!vtlflash::isTlsPortUrl(channel.port))
            throw UsageError(where(path, firstTls->source()) + "TLS settings need a +tls URL (" +
                             channel.port + " is not one)");
        if (channel.port.find('?') != std::string::npos)
            throw UsageError(where(path, firstTls->source()) +
                             "the port's URL has TLS settings of its own; give them once");
    }
    return channel;
}

}  // namespace

std::vector<ChannelConfig> parseChannelText(const std::string &text, const std::string &path,
                                            const UnitOptions &defaults) {
    toml::table root;
    try {
        // The path is given to the parser as a name for the source; the text is what gets parsed.
        // A syntax error is rethrown as UsageError, so callers have one type to catch for a bad
        // file.
        root = toml::parse(text, path);
    } catch (const toml::parse_error &error) {
        throw UsageError(where(path, error.source()) + std::string(error.description()));
    }
    std::vector<ChannelConfig> channels;
    for (const auto &[key, node] : root) {
        if (key.str() != "channel")
            throw UsageError(where(path, key.source()) + "unknown key '" + std::string(key.str()) +
                             "' (the file holds [[channel]] tables)");
        const toml::array *array = node.as_array();
        // A single [channel] is a table, not an array, and ends here, as do an empty array and an
        // array holding anything but tables.
        if (!array || !array->is_array_of_tables())
            throw UsageError(where(path, node.source()) +
                             "'channel' must be tables: write [[channel]] above each one");
        for (const toml::node &element : *array)
            channels.push_back(readChannel(*element.as_table(), path, defaults));
    }
    // Reached with an empty file or one holding just comments, which are valid TOML.
    if (channels.empty()) throw UsageError(path + ": no [[channel]] tables");
    return channels;
}

std::vector<ChannelConfig> readChannelFile(const std::string &path, const UnitOptions &defaults) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("--channels: cannot read " + path);
    std::ostringstream text;
    // An empty file inserts nothing, so str() is empty and parseChannelText() reports that there
    // are no tables.
    text << in.rdbuf();
    return parseChannelText(text.str(), path, defaults);
}

}  // namespace station
