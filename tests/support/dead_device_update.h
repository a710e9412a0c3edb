// One vtlflash -u against a misbehaving device (misbehaving_device.h), timed:
// what the dead-device tests assert and their benchmark prints.
//
// Thread-safety: a plain function; it starts its own device and program.
#pragma once

#include <chrono>
#include <string>

#include "misbehaving_device.h"

namespace testsupport {

struct DeadDeviceUpdate {
    double seconds = 0;     // from the start of vtlflash to its end
    bool hung = false;      // still running at the limit, so killed
    bool updateOk = false;  // ":Update OK!" was printed
    int status = -1;
    std::string output;  // standard output, then standard error
};

// Runs build/bin/vtlflash -u -i IMAGE -c 5 -b 115200 -k 1 with port 5 being
// a MisbehavingDevice of `mode` on `line` (a 1 s drip), for at most `limit`.
DeadDeviceUpdate updateAgainst(MisbehavingDevice::Mode mode, MisbehavingDevice::Line line,
                               const std::string &image, std::chrono::seconds limit);

}  // namespace testsupport
