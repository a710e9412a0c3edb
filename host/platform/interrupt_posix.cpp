/*
 * Catches SIGINT and SIGTERM by storing the signal's number in a process-wide atomic, which
 * caught() exposes for polling. InterruptCatcher swaps the handlers in and out, and BlockHere does
 * the same with the calling thread's signal mask. Both keep the earlier state in their Saved
 * structs, from which their destructors restore it.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/interrupt.h"

namespace vtlflash {
namespace {

std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");

extern "C" void onInterrupt(int signal) {
    // The reset to the default action applies to each signal by itself: a SIGTERM after a first
    // SIGINT still lands here and replaces the number.
    caughtSignal.store(signal, std::memory_order_relaxed);
}

sigset_t caughtSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

struct InterruptCatcher::Saved {
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

struct InterruptCatcher::BlockHere::Saved {
    sigset_t previous{};
};

InterruptCatcher::InterruptCatcher() : saved_(std::make_unique<Saved>()) {
    caughtSignal.store(0);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep the main thread's wait for the workers
    // as it was; the second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &saved_->previousInt);
    sigaction(SIGTERM, &action, &saved_->previousTerm);
}

InterruptCatcher::~InterruptCatcher() {
    sigaction(SIGINT, &saved_->previousInt, nullptr);
    sigaction(SIGTERM, &saved_->previousTerm, nullptr);
}

const std::atomic<int> &InterruptCatcher::caught() {
    return caughtSignal;
}

InterruptCatcher::BlockHere::BlockHere() : saved_(std::make_unique<Saved>()) {
    const sigset_t set = caughtSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_->previous);
}

InterruptCatcher::BlockHere::~BlockHere() {
    // Sets the whole earlier mask instead of unblocking the two signals, so one that was blocked
    // before stays blocked. A signal left pending for this thread is delivered now.
    pthread_sigmask(SIG_SETMASK, &saved_->previous, nullptr);
}

}  // namespace vtlflash
