// vtlflash's worker: one update (or listing) over one serial port through
// the engine's update worker, printing the device's lines on the tool's
// standard output and its progress and outcome in the tool's progress
// report (and, with VTLFLASH_RECORD, the device's record).
//
// Ownership: the Console and Sleeper outlive every worker; the job is the
// entry's (see port_job.h). Two workers may run at once, each on its own
// job.
#pragma once

#include <atomic>
#include <string>

#include "engine/port_job.h"
#include "platform/console.h"
#include "platform/sleeper.h"
#include "record_writer.h"
#include "report/progress_reporter.h"

namespace vtlflash {

// With VTLFLASH_RECORD set: the records file every worker of the run
// appends its device's record to, and what the records share.
struct RecordTarget {
    vtlrecord::RecordWriter *writer = nullptr;
    std::string host;
    std::string imageSha256;
    Console *err = nullptr;  // where a record that cannot be written is said
};

// What a worker needs of the machine: its console and its sleeper, and the
// account of its device for progress and the closing summary (none in
// tests that do not look at it).
struct WorkerPlatform {
    Console &out;
    Sleeper &sleeper;
    DeviceProgress progress{};
    const RecordTarget *record = nullptr;  // none: no record is written
    // Null, or the flag a Ctrl-C or SIGTERM sets: the update stops at its
    // next safe point (see UpdateHooks::interrupt).
    const std::atomic<int> *interrupt = nullptr;
};

// Thread procedure of one update (or listing) with the tool's reporter.
// Returns 0 on every path; outcomes are reported on the console and in the
// progress report only.
int runToolWorker(const PortJob *job, const WorkerPlatform &platform);

}  // namespace vtlflash
