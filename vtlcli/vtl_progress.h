// A progress line on standard error while a command moves bytes: percent,
// bytes done of the total, rate and the step running, redrawn in place at
// most ten times a second and cleared at the end. Shown only on a terminal
// and without --quiet; otherwise every call does nothing, so that a log or
// a pipe never holds progress.
//
// Ownership: the console and the time source are the caller's and outlive
// the bar. One thread uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/sleeper.h"

namespace vtlcli {

class ProgressBar {
  public:
    ProgressBar(vtlflash::Console &err, vtlflash::TimeSource &time, bool shown,
                std::function<unsigned()> columns);
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void start(uint64_t totalBytes);
    void step(std::string name);
    void advance(uint64_t bytes);
    // Removes the line (before a result or an error is written).
    void clear();

  private:
    void draw(bool force);

    vtlflash::Console &err_;
    vtlflash::TimeSource &time_;
    bool shown_;
    std::function<unsigned()> columns_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    double started_ = 0;
    double drawn_ = -1;
    bool visible_ = false;
    std::string step_;
};

// "1.5 MiB/s": a rate of bytes a second.
std::string rateText(double bytesPerSecond);

}  // namespace vtlcli
