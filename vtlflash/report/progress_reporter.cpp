#include "report/progress_reporter.h"

#include <cstring>
#include <utility>

namespace vtlflash {
namespace {

constexpr double kTerminalInterval = 0.1;  // s between redraws of the live lines
constexpr double kLinesInterval = 1.0;     // s between plain progress lines of a device
constexpr double kShortestTimed = 0.05;    // s: below it a rate means nothing

}  // namespace

ProgressDisplay progressDisplayFor(const char *variable, bool stderrIsTerminal, bool stdoutIsPipe) {
    const bool on = variable && std::strcmp(variable, "1") == 0;
    const bool off = variable && std::strcmp(variable, "0") == 0;
    if (off) return ProgressDisplay::Off;
    if (stderrIsTerminal) return stdoutIsPipe ? ProgressDisplay::Lines : ProgressDisplay::Terminal;
    return on ? ProgressDisplay::Lines : ProgressDisplay::Off;
}

bool strictExitFor(const char *variable) {
    return variable && std::strcmp(variable, "1") == 0;
}

ProgressReporter::ProgressReporter(Console &err, TimeSource &time, ProgressDisplay display,
                                   std::function<unsigned()> columns)
    : err_(err), time_(time), display_(display), columns_(std::move(columns)) {}

int ProgressReporter::addDevice(int32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.emplace_back();
    devices_.back().port = port;
    return int(devices_.size()) - 1;
}

void ProgressReporter::start(int device, uint64_t totalBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.started = true;
    d.total = totalBytes;
    d.done = 0;
    d.startTime = time_.nowSeconds();
    redraw(true);
}

void ProgressReporter::step(int device, const StepName &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.step = name;
    d.failedAttempt = 0;
    d.lastReason = nullptr;
    redraw(false);
}

void ProgressReporter::attemptFailed(int device, int attempt, const char *reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.failedAttempt = attempt;
    ++d.failedAttempts;
    d.lastReason = reason;
    redraw(true);
}

void ProgressReporter::advance(int device, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.done += bytes;
    d.failedAttempt = 0;
    d.lastReason = nullptr;
    redraw(false);
}

void ProgressReporter::linkHandle(int device, int handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.at(device).handle = handle;
}

void ProgressReporter::succeeded(int device, std::string doneWhat, std::string detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.kind = Device::Kind::Success;
    d.success = true;
    d.what = std::move(doneWhat);
    d.detail = std::move(detail);
}

void ProgressReporter::failed(int device, std::string where) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.kind = Device::Kind::Failure;
    d.success = false;
    d.what = std::move(where);
    d.detail.clear();
}

void ProgressReporter::failedAtStep(int device, int attempts) {
    std::string where;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Device &d = devices_.at(device);
        where = failedAtStepText(d.step, attempts, d.lastReason);
    }
    failed(device, std::move(where));
}

void ProgressReporter::plainOutcome(int device, bool success, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    d.kind = Device::Kind::Plain;
    d.success = success;
    d.what = std::move(text);
}

void ProgressReporter::finish(int device, const char *libraryMessage) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device &d = devices_.at(device);
    if (d.kind == Device::Kind::Pending) {
        d.kind = Device::Kind::Failure;
        d.what = "failed";
    }
    if (d.kind == Device::Kind::Failure && libraryMessage && *libraryMessage)
        d.detail = libraryMessage;
    d.finished = true;
    d.endTime = time_.nowSeconds();
    redraw(true);
}

bool ProgressReporter::succeededOn(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.at(device).finished && devices_.at(device).success;
}

void ProgressReporter::printSummaries() {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLive();
    std::string text;
    for (const Device &d : devices_) {
        if (d.finished) text += "vtlflash: " + summary(d) + "\n";
    }
    err_.write(text);
}

Console &ProgressReporter::standardOutput(Console &out) {
    if (display_ != ProgressDisplay::Terminal) return out;
    std::lock_guard<std::mutex> lock(mutex_);
    return guards_.emplace_back(*this, out);
}

void ProgressReporter::GuardedConsole::write(std::string_view text) {
    std::lock_guard<std::mutex> lock(reporter_.mutex_);
    reporter_.eraseLive();
    inner_.write(text);
    reporter_.redraw(true);
}

std::string ProgressReporter::summary(const Device &d) const {
    std::string text = d.handle >= 0 ? formatText("port %d (handle %d): ", d.port, d.handle)
                                     : formatText("port %d: ", d.port);
    const double seconds = d.endTime - d.startTime;
    switch (d.kind) {
        case Device::Kind::Success: {
            text +=
                d.what + formatText(" %llu bytes in %.1f s", (unsigned long long)d.done, seconds);
            if (d.failedAttempts > 0)
                text += formatText(" after %d failed attempt%s", d.failedAttempts,
                                   d.failedAttempts == 1 ? "" : "s");
            std::string notes;
            if (seconds >= kShortestTimed)
                notes = formatText("%.1f KB/s", double(d.done) / seconds / 1000.0);
            if (!d.detail.empty()) notes += (notes.empty() ? "" : ", ") + d.detail;
            if (!notes.empty()) text += " (" + notes + ")";
            return text;
        }
        case Device::Kind::Failure:
            text += d.what;
            if (!d.detail.empty()) text += ": " + d.detail;
            if (d.started && d.total > 0)
                text +=
                    formatText("; %llu of %llu bytes done in %.1f s", (unsigned long long)d.done,
                               (unsigned long long)d.total, seconds);
            return text;
        case Device::Kind::Plain:
        case Device::Kind::Pending:
            return text + d.what;
    }
    return text;
}

std::string ProgressReporter::liveLine(const Device &d, double now) const {
    std::string text = formatText("port %d: %llu/%llu bytes", d.port, (unsigned long long)d.done,
                                  (unsigned long long)d.total);
    if (d.total > 0) text += formatText(" %3u%%", unsigned(d.done * 100 / d.total));
    const double seconds = (d.finished ? d.endTime : now) - d.startTime;
    if (seconds >= kShortestTimed)
        text += formatText(" %7.1f KB/s", double(d.done) / seconds / 1000.0);
    if (d.finished) {
        text += d.success ? "  done" : "  failed";
    } else if (d.step.what) {
        text += "  " + describeStep(d.step);
        if (d.failedAttempt > 0)
            text += formatText(" (attempt %d failed: %s)", d.failedAttempt,
                               d.lastReason ? d.lastReason : "error");
    }
    return text;
}

void ProgressReporter::redraw(bool force) {
    if (display_ == ProgressDisplay::Off) return;
    const double now = time_.nowSeconds();
    if (display_ == ProgressDisplay::Lines) {
        std::string text;
        for (Device &d : devices_) {
            if (!d.started || d.finished) continue;
            if (!force && now - d.lastDrawn < kLinesInterval) continue;
            d.lastDrawn = now;
            text += "vtlflash: " + liveLine(d, now) + "\n";
        }
        if (!text.empty()) err_.write(text);
        return;
    }
    if (!force && now - lastTerminalDraw_ < kTerminalInterval) return;
    // Back to the first live line, then every started device's line anew.
    std::string text = drawnLines_ > 0 ? formatText("\033[%dA", drawnLines_) : std::string();
    // A line as wide as the terminal would wrap (or leave the cursor in its
    // last column): keep every line a column short of the width.
    const unsigned columns = columns_ ? columns_() : 0;
    int lines = 0;
    for (const Device &d : devices_) {
        if (!d.started) continue;
        std::string line = liveLine(d, now);
        if (columns > 1 && line.size() > columns - 1) line.resize(columns - 1);
        text += "\r\033[K" + line + "\n";
        ++lines;
    }
    if (lines == 0) return;
    drawnLines_ = lines;
    lastTerminalDraw_ = now;
    err_.write(text);
}

void ProgressReporter::eraseLive() {
    if (display_ != ProgressDisplay::Terminal || drawnLines_ == 0) return;
    err_.write(formatText("\033[%dA\r\033[J", drawnLines_));
    drawnLines_ = 0;
}

}  // namespace vtlflash
