// The link's time for tests (vtl/link/clock.h): it moves only when someone
// waits. A wait for a time-out of seconds returns at once with the clock at
// its end, so the tests of time-outs take no real time and always go the
// same way. Header-only; for tests that link the link (vtl_link).
//
// It starts a minute ahead of the steady clock, so that whatever took the
// real time as its start (the emulator's session) sees time go forward.
// Thread-safety: one test thread.
#pragma once

#include <algorithm>
#include <chrono>

#include "link/clock.h"

namespace vtl::link {

class VirtualClock final : public Clock {
  public:
    TimePoint now() const override { return now_; }
    void sleepUntil(TimePoint when) override { now_ = std::max(now_, when); }

  private:
    TimePoint now_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
};

}  // namespace vtl::link
