// The job that the entry hands to one update worker.
//
// Ownership: the entry owns each PortJob and keeps it alive until the worker
// thread has ended; the worker only reads it.
#pragma once

#include <cstdint>
#include <string>

namespace vtlflash {

struct PortJob {
    std::string imagePath;       // the worker's own copy of -i
    int32_t port = 0;            // -c for the first job, -C for the second
    int32_t baudRate = 0;        // -b, the same for both jobs
    int32_t updateFlag = 0;      // 1 update, 0 list only
    int32_t bootImageIndex = 0;  // -s
    int32_t verifyFlag = 0;      // non-zero: read back and compare every written stretch
    int32_t verifyBootFlag = 0;  // non-zero: compare the boot area before the reboot
    // The port by its path or URL (VTL_InitHandleByPath), for a front end
    // that names ports so; empty: the number `port` (VTL_InitHandle), as
    // vtlflash always does.
    std::string portPath;
};

// The meaning of the -k bits, for every front end: 1 reads back and
// compares every written stretch, 2 compares the boot area before the
// reboot.
inline constexpr int32_t kCheckReadBack = 1;
inline constexpr int32_t kCheckBootArea = 2;
inline void setChecks(PortJob &job, int32_t bits) {
    job.verifyFlag = (bits & kCheckReadBack) != 0 ? 1 : 0;
    job.verifyBootFlag = (bits & kCheckBootArea) != 0 ? 1 : 0;
}

}  // namespace vtlflash
