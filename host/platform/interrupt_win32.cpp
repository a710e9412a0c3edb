// Ctrl-C on Windows: a console control handler, which the system calls on a
// thread of its own. Like the signal handler on Linux it only stores what
// came; the first Ctrl-C is taken, the handler is then removed, so a second
// one ends the process at once (the default handling), the way out when a
// call does not return.
#include <windows.h>

#include <csignal>

#include "platform/interrupt.h"

namespace vtlflash {
namespace {

std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");

BOOL WINAPI onControl(DWORD event) {
    int signal = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signal = SIGINT;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal = SIGTERM;
            break;
        default:
            return FALSE;
    }
    // Only the first: the next one finds no handler and ends the process.
    int expected = 0;
    if (!caughtSignal.compare_exchange_strong(expected, signal)) return FALSE;
    return TRUE;
}

}  // namespace

// Nothing is kept: removing the handler restores what was there.
struct InterruptCatcher::Saved {};
struct InterruptCatcher::BlockHere::Saved {};

InterruptCatcher::InterruptCatcher() {
    caughtSignal.store(0);
    SetConsoleCtrlHandler(onControl, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
    SetConsoleCtrlHandler(onControl, FALSE);
}

const std::atomic<int> &InterruptCatcher::caught() {
    return caughtSignal;
}

// Windows delivers console events on a thread of their own, never inside a
// worker's call: there is nothing to block.
InterruptCatcher::BlockHere::BlockHere() = default;
InterruptCatcher::BlockHere::~BlockHere() = default;

}  // namespace vtlflash
