/*
 * Supplies the real clock as one function-local static, built on the first call; the language
 * makes that construction safe between threads.
 */
#include "link/clock.h"

#include <thread>

namespace vtl::link {
namespace {

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

Clock &Clock::steady() {
    static SteadyClock clock;
    return clock;
}

}  // namespace vtl::link
