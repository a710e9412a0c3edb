// An emulated device's options for a test: its flash file and the faults
// written as the emulator's --fault texts (docs/emulator.md), so a test
// names faults the way a user does. A text that does not parse fails the
// test that gave it and is left out.
//
// Thread-safety: a pure function apart from the test failure it may record.
#pragma once

#include <string>
#include <vector>

#include "device_model.h"

namespace testsupport {

devsim::DeviceOptions deviceOptions(const std::string &flashPath,
                                    const std::vector<std::string> &faults = {});
// Adds the faults to options a test has set up otherwise.
void addFaults(devsim::DeviceOptions &options, const std::vector<std::string> &faults);

}  // namespace testsupport
