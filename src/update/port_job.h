// The job that the entry hands to one update worker, and the worker itself.
//
// Ownership: the entry owns each PortJob and keeps it alive until the worker
// thread has ended; the worker only reads it. The Console and Clock outlive
// every worker.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "report/progress_reporter.h"

namespace vtlflash {

struct PortJob {
    std::string imagePath;       // the worker's own copy of -i
    int32_t port = 0;            // -c for the first job, -C for the second
    int32_t baudRate = 0;        // -b, the same for both jobs
    int32_t updateFlag = 0;      // 1 update, 0 list only
    int32_t bootImageIndex = 0;  // -s
    int32_t verifyFlag = 0;      // non-zero: read back and compare every written stretch
    int32_t verifyBootFlag = 0;  // non-zero: compare the boot area before the reboot
};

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
