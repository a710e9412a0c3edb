// Listen address, token file and the per-request checks.
#include "access.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace station::web {

namespace {

std::string trim(const std::string &text) {
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    size_t first = 0, last = text.size();
    while (first < last && blank((unsigned char)text[first])) ++first;
    while (last > first && blank((unsigned char)text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Lets authorizationCarries accept the scheme name in any case. The length test comes first so
// that text[i] stays inside a header shorter than the prefix.
bool startsWithNoCase(const std::string &text, const std::string &prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower((unsigned char)text[i]) != std::tolower((unsigned char)prefix[i]))
            return false;
    return true;
}

using Digest = std::array<unsigned char, 32>;

// Gives sameSecret two values of 32 bytes whatever the inputs' lengths; CRYPTO_memcmp takes one
// length for both sides.
Digest sha256(const std::string &text) {
    Digest digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Compares digests, so neither the contents nor the length of what the
// client sent shows in the time taken.
bool sameSecret(const std::string &given, const std::string &token) {
    const Digest a = sha256(given), b = sha256(token);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns nullopt for text that cannot be padded base64. EVP_DecodeBlock writes three bytes for
// every four characters, so the buffer is sized for exactly that before the call.
std::optional<std::string> base64Decode(const std::string &text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t size = size_t(n);
    // "YTo=" decodes to n = 3, and its one '=' brings size down to 2, leaving "a:". Without this a
    // zero byte would stay at the end of the password and the comparison with the token would
    // fail.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string hostPart(const std::string &text) {
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? std::string() : text.substr(1, close - 1);
    }
    const size_t colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

}  // namespace

ListenAddress parseListenAddress(const std::string &text) {
    // Splitting at the last colon turns "[::1]:8080" into "[::1]" and "8080". A bare "[::1]"
    // splits inside its brackets into "[:" and "1]", which the bracket test below refuses.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw AccessError("--http: '" + text + "' is not HOST:PORT");
    ListenAddress address;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            throw AccessError("--http: '" + text + "' is not HOST:PORT");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw AccessError("--http: write an IPv6 address in brackets, as [::1]:8080");
    }
    // For ":8080" the host is empty and the loopback default of ListenAddress stays.
    if (!host.empty()) address.host = host;
    char *end = nullptr;
    const long value = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    // The empty test must come first, as `end` is still null then. The digit test refuses what
    // strtol would take, such as " 80", "+80" or "-1"; a number too large for long comes back as
    // LONG_MAX and fails the upper limit.
    if (port.empty() || *end != '\0' || !std::isdigit((unsigned char)port[0]) || value > 65535)
        throw AccessError("--http: '" + port + "' is not a port number (0 to 65535)");
    address.port = int(value);
    return address;
}

bool isLoopback(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form: four numbers, the first 127.
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        const size_t dot = std::min(host.find('.', at), host.size());
        const std::string part = host.substr(at, dot - at);
        // The order matters: std::stoi runs only on one to three digits, so it can neither throw
        // nor overflow. An empty part refuses an empty host, "127..1" and a trailing dot.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(),
                         [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(part) > 255)
            return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        // After the last part, dot equals host.size(), so `at` passes the end and the loop stops.
        // "127.1" gets here with two parts and is refused by the count below.
        at = dot + 1;
    }
    return parts == 4;
}

std::string readTokenFile(const std::string &path) {
    const std::string what = "--http-token " + path + ": ";
    // The checks use fstat on this descriptor, not the path, so they describe the very file that
    // is read. O_NONBLOCK keeps the open from hanging on a FIFO nobody writes to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw AccessError(what + "cannot read it: " + std::strerror(errno));
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    std::string text;
    if (stated && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        char buffer[4097];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= 4096)
            text.append(buffer, size_t(n));
    }
    ::close(fd);
    // Comes after the close, so no refusal leaks the descriptor, and before the owner and mode
    // tests, which mean something only once fstat has filled `st`.
    if (!stated || !S_ISREG(st.st_mode)) throw AccessError(what + "not a regular file");
    if (st.st_uid != ::geteuid())
        throw AccessError(what +
                          "belongs to another user; the token file must be the station "
                          "user's own");
    // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0 and passes.
    if (st.st_mode & 077)
        throw AccessError(what +
                          "readable or writable by group or others; make it private "
                          "(chmod 600)");
    // Takes off one line end at most, "\n" or "\r\n". A second newline stays in the text and is
    // refused below as more than one line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) throw AccessError(what + "holds no token");
    if (text.find('\n') != std::string::npos)
        throw AccessError(what + "holds more than one line; it must hold the token alone");
    if (!std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        throw AccessError(what +
                          "the token has characters other than printable ASCII (no blanks or "
                          "control characters)");
    if (text.size() < 16)
        throw AccessError(what + "the token is too short (16 characters at least)");
    return text;
}

bool authorizationCarries(const std::string &header, const std::string &token) {
    const std::string value = trim(header);
    if (startsWithNoCase(value, "Bearer ")) return sameSecret(trim(value.substr(7)), token);
    if (startsWithNoCase(value, "Basic ")) {
        const std::optional<std::string> pair = base64Decode(trim(value.substr(6)));
        if (!pair) return false;
        // The first colon ends the user name, so a token may itself contain colons: "me:ab:cd"
        // carries "ab:cd".
        const size_t colon = pair->find(':');
        if (colon == std::string::npos) return false;
        return sameSecret(pair->substr(colon + 1), token);
    }
    return false;
}

// The whole name must match, not a prefix: "127.0.0.1.example.com" fails in isLoopback at its
// fifth part. An empty header, or a '[' without its ']', yields an empty name and is refused.
bool hostHeaderIsLoopback(const std::string &host) {
    const std::string name = hostPart(trim(host));
    return name == "localhost" || name == "::1" || isLoopback(name);
}

}  // namespace station::web
