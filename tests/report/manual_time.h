// A TimeSource for tests: stands still, or moves on by a fixed step at every
// reading so that a run through the fake library takes time.
#pragma once

#include <atomic>

#include "platform/sleeper.h"

namespace vtlflash {

class ManualTime final : public TimeSource {
  public:
    explicit ManualTime(double start = 100.0, double stepPerReading = 0.0)
        : now_(start), step_(stepPerReading) {}
    double nowSeconds() override { return now_.fetch_add(step_); }
    void set(double seconds) { now_.store(seconds); }

  private:
    std::atomic<double> now_;
    const double step_;
};

}  // namespace vtlflash
