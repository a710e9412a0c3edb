/*
 * Turns a flash path and a list of fault texts into emulated device options.
 */
#include "device_options.h"

#include <gtest/gtest.h>

#include "fault_spec.h"

namespace testsupport {

devsim::DeviceOptions deviceOptions(const std::string &flashPath,
                                    const std::vector<std::string> &faults) {
    devsim::DeviceOptions options;
    options.flashPath = flashPath;
    addFaults(options, faults);
    return options;
}

void addFaults(devsim::DeviceOptions &options, const std::vector<std::string> &faults) {
    for (const std::string &text : faults) {
        std::string error;
        const auto spec = devsim::parseFaultSpec(text, error);
        EXPECT_TRUE(spec) << text << ": " << error;
        // EXPECT_TRUE does not leave the function, so this check keeps an empty spec from being
        // dereferenced and the loop goes on.
        if (spec) options.faults.push_back(*spec);
    }
}

}  // namespace testsupport
