// The direct flash commands: write a data file into flash, read flash into a
// data file, erase a flash range, each on one device with one attempt per
// library operation and a closing report. Runs on the main thread.
#pragma once

#include "platform/console.h"
#include "report/progress_reporter.h"
#include "settings/run_settings.h"

namespace vtlflash {

// Runs the command of settings.runMode (or only the closing sequence when it
// is kRunNone). Returns the exit status: 0 or -1. `progress` is told the
// bytes moved, the step and the outcome (none: nobody is told).
int runDirectCommand(const RunSettings &settings, Console &out, DeviceProgress progress = {});

}  // namespace vtlflash
