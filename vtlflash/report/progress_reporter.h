// What the tool tells a person on standard error while it works and when it
// is done: a live progress line per device (bytes done of the total,
// percent, rate, the step now running) and, at the end, one summary line
// per device (updated, or failed at which step and why, with bytes, time
// and rate). Standard output is never written here.
//
// The live lines are shown only when asked for (ProgressDisplay): on a
// terminal as lines that update in place, two devices on two lines; into a
// file or pipe as plain lines at most once a second per device. The
// summaries are always written, by printSummaries().
//
// Ownership and lifetime: the entry owns the reporter for one run; devices
// are added on the main thread before the workers start, and each worker
// then reports only on its own device through a DeviceProgress handle.
// Thread-safety: every member may be called from several threads at once
// (one lock); the Console and TimeSource must outlive the reporter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "engine/update_engine.h"
#include "platform/console.h"
#include "platform/sleeper.h"

namespace vtlflash {

enum class ProgressDisplay {
    Off,       // summaries only
    Lines,     // plain progress lines, at most one a second per device
    Terminal,  // lines updated in place
};

// The display for VTLFLASH_PROGRESS (null when unset), whether standard
// error is a terminal and whether standard output is a pipe: "1" shows
// progress even into a file, "0" never; otherwise it shows on a terminal
// only. Lines are kept in place only on a terminal whose standard output
// is not a pipe (the tool cannot know where piped text lands on the
// screen, as with `vtlflash ... | tee log`): otherwise paced plain lines.
ProgressDisplay progressDisplayFor(const char *variable, bool stderrIsTerminal,
                                   bool stdoutIsPipe = false);

// VTLFLASH_STRICT_EXIT: "1" makes -p/-u end with a failure status when a
// device did not reach its goal.
bool strictExitFor(const char *variable);

class ProgressReporter {
  public:
    // `columns` gives the terminal's width at each redraw (0: unknown), so
    // that lines kept in place never wrap, and follow a resize.
    ProgressReporter(Console &err, TimeSource &time, ProgressDisplay display,
                     std::function<unsigned()> columns = {});
    ProgressReporter(const ProgressReporter &) = delete;
    ProgressReporter &operator=(const ProgressReporter &) = delete;

    // A new device account; returns its number for the calls below.
    int addDevice(int32_t port);

    // The work begins: `totalBytes` are to be written or read; time runs.
    void start(int device, uint64_t totalBytes);
    void step(int device, const StepName &name);
    // An attempt of the current step failed, for `reason` (static text).
    void attemptFailed(int device, int attempt, const char *reason);
    void advance(int device, uint64_t bytes);
    // The library handle of the device's link, once it is made: the summary
    // names it beside the port so that it pairs with the device's lines.
    void linkHandle(int device, int handle);

    // The run's outcome. A success names what was done ("updated", "wrote
    // ... at 0x..."): bytes, time and rate follow, then `detail` in the
    // brackets. A failure says where and why ("failed at ..."); the
    // library's message for the device, when there is one, is appended by
    // finish(). A plain outcome is printed as it is.
    void succeeded(int device, std::string doneWhat, std::string detail);
    void failed(int device, std::string where);
    void failedAtStep(int device, int attempts);  // at the current step, with its last reason
    void plainOutcome(int device, bool success, std::string text);
    void finish(int device, const char *libraryMessage);

    // True when the device's outcome is a success.
    bool succeededOn(int device) const;

    // Removes the live lines and writes one summary line per finished
    // device, in the order the devices were added.
    void printSummaries();

    // The console for standard output: with lines updated in place, each
    // write first takes the live lines away and puts them back after it,
    // so that no output lands inside them. The text itself is unchanged.
    Console &standardOutput(Console &out);

  private:
    struct Device {
        int32_t port = 0;
        bool started = false;
        bool finished = false;
        bool success = false;
        uint64_t total = 0;
        uint64_t done = 0;
        double startTime = 0;
        double endTime = 0;
        double lastDrawn = -1e9;  // plain lines: when this device's last one was written
        StepName step;
        int failedAttempt = 0;
        int failedAttempts = 0;  // of every step, for the summary
        int handle = -1;
        const char *lastReason = nullptr;
        enum class Kind { Pending, Success, Failure, Plain } kind = Kind::Pending;
        std::string what;    // doneWhat, where, or the plain text
        std::string detail;  // success detail, or the library's message of a failure
    };

    class GuardedConsole final : public Console {
      public:
        GuardedConsole(ProgressReporter &reporter, Console &inner)
            : reporter_(reporter), inner_(inner) {}
        void write(std::string_view text) override;

      private:
        ProgressReporter &reporter_;
        Console &inner_;
    };

    std::string liveLine(const Device &d, double now) const;
    std::string summary(const Device &d) const;
    void redraw(bool force);  // with mutex_ held
    void eraseLive();         // with mutex_ held

    Console &err_;
    TimeSource &time_;
    const ProgressDisplay display_;
    const std::function<unsigned()> columns_;
    mutable std::mutex mutex_;
    std::deque<Device> devices_;
    int drawnLines_ = 0;  // live lines on the terminal now
    double lastTerminalDraw_ = -1e9;
    std::deque<GuardedConsole> guards_;
};

// A worker's or a direct command's handle on its device account; does
// nothing when it has no reporter.
struct DeviceProgress {
    ProgressReporter *reporter = nullptr;
    int device = -1;

    explicit operator bool() const { return reporter != nullptr; }
    void start(uint64_t totalBytes) const {
        if (reporter) reporter->start(device, totalBytes);
    }
    void step(const StepName &name) const {
        if (reporter) reporter->step(device, name);
    }
    void attemptFailed(int attempt, const char *reason) const {
        if (reporter) reporter->attemptFailed(device, attempt, reason);
    }
    void advance(uint64_t bytes) const {
        if (reporter) reporter->advance(device, bytes);
    }
    void linkHandle(int handle) const {
        if (reporter) reporter->linkHandle(device, handle);
    }
    void succeeded(std::string doneWhat, std::string detail) const {
        if (reporter) reporter->succeeded(device, std::move(doneWhat), std::move(detail));
    }
    void failed(std::string where) const {
        if (reporter) reporter->failed(device, std::move(where));
    }
    void failedAtStep(int attempts) const {
        if (reporter) reporter->failedAtStep(device, attempts);
    }
    void plainOutcome(bool success, std::string text) const {
        if (reporter) reporter->plainOutcome(device, success, std::move(text));
    }
    void finish(const char *libraryMessage) const {
        if (reporter) reporter->finish(device, libraryMessage);
    }
};

}  // namespace vtlflash
