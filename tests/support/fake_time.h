// The tool's time for tests, in one place: the pauses it takes and the
// time its reports read, neither of which waits.
//
// RecordingSleeper does not sleep: it records each pause and tells `onSleep`
// (the fake library's tests note "Sleep(<ms>)" in its call log, so pauses
// show in their place among the library calls). ManualTime stands still,
// or moves on by a fixed step at every reading so that a run takes time.
//
// Header-only; for tests that link the tool (host/platform/sleeper.h).
// Thread-safety: both may be used by several threads at once; read the
// pauses after the threads have ended.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sleeper.h"

namespace testsupport {

class RecordingSleeper final : public vtlflash::Sleeper {
  public:
    explicit RecordingSleeper(std::function<void(unsigned)> onSleep = nullptr)
        : onSleep_(std::move(onSleep)) {}

    void sleepMs(unsigned milliseconds) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(milliseconds);
        }
        if (onSleep_) onSleep_(milliseconds);
    }

    std::vector<unsigned> pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }

  private:
    const std::function<void(unsigned)> onSleep_;
    mutable std::mutex mutex_;
    std::vector<unsigned> pauses_;
};

class ManualTime final : public vtlflash::TimeSource {
  public:
    explicit ManualTime(double start = 100.0, double stepPerReading = 0.0)
        : now_(start), step_(stepPerReading) {}
    double nowSeconds() override { return now_.fetch_add(step_); }
    void set(double seconds) { now_.store(seconds); }

  private:
    std::atomic<double> now_;
    const double step_;
};

}  // namespace testsupport
