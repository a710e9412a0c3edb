/*
 * Starts the device before the program, points the program's port 5 at it through the child's
 * environment, and boils the run down to a few fields.
 */
#include "dead_device_update.h"

#include "child_process.h"
#include "temp_dir.h"

namespace testsupport {

DeadDeviceUpdate updateAgainst(MisbehavingDevice::Mode mode, MisbehavingDevice::Line line,
                               const std::string &image, std::chrono::seconds limit) {
    MisbehavingDevice::Options options;
    options.mode = mode;
    options.line = line;
    options.drip = std::chrono::milliseconds(1000);
    MisbehavingDevice device(options);
    // The clock starts once the device exists, so its setup is not counted; a hung run measures at
    // least `limit`.
    const auto start = std::chrono::steady_clock::now();
    const RunResult r =
        run({binPath("vtlflash"), "-u", "-i", image, "-c", "5", "-b", "115200", "-k", "1"},
            {{"VTL_PORT_5", device.path()}}, limit);
    DeadDeviceUpdate out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.hung = r.hung;
    out.status = r.status;
    out.updateOk = r.out.find(":Update OK!") != std::string::npos;
    out.output = r.out + r.err;
    return out;
}

}  // namespace testsupport
