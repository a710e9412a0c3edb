/*
 * Hands the job to runUpdate() with the stop flag as its one hook; a null job ends before anything
 * is reported.
 */
#include "engine/update_worker.h"

namespace vtlflash {

int UpdateWorker(const PortJob *job, UpdateReporter &reporter, Sleeper &sleeper,
                 const std::atomic<int> *interrupt) {
    if (!job) return 0;
    UpdateHooks hooks;
    hooks.interrupt = interrupt;
    runUpdate(*job, reporter, sleeper, hooks);
    return 0;
}

}  // namespace vtlflash
