/*
 * Keeps one status line up to date by returning to its start, erasing it and writing it anew.
 * start() must come first, because a total of zero draws nothing; after it, step() and advance()
 * both redraw through draw(), which limits how often that happens.
 */
#include "vtl_progress.h"

#include <cstdio>

namespace vtlcli {

ProgressBar::ProgressBar(vtlflash::Console &err, vtlflash::TimeSource &time, bool shown,
                         std::function<unsigned()> columns)
    : err_(err), time_(time), shown_(shown), columns_(std::move(columns)) {}

void ProgressBar::start(uint64_t totalBytes) {
    total_ = totalBytes;
    done_ = 0;
    started_ = time_.nowSeconds();
}

void ProgressBar::step(std::string name) {
    step_ = std::move(name);
    draw(false);
}

void ProgressBar::advance(uint64_t bytes) {
    done_ += bytes;
    // Reaching the total forces a redraw, so that the final state is not lost to the time limit.
    draw(done_ >= total_);
}

void ProgressBar::clear() {
    if (!visible_) return;
    err_.write("\r\033[K");
    visible_ = false;
}

void ProgressBar::draw(bool force) {
    if (!shown_ || total_ == 0) return;
    const double now = time_.nowSeconds();
    // A negative drawn_ means nothing was drawn yet, so the first call passes.
    if (!force && drawn_ >= 0 && now - drawn_ < 0.1) return;
    drawn_ = now;
    const unsigned percent = unsigned(done_ * 100 / total_);
    constexpr int kWidth = 24;
    // With 512 of 2048 KiB done, 6 of the 24 cells are filled; the resize below pads the bar, or
    // trims it if done_ passes total_.
    const int filled = int(done_ * kWidth / total_);
    std::string bar(size_t(filled), '=');
    bar.resize(kWidth, ' ');
    const double seconds = now - started_;
    char text[256];
    std::snprintf(text, sizeof text, "[%s] %3u%%  %llu/%llu KiB  %s  %s", bar.c_str(), percent,
                  (unsigned long long)(done_ / 1024), (unsigned long long)(total_ / 1024),
                  seconds > 0 ? rateText(double(done_) / seconds).c_str() : "", step_.c_str());
    std::string line = text;
    const unsigned columns = columns_ ? columns_() : 0;
    // One column stays free, 79 characters on 80 columns, because a wrapped line could not be
    // erased by a carriage return. A width of 0 means unknown and leaves the line uncut.
    if (columns > 1 && line.size() >= columns) line.resize(columns - 1);
    err_.write("\r\033[K" + line);
    visible_ = true;
}

std::string rateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
    return text;
}

}  // namespace vtlcli
