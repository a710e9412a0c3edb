// The two kinds of time the tool depends on, injected so that tests
// neither wait nor read the wall clock:
// - a Sleeper, through which all waiting of the tool goes, so tests can
//   check each pause's length without sleeping it (the system one sleeps
//   for real);
// - a TimeSource, monotonic seconds for the durations and rates shown to
//   the user.
//
// Thread-safety: sleepMs() and nowSeconds() may be called from several
// threads at once.
#pragma once

namespace vtlflash {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleepMs(unsigned milliseconds) = 0;
};

class SystemSleeper final : public Sleeper {
  public:
    void sleepMs(unsigned milliseconds) override;
};

// Monotonic time in seconds from an arbitrary start.
class TimeSource {
  public:
    virtual ~TimeSource() = default;
    virtual double nowSeconds() = 0;
};

class SteadyTimeSource final : public TimeSource {
  public:
    double nowSeconds() override;
};

}  // namespace vtlflash
