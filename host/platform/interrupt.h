// Catching Ctrl-C (SIGINT) and SIGTERM during an update, so that the
// workers stop at their next safe point and release ports, handles and
// files instead of dying mid-call. On Windows (interrupt_win32.cpp) a
// console control handler stands for the signals: Ctrl-C and Ctrl-Break
// count as SIGINT, closing the console or logging off as SIGTERM.
//
// InterruptCatcher installs handlers that only store the signal's number in
// a lock-free atomic (async-signal-safe); the workers poll it. Each handler
// is installed with SA_RESETHAND: a second Ctrl-C ends the process at once,
// the way out when a library call does not return. One catcher at a time
// per process; it restores the previous dispositions when destroyed.
// Construct and destroy it on the main thread.
#pragma once

#include <atomic>
#include <memory>

namespace vtlflash {

class InterruptCatcher {
  public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher &) = delete;
    InterruptCatcher &operator=(const InterruptCatcher &) = delete;

    // The signal caught (0: none yet). Safe to read from any thread.
    static const std::atomic<int> &caught();

    // Blocks the caught signals on the calling thread while it lives, so
    // that threads started meanwhile inherit the block and the signals go
    // to the main thread, which waits for the workers; a worker's library
    // call is then never cut short by a handler.
    class BlockHere {
      public:
        BlockHere();
        ~BlockHere();
        BlockHere(const BlockHere &) = delete;
        BlockHere &operator=(const BlockHere &) = delete;

      private:
        struct Saved;  // the thread's previous signal mask, where there is one
        std::unique_ptr<Saved> saved_;
    };

  private:
    struct Saved;  // the handlers in place before (interrupt_posix.cpp)
    std::unique_ptr<Saved> saved_;
};

}  // namespace vtlflash
