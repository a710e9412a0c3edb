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

// Picks the unit by size: 1572864 bytes a second becomes "1.5M/s" and 92160 becomes "90.0K/s". A
// rate of zero or below gives "-", so a channel with no measurement does not read as a stalled
// one.
std::string rateText(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-";
    if (bytesPerSecond >= 1024 * 1024) return formatText("%.1fM/s", bytesPerSecond / 1048576.0);
    return formatText("%.1fK/s", bytesPerSecond / 1024.0);
}

// Returns exactly `width` bytes, which keeps the columns aligned. Shorter text is padded and
// longer text ends in "~": "abcdef" in 4 becomes "abc~". Width 0 is handled apart because `width -
// 1` would wrap around.
std::string fit(const std::string &text, size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    if (width == 0) return "";
    return text.substr(0, width - 1) + "~";
}

// The title is more than a heading: `tableLines` looks up each row's cell and colour by it, so a
// renamed title must be renamed in those maps too, or the column stays blank.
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

// Every non-empty result other than "ok" counts as bad; an empty one, before the channel has a
// result, stays unpainted.
const char *resultColour(const std::string &result) {
    if (result == "ok") return "32";
    if (result.empty()) return nullptr;
    return "31";
}

// The message shrinks before any column goes; below this it gives way.
constexpr size_t kMessageRoom = 12;

}  // namespace

// Works in three passes: measure the widths over all channels, drop or shrink columns until they
// fit, then format the header, the rows and the totals with the same column list. Channels cut off
// by the height still count in the widths and totals.
std::vector<std::string> tableLines(const StationSnapshot &s, int width, int height, bool colour) {
    const size_t room = size_t(std::max(width, 1));
    size_t nameWidth = 7, stateWidth = 8, resultWidth = 6, serialWidth = 6;
    for (const ChannelStatus &c : s.channels) {
        nameWidth = std::max(nameWidth, c.name.size());
        stateWidth = std::max(stateWidth, stateText(c).size());
        resultWidth = std::max(resultWidth, c.lastResult.size());
        if (c.serial) serialWidth = std::max(serialWidth, std::to_string(*c.serial).size());
    }
    // The caps keep one very long name or state from pushing the other columns off the table;
    // `row` shortens what exceeds them.
    nameWidth = std::min<size_t>(nameWidth, 24);
    stateWidth = std::min<size_t>(stateWidth, 64);
    // The bay's number: what the resume keys name it by.
    const size_t numberWidth = std::to_string(s.channels.size()).size();
    // The order here is the order on screen. Equal priorities leave together, so GOOD and FAIL are
    // shown or dropped as a pair; RATE goes first and "%" last.
    std::vector<Column> columns = {
        {"#", numberWidth, 0},
        {"CHANNEL", nameWidth, 0},
        {"STATE", stateWidth, 0},
        {"RESULT", resultWidth, 0},
        {"SERIAL", serialWidth, 0},
        {"%", 4, 2},
        {"UNIT", 12, 4},
        {"GOOD", 5, 3},
        {"FAIL", 5, 3},
        {"STEP", 22, 5},
        {"RATE", 8, 6},
    };
    // Counts one gap after every column. With one-digit bay numbers and the smallest widths all
    // columns need 95; at 80 columns RATE and STEP go, leaving 63, and 63 + 12 fits.
    auto total = [&] {
        size_t sum = 0;
        for (const Column &c : columns) sum += c.width + 1;
        return sum;
    };
    // Columns go, least wanted first, only when even a short message would
    // not fit beside them.
    for (int priority = 6; priority >= 1 && total() + kMessageRoom > room; --priority)
        std::erase_if(columns, [&](const Column &c) { return c.priority == priority; });
    // Still too wide: the name and then the state are shortened.
    for (const char *title : {"CHANNEL", "STATE"})
        for (Column &c : columns)
            if (c.title == std::string(title) && total() > room)
                c.width = std::max<size_t>(8, c.width - std::min(c.width, total() - room));
    // Taken after the dropping and shrinking, since the message gets whatever is left: with 63
    // used of 80 it is 16 wide, and the last terminal column stays free.
    const size_t used = total();
    if (room > used + 3) columns.push_back({"MESSAGE", room - used - 1, 0});

    // Formats one line from cells keyed by column title. `shown` counts visible characters only,
    // so it, and not the length of `line`, is what is compared with `room`.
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
            std::string text = cell == cells.end() ? "" : cell->second;
            // Names of one line differ at their ends (bay1, bay2): a long
            // one keeps its end.
            if (c.title == std::string("CHANNEL") && text.size() > c.width && c.width > 1)
                text = "~" + text.substr(text.size() - (c.width - 1));
            text = fit(text, c.width);
            // The minimum widths can still exceed a very narrow terminal. Cutting here keeps the
            // row on one terminal line, which the cursor arithmetic in `drawTable` relies on.
            if (shown + text.size() > room) text.resize(room > shown ? room - shown : 0);
            // Must come before the painting, which adds escape bytes that take no space on the
            // screen.
            shown += text.size();
            const auto paint = colours.find(c.title);
            if (colour && paint != colours.end() && paint->second) {
                // Only the text is painted, not the padding.
                const size_t end = text.find_last_not_of(' ') + 1;
                // For a blank cell `find_last_not_of` gives npos, and adding 1 wraps `end` to 0,
                // so the colour encloses nothing and the padding is kept.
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
    // Three lines are set aside for the header, the "more channels" line and the totals; a height
    // of 24 leaves 21 rows. At least one channel is shown however small the height.
    const size_t rows = size_t(std::max(height - 3, 1));
    size_t shown = 0;
    for (const ChannelStatus &c : s.channels) {
        if (shown == rows && s.channels.size() > rows) break;
        ++shown;
        const bool busy = c.phase == ChannelPhase::kFlashing;
        // The position comes from the element's address, so `c` must stay a reference into
        // `s.channels`; a copy would give nonsense. The number starts at 1, as the main loop
        // expects when it resumes bay `number - 1`.
        const size_t number = size_t(&c - s.channels.data()) + 1;
        // Step, percentage and rate are blanked unless the channel is flashing, so values left
        // from the previous unit are not taken for current ones.
        std::string step = busy ? c.step : "";
        if (busy && c.attempt > 1) step += formatText(" (attempt %d)", c.attempt);
        lines.push_back(row(
            {
                {"#", std::to_string(number)},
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
    // Counted over all channels, not just the rows shown, so a blocked bay below the cut still
    // appears in the totals line.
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
        if (!r.bootLine.empty())
            line += formatText(", booted in %.1f s: ", r.bootSeconds.value_or(0)) + r.bootLine;
    } else {
        line += r.result + " at " + (r.failedStep.empty() ? "?" : r.failedStep);
        if (!r.message.empty()) line += " (" + r.message + ")";
        line += formatText(", attempt %d", r.attempt);
    }
    return line;
}

// Without a `size` function the terminal of `out` is asked on each call, so a resize is picked up
// by the next frame. If the query fails, 100 by 40 is assumed; a known width with an unknown
// height gets 40 lines.
LiveView::LiveView(FILE *out, bool table, bool colour, TerminalSize size)
    : out_(out), table_(table), colour_(colour), size_(std::move(size)) {
    if (!size_)
        size_ = [this] {
            winsize ws{};
            if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
                return std::pair<int, int>(ws.ws_col, ws.ws_row > 0 ? ws.ws_row : 40);
            return std::pair<int, int>(100, 40);
        };
}

// Lines kept for a redraw after a resize.
constexpr size_t kRecentLines = 200;

// Does not flush or move the cursor: in table mode the caller first calls `clearTable`, or the
// line would land below the old frame. The oldest line is dropped beyond the limit.
void LiveView::print(const std::string &line) {
    std::fprintf(out_, "%s\n", line.c_str());
    recent_.push_back(line);
    if (recent_.size() > kRecentLines) recent_.pop_front();
}

// Takes the table off the screen until the next `show` draws it again below the new line.
void LiveView::notice(const std::string &text) {
    if (table_) clearTable();
    print(text);
    std::fflush(out_);
}

// Only stores the text; it appears with the next `drawTable`. Plain output does not show it.
void LiveView::prompt(const std::string &text) {
    prompt_ = text;
}

// Moves up over the last frame and erases to the end of the screen. The zero check matters because
// terminals take a move of 0 as 1. Resetting the count makes the next frame start at the cursor
// instead of over newly printed lines.
void LiveView::clearTable() {
    if (drawnLines_ > 0) std::fprintf(out_, "\x1b[%dA\x1b[J", drawnLines_);
    drawnLines_ = 0;
}

// Builds the whole frame in one string and writes it over the old one, without clearing first,
// which avoids flicker. A prompt takes one line from the table's height.
void LiveView::drawTable(const StationSnapshot &s) {
    const auto [width, height] = size_();
    std::string text;
    std::vector<std::string> lines =
        tableLines(s, width, height - (prompt_.empty() ? 0 : 1), colour_);
    if (!prompt_.empty()) lines.push_back(prompt_.substr(0, size_t(std::max(width, 1))));
    // Reading and clearing in one step means a resize signalled while this frame is drawn stays
    // set for the next.
    if (resized_.exchange(false)) {
        // Start on a clean screen: the newest lines that fit, then the table.
        text += "\x1b[H\x1b[2J";
        // One line is left for the cursor, which rests below the table after the last newline: a
        // height of 24 with 10 table lines leaves room for 13 recent lines.
        const size_t room = size_t(std::max(height - int(lines.size()) - 1, 0));
        const size_t first = recent_.size() - std::min(room, recent_.size());
        for (size_t i = first; i < recent_.size(); ++i)
            text += recent_[i].substr(0, size_t(std::max(width, 1))) + "\n";
    } else if (drawnLines_ > 0) {
        text += formatText("\x1b[%dA", drawnLines_);
    }
    // Erasing to the end of each line removes the tail of a longer old one; the erase after the
    // loop removes old lines when the new frame is shorter.
    for (const std::string &line : lines) text += "\r" + line + "\x1b[K\n";
    text += "\x1b[J";
    drawnLines_ = int(lines.size());
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void LiveView::plainLines(const StationSnapshot &s, double now) {
    // A channel that starts waiting with a reason ("database unreachable")
    // says so once.
    waitingShown_.resize(s.channels.size());
    for (size_t i = 0; i < s.channels.size(); ++i) {
        const ChannelStatus &c = s.channels[i];
        if (c.waitNote != waitingShown_[i] && !c.waitNote.empty())
            std::fprintf(out_, "%s: %s\n", c.name.c_str(), stateText(c).c_str());
        // Stored even when empty, so a channel that stops waiting and later waits for the same
        // reason reports it again.
        waitingShown_[i] = c.waitNote;
    }
    // Progress of the channels in flight every few seconds; nothing while
    // nothing moves.
    if (now - lastProgress_ >= 5.0) {
        // The starting value lies far in the past, so the first call reports progress at once.
        lastProgress_ = now;
        for (const ChannelStatus &c : s.channels)
            if (c.phase == ChannelPhase::kFlashing)
                std::fprintf(out_, "%s: %s %.0f%% %s\n", c.name.c_str(), c.step.c_str(), c.percent,
                             rateText(c.rate).c_str());
    }
    std::fflush(out_);
}

// Compares the running record count with the count already shown, so calling it again with the
// same snapshot prints no attempt twice. Records are printed before the table is drawn, because
// they need its place on the screen.
void LiveView::show(const StationSnapshot &s, double now) {
    // Each finished attempt gets a line of its own, above the table.
    if (s.recordCount > recordsShown_) {
        const size_t fresh = s.recordCount - recordsShown_;
        // The snapshot may hold fewer records than have finished since the last call; then only
        // those it holds are printed, oldest first. With 12 recorded and 9 shown, the last 3 are
        // taken.
        const size_t have = std::min(fresh, s.lastRecords.size());
        if (table_) clearTable();
        for (size_t i = s.lastRecords.size() - have; i < s.lastRecords.size(); ++i)
            print(recordLine(s.lastRecords[i]));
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
        // The error is tied to the failure count, so a channel without failures shows none.
        if (c.failed && !c.lastError.empty()) text += "  last error: " + c.lastError;
        text += "\n";
    }
    return text;
}

// Text made only of characters the shell leaves alone is returned as it is; anything else, the
// empty string included, is put in single quotes so that it remains one argument.
std::string shellQuote(const std::string &text) {
    if (!text.empty() &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_@%+=:,./-") == std::string::npos)
        return text;
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Gives one command line per distinct set of unit options among the failed channels. Only a
// finished channel whose last result is "failed" counts; one that was interrupted is left out.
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
        // Cuts "--port=X" down to "--port"; without "=" the whole argument is the name, which is
        // how the test below knows that the value follows separately.
        const std::string name = a.substr(0, a.find('='));
        if (dropAlone.count(a)) continue;
        if (dropWithValue.count(name)) {
            if (name == a) ++i;  // its value is the next argument
            continue;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && dropWithValue.count(a.substr(0, 2)))
            continue;  // -pVALUE
        // The shell removed the quoting of the original arguments, so each kept one is quoted
        // afresh.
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
        // Any channel of the group can stand for it, since all share the same key. Only options
        // that differ from the defaults are added: a channel at another baud rate gets "-b", the
        // others do not.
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
