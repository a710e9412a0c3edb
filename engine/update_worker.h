// The update worker: the thread procedure that runs one update (or listing)
// of one job through the engine, reporting to the front end's reporter.
//
// Ownership: the job, the reporter and the sleeper are the caller's and
// outlive the call; the interrupt flag (null: none) too. Two workers may run
// at once, each with its own job and reporter.
#pragma once

#include <atomic>

#include "engine/port_job.h"
#include "engine/update_engine.h"
#include "platform/sleeper.h"

namespace vtlflash {

// Runs the job's update or listing to its end. Returns 0 on every path;
// the outcome goes to the reporter only.
int UpdateWorker(const PortJob *job, UpdateReporter &reporter, Sleeper &sleeper,
                 const std::atomic<int> *interrupt = nullptr);

}  // namespace vtlflash
