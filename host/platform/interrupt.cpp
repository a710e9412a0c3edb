/*
 * Turns SIGINT and SIGTERM into a number in one process-wide atomic. The constructor clears it and
 * installs onInterrupt(), which stores the signal; other threads see it through caught(), and the
 * destructor puts the earlier handlers back. BlockHere keeps both signals off the calling thread
 * for a while.
 */
#include "platform/interrupt.h"

#include <pthread.h>

namespace vtlflash {
namespace {

std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");

extern "C" void onInterrupt(int signal) {
    // Relaxed is enough: the number is the whole message, and no other data is published with it.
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

InterruptCatcher::InterruptCatcher() {
    // Cleared before the handlers go in, so a signal from an earlier catcher is not taken for a
    // new one.
    caughtSignal.store(0);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep the main thread's wait for the workers
    // as it was; the second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
}

InterruptCatcher::~InterruptCatcher() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
}

const std::atomic<int> &InterruptCatcher::caught() {
    return caughtSignal;
}

InterruptCatcher::BlockHere::BlockHere() {
    const sigset_t set = caughtSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptCatcher::BlockHere::~BlockHere() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vtlflash
