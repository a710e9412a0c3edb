// The live table, the plain lines, the summary and the retry command.
#include "live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/console.h"

namespace station {

namespace {

using vtlflash::formatText;

std::string rateText(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-";
    if (bytesPerSecond >= 1024 * 1024) return formatText("%.1fM/s", bytesPerSecond / 1048576.0);
    return formatText("%.1fK/s", bytesPerSecond / 1024.0);
}

std::string fit(const std::string &text, size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    if (width == 0) return "";
    return text.substr(0, width - 1) + "~";
}

struct Column {
    const char *title;
    size_t width;
    int priority;  // 0: always shown; else dropped, highest first, on a narrow terminal
};

// The state's colour (ANSI SGR), or none.
const char *stateColour(const ChannelStatus &c) {
    switch (c.phase) {
        case ChannelPhase::kBlocked:
            return "1;37;41";  // white on red: a person is needed
        case ChannelPhase::kRemove:
        case ChannelPhase::kDone:
            return c.lastResult == "ok" ? "1;32" : "1;31";
        case ChannelPhase::kWaiting:
            return c.waitNote.empty() ? nullptr : "33";
        case ChannelPhase::kFlashing:
            return "36";
        default:
            return nullptr;
    }
}

const char *resultColour(const std::string &result) {
    if (result == "ok") return "32";
    if (result.empty()) return nullptr;
    return "31";
}

// The message shrinks before any column goes; below this it gives way.
constexpr size_t kMessageRoom = 12;

}  // namespace

std::vector<std::string> tableLines(const StationSnapshot &s, int width, int height, bool colour) {
    const size_t room = size_t(std::max(width, 1));
    size_t nameWidth = 7, stateWidth = 8;
    for (const ChannelStatus &c : s.channels) {
        nameWidth = std::max(nameWidth, c.name.size());
        stateWidth = std::max(stateWidth, stateText(c).size());
    }
    nameWidth = std::min<size_t>(nameWidth, 24);
    stateWidth = std::min<size_t>(stateWidth, 44);
    std::vector<Column> columns = {
        {"CHANNEL", nameWidth, 0},
        {"STATE", stateWidth, 0},
        {"RESULT", 11, 0},
        {"SERIAL", 10, 0},
        {"%", 4, 2},
        {"UNIT", 12, 4},
        {"GOOD", 5, 3},
        {"FAIL", 5, 3},
        {"STEP", 22, 5},
        {"RATE", 8, 6},
    };
    auto total = [&] {
        size_t sum = 0;
        for (const Column &c : columns) sum += c.width + 1;
        return sum;
    };
    // Columns go, least wanted first, only when even a short message would
    // not fit beside them.
    for (int priority = 6; priority >= 1 && total() + kMessageRoom > room; --priority)
        std::erase_if(columns, [&](const Column &c) { return c.priority == priority; });
    // Still too wide: the state and then the name are shortened.
    for (const char *title : {"STATE", "CHANNEL"})
        for (Column &c : columns)
            if (c.title == std::string(title) && total() > room)
                c.width = std::max<size_t>(6, c.width - std::min(c.width, total() - room));
    const size_t used = total();
    if (room > used + 3) columns.push_back({"MESSAGE", room - used - 1, 0});

    auto row = [&](const std::map<std::string, std::string> &cells,
                   const std::map<std::string, const char *> &colours) {
        std::string line;
        size_t shown = 0;
        for (const Column &c : columns) {
            if (shown > 0) {
                line += ' ';
                ++shown;
            }
            const auto cell = cells.find(c.title);
            std::string text = fit(cell == cells.end() ? "" : cell->second, c.width);
            if (shown + text.size() > room) text.resize(room > shown ? room - shown : 0);
            shown += text.size();
            const auto paint = colours.find(c.title);
            if (colour && paint != colours.end() && paint->second) {
                // Only the text is painted, not the padding.
                const size_t end = text.find_last_not_of(' ') + 1;
                text = "\x1b[" + std::string(paint->second) + "m" + text.substr(0, end) +
                       "\x1b[0m" + text.substr(end);
            }
            line += text;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    };

    std::vector<std::string> lines;
    std::map<std::string, std::string> header;
    for (const Column &c : columns) header[c.title] = c.title;
    lines.push_back(row(header, {}));
    const size_t rows = size_t(std::max(height - 3, 1));
    size_t shown = 0;
    for (const ChannelStatus &c : s.channels) {
        if (shown == rows && s.channels.size() > rows) break;
        ++shown;
        const bool busy = c.phase == ChannelPhase::kFlashing;
        std::string step = busy ? c.step : "";
        if (busy && c.attempt > 1) step += formatText(" (attempt %d)", c.attempt);
        lines.push_back(row(
            {
                {"CHANNEL", c.name},
                {"STATE", stateText(c)},
                {"RESULT", c.lastResult},
                {"SERIAL", c.serial ? std::to_string(*c.serial) : ""},
                {"%", busy ? formatText("%3.0f", c.percent) : ""},
                {"UNIT", c.unitId},
                {"GOOD", std::to_string(c.good)},
                {"FAIL", std::to_string(c.failed)},
                {"STEP", step},
                {"RATE", busy ? rateText(c.rate) : ""},
                {"MESSAGE", c.lastError},
            },
            {{"STATE", stateColour(c)}, {"RESULT", resultColour(c.lastResult)}}));
    }
    if (shown < s.channels.size())
        lines.push_back(
            formatText("... %zu more channels", s.channels.size() - shown).substr(0, room));
    size_t blocked = 0;
    for (const ChannelStatus &c : s.channels) blocked += c.phase == ChannelPhase::kBlocked;
    lines.push_back(
        formatText("good %llu  failed %llu  retries %llu%s  %.0f s",
                   (unsigned long long)s.totals.good, (unsigned long long)s.totals.failed,
                   (unsigned long long)s.totals.retries,
                   blocked ? formatText("  BLOCKED %zu", blocked).c_str() : "", s.elapsedSeconds)
            .substr(0, room));
    return lines;
}

std::string recordLine(const vtlrecord::UnitRecord &r) {
    std::string line = r.channel + ": unit " + (r.unitId.empty() ? "(no id)" : r.unitId) + " ";
    if (r.result == "ok") {
        line += "ok";
        if (r.serial) line += ", serial " + std::to_string(*r.serial);
        line += formatText(", %llu bytes in %.1f s (%s)", (unsigned long long)r.bytes, r.seconds,
                           rateText(r.rate).c_str());
    } else {
        line += r.result + " at " + (r.failedStep.empty() ? "?" : r.failedStep);
        if (!r.message.empty()) line += " (" + r.message + ")";
        line += formatText(", attempt %d", r.attempt);
    }
    return line;
}

void LiveView::notice(const std::string &text) {
    if (table_) clearTable();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void LiveView::clearTable() {
    if (drawnLines_ > 0) std::fprintf(out_, "\x1b[%dA\x1b[J", drawnLines_);
    drawnLines_ = 0;
}

void LiveView::drawTable(const StationSnapshot &s) {
    winsize size{};
    int width = 100, height = 40;
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width = size.ws_col;
        height = size.ws_row > 0 ? size.ws_row : height;
    }
    std::string text;
    if (drawnLines_ > 0) text += formatText("\x1b[%dA", drawnLines_);
    const std::vector<std::string> lines = tableLines(s, width, height);
    for (const std::string &line : lines) text += "\r" + line + "\x1b[K\n";
    text += "\x1b[J";
    drawnLines_ = int(lines.size());
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void LiveView::plainLines(const StationSnapshot &s, double now) {
    // Progress of the channels in flight every few seconds; nothing while
    // nothing moves.
    if (now - lastProgress_ >= 5.0) {
        lastProgress_ = now;
        for (const ChannelStatus &c : s.channels)
            if (c.phase == ChannelPhase::kFlashing)
                std::fprintf(out_, "%s: %s %.0f%% %s\n", c.name.c_str(), c.step.c_str(), c.percent,
                             rateText(c.rate).c_str());
    }
    std::fflush(out_);
}

void LiveView::show(const StationSnapshot &s, double now) {
    // Each finished attempt gets a line of its own, above the table.
    if (s.recordCount > recordsShown_) {
        const size_t fresh = s.recordCount - recordsShown_;
        const size_t have = std::min(fresh, s.lastRecords.size());
        if (table_) clearTable();
        for (size_t i = s.lastRecords.size() - have; i < s.lastRecords.size(); ++i)
            std::fprintf(out_, "%s\n", recordLine(s.lastRecords[i]).c_str());
        recordsShown_ = s.recordCount;
    }
    if (table_)
        drawTable(s);
    else
        plainLines(s, now);
}

std::string summaryText(const StationSnapshot &s) {
    std::string text = formatText(
        "vtl-station: %llu good, %llu failed, %llu retried, %llu interrupted in %.1f s\n",
        (unsigned long long)s.totals.good, (unsigned long long)s.totals.failed,
        (unsigned long long)s.totals.retries, (unsigned long long)s.totals.interrupted,
        s.elapsedSeconds);
    for (const ChannelStatus &c : s.channels) {
        text += formatText("  %-20s good %llu failed %llu retries %llu", c.name.c_str(),
                           (unsigned long long)c.good, (unsigned long long)c.failed,
                           (unsigned long long)c.retries);
        if (c.failed && !c.lastError.empty()) text += "  last error: " + c.lastError;
        text += "\n";
    }
    return text;
}

std::string shellQuote(const std::string &text) {
    if (!text.empty() &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_@%+=:,./-") == std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string retryCommand(const std::vector<std::string> &args, const StationConfig &config,
                         const StationSnapshot &s) {
    std::vector<size_t> failed;
    for (size_t i = 0; i < s.channels.size(); ++i)
        if (s.channels[i].phase == ChannelPhase::kDone && s.channels[i].lastResult == "failed")
            failed.push_back(i);
    if (failed.empty() || args.empty()) return {};

    // The original options without the channels (and the loop), then the
    // failed channels' ports, grouped by their options.
    static const std::set<std::string> dropWithValue = {"--port", "-p", "--channels", "-c",
                                                        "--units"};
    static const std::set<std::string> dropAlone = {"--loop"};
    std::string base = shellQuote(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        const std::string name = a.substr(0, a.find('='));
        if (dropAlone.count(a)) continue;
        if (dropWithValue.count(name)) {
            if (name == a) ++i;  // its value is the next argument
            continue;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && dropWithValue.count(a.substr(0, 2)))
            continue;  // -pVALUE
        base += " " + shellQuote(a);
    }
    std::map<std::tuple<std::string, int, int, int>, std::vector<size_t>> groups;
    for (size_t i : failed) {
        const UnitOptions &o = config.channels[i].options;
        groups[{o.imagePath, o.verifyFlags, o.bootImageIndex, o.baudRate}].push_back(i);
    }
    std::string text;
    for (const auto &[options, channels] : groups) {
        std::string line = base;
        const UnitOptions &o = config.channels[channels.front()].options;
        const UnitOptions &d = config.defaults;
        if (o.imagePath != d.imagePath) line += " --image " + shellQuote(o.imagePath);
        if (o.verifyFlags != d.verifyFlags) line += " -k " + std::to_string(o.verifyFlags);
        if (o.bootImageIndex != d.bootImageIndex) line += " -s " + std::to_string(o.bootImageIndex);
        if (o.baudRate != d.baudRate) line += " -b " + std::to_string(o.baudRate);
        for (size_t i : channels) line += " --port " + shellQuote(config.channels[i].port);
        text += line + "\n";
    }
    return text;
}

}  // namespace station
