#include "boot_watch.h"

#include <deque>

#include "port/port_open.h"

namespace station {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

constexpr size_t kLastLines = 5;      // the lines a failure's message carries
constexpr size_t kLongestLine = 512;  // a line without an end is cut here

// Printable text of a line: bytes of frames or noise as '?'.
std::string printable(const std::string &raw) {
    std::string text;
    for (unsigned char c : raw) text += c >= 0x20 && c < 0x7F ? char(c) : '?';
    return text;
}

std::string lastLinesText(const std::deque<std::string> &lines) {
    if (lines.empty()) return "no line";
    std::string text = "last lines: ";
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? " | " : "") + lines[i];
    return text;
}

}  // namespace

BootLineKind classifyBootLine(const std::string &line, const BootExpectation &expectation) {
    if (line.find("loader: fall-back") != std::string::npos ||
        line.find("loader: no good image") != std::string::npos)
        return BootLineKind::kLoaderFailed;
    return std::regex_search(line, expectation.regex) ? BootLineKind::kMatch : BootLineKind::kOther;
}

std::optional<int> bootImageOf(const std::string &line) {
    static const std::regex image(R"(\bimage ([0-9]+)\b)");
    std::smatch m;
    if (!std::regex_search(line, m, image) || m[1].length() > 3) return std::nullopt;
    return std::stoi(m[1].str());
}

BootWatchResult watchBoot(const std::string &port, const BootExpectation &expectation,
                          int expectedImage, const BootClock &clock) {
    BootWatchResult result;
    const auto start = clock();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 duration<double>(expectation.timeoutSeconds));
    std::string error;
    std::unique_ptr<vtl::link::SerialPort> link = vtl::link::openPortPath(port, kBootBaud, error);
    if (!link) {
        result.message = "the unit's boot could not be watched: " + error;
        return result;
    }
    std::deque<std::string> seen;
    std::string pending;
    uint8_t buffer[1024];
    while (clock() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - clock());
        const auto wait = std::min<std::chrono::microseconds>(left, milliseconds(100));
        const vtl::link::IoResult r =
            link->readSome(buffer, 1, sizeof buffer, std::max(wait, std::chrono::microseconds(1)));
        if (r.status == vtl::link::IoStatus::kError) {
            result.message =
                "the unit's link failed while its boot was watched: " + link->errorText(r.error) +
                "; " + lastLinesText(seen);
            return result;
        }
        pending.append(reinterpret_cast<const char *>(buffer), r.count);
        for (size_t at;
             (at = pending.find('\n')) != std::string::npos || pending.size() > kLongestLine;) {
            const bool ended = at != std::string::npos;
            if (!ended) at = kLongestLine;
            std::string line = pending.substr(0, at);
            pending.erase(0, ended ? at + 1 : at);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            line = printable(line);
            if (line.empty()) continue;
            seen.push_back(line);
            if (seen.size() > kLastLines) seen.pop_front();
            const BootLineKind kind = classifyBootLine(line, expectation);
            if (kind == BootLineKind::kOther) continue;
            result.line = line;
            result.seconds = duration<double>(clock() - start).count();
            result.image = bootImageOf(line);
            if (kind == BootLineKind::kLoaderFailed) {
                result.message = "the unit did not boot the image it was given: " + line;
                return result;
            }
            if (expectation.requireImage && result.image != expectedImage) {
                result.message = "the unit booted " +
                                 (result.image ? "image " + std::to_string(*result.image)
                                               : std::string("an image it does not name")) +
                                 ", not image " + std::to_string(expectedImage) +
                                 " as selected: " + line;
                return result;
            }
            result.good = true;
            return result;
        }
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", expectation.timeoutSeconds);
    result.message = "no line matched /" + expectation.pattern + "/ within " + seconds + " s; " +
                     lastLinesText(seen);
    return result;
}

}  // namespace station
