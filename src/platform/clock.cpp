/*
 * Pauses the calling thread for at least the requested number of milliseconds.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace vtlflash {

void SystemClock::sleepMs(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vtlflash
