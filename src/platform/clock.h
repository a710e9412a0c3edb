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

}  // namespace vtlflash
