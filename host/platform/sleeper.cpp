/*
 * Implements waiting with a thread sleep and elapsed time with the steady clock, which setting the
 * system's time does not move.
 */
#include "platform/sleeper.h"

#include <chrono>
#include <thread>

namespace vtlflash {

void SystemSleeper::sleepMs(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

double SteadyTimeSource::nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vtlflash
