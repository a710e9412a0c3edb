// What the person at the station sees on standard error while it runs: a
// live table (a row per channel, fitted to the terminal's width and height)
// when standard error is a terminal, plain paced lines otherwise; then the
// summary and a paste-ready command that retries the failed channels.
//
// Thread-safety: a LiveView belongs to the program's main thread; it reads
// the state only through snapshots.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "station_state.h"

namespace station {

class LiveView {
  public:
    // The terminal's size: columns, lines.
    using TerminalSize = std::function<std::pair<int, int>()>;

    // `table`: draw the live table (a terminal); otherwise plain lines.
    // `colour`: paint the states (a terminal that takes ANSI colours).
    // `size`: asked before each frame (default: the terminal of `out`).
    LiveView(FILE *out, bool table, bool colour = false, TerminalSize size = {});

    // Shows what changed; the caller paces the calls (a few a second).
    void show(const StationSnapshot &snapshot, double nowSeconds);
    // A line of its own (a notice), kept above the table.
    void notice(const std::string &text);
    // A line under the table (what the person is typing), empty for none.
    void prompt(const std::string &text);
    // The terminal changed its size (SIGWINCH; any thread): the next frame
    // is drawn afresh, with the newest lines above it again, since the old
    // frame was wrapped or cut by the terminal and cannot be overwritten
    // line for line.
    void resized() { resized_ = true; }

  private:
    void drawTable(const StationSnapshot &snapshot);
    void plainLines(const StationSnapshot &snapshot, double nowSeconds);
    void clearTable();
    void print(const std::string &line);  // a line above the table, kept for a redraw

    FILE *out_;
    bool table_;
    bool colour_;
    TerminalSize size_;
    std::atomic<bool> resized_{false};
    int drawnLines_ = 0;
    size_t recordsShown_ = 0;
    double lastProgress_ = -1e9;
    std::string prompt_;
    std::deque<std::string> recent_;         // the newest lines above the table
    std::vector<std::string> waitingShown_;  // each channel's waitNote as last shown
};

// The table's lines for a terminal of `width` columns and at most `height`
// lines (the newest state of each channel). On a narrow terminal the
// message is shortened first; channel, state, result and serial stay.
// `colour`: the state and result painted (ANSI), not counted in the width.
std::vector<std::string> tableLines(const StationSnapshot &snapshot, int width, int height,
                                    bool colour = false);

// The one-line text of a finished attempt ("bay1: unit 0a1b.. ok, serial ...").
std::string recordLine(const vtlrecord::UnitRecord &record);

// The closing summary.
std::string summaryText(const StationSnapshot &snapshot);

// A command that runs the station again on the failed channels only, from
// the original arguments; empty when none failed.
std::string retryCommand(const std::vector<std::string> &args, const StationConfig &config,
                         const StationSnapshot &snapshot);

// `text` quoted for a POSIX shell where it needs it.
std::string shellQuote(const std::string &text);

}  // namespace station
