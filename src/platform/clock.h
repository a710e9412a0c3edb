// All waiting of the tool goes through a Clock, so tests can check each
// pause's length without sleeping it. The system clock sleeps for real.
//
// Thread-safety: sleepMs() may be called from several threads at once.
#pragma once

namespace vtlflash {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual void sleepMs(unsigned milliseconds) = 0;
};

class SystemClock final : public Clock {
  public:
    void sleepMs(unsigned milliseconds) override;
};

// Monotonic time in seconds from an arbitrary start, for the durations and
// rates shown to the user. Injected so that reports can be tested.
//
// Thread-safety: nowSeconds() may be called from several threads at once.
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
