// The time the link client works by: what time it is now, and a wait until
// a later time. Every time-out of the client is measured on it.
//
// The real one, Clock::steady(), is the process's steady clock and real
// sleeping. Tests hand the client a virtual clock instead, which a fake port
// moves forward when a read waits, so a time-out of seconds passes at once
// and always the same way.
//
// Ownership: the caller keeps a clock alive for as long as the client that
// uses it. Thread-safety: steady() may be used from any thread; a virtual
// clock belongs to the one test that made it.
#pragma once

#include <chrono>

namespace vtl::link {

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Returns at `when` at the earliest (at once when it has passed).
    virtual void sleepUntil(TimePoint when) = 0;

    // The process's steady clock; lives for the whole program.
    static Clock &steady();
};

}  // namespace vtl::link
