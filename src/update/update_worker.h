// The update worker: the thread procedure that carries one firmware update
// (or listing) over one serial port, phase by phase, to its teardown.
//
// Ownership: the Console and Clock outlive every worker; the job is the
// entry's (see port_job.h). Two workers may run at once, each on its own
// job, handles, file and buffers.
#pragma once

#include "platform/clock.h"
#include "platform/console.h"
#include "report/progress_reporter.h"
#include "update/port_job.h"

namespace vtlflash {

// What a worker needs of the machine: its console and its clock, and the
// account of its device for progress and the closing summary (none in
// tests that do not look at it).
struct WorkerPlatform {
    Console &out;
    Clock &clock;
    DeviceProgress progress{};
};

// Thread procedure of one update (or listing). Returns 0 on every path;
// outcomes are reported on the console only.
int UpdateWorker(const PortJob *job, const WorkerPlatform &platform);

}  // namespace vtlflash
