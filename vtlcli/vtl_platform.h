// What vtl takes from the system it runs on, gathered by main() and handed
// to every command: the two output streams, the environment, whether
// standard error is a terminal, time, Ctrl-C, and the folder of device
// files that the port search looks in. Tests and other platforms fill it
// their own way; nothing below main() asks the system for these.
//
// Ownership: the consoles, the time source, the sleeper and the interrupt
// flag are main()'s and outlive the run. Read-only once the run starts.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/sleeper.h"

namespace vtlcli {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct VtlPlatform {
    vtlflash::Console &out;  // results: human lines or JSON objects
    vtlflash::Console &err;  // errors, notes and progress
    vtlflash::TimeSource &time;
    vtlflash::Sleeper &sleeper;
    Environment environment;
    bool errIsTerminal = false;         // progress bars only then
    std::function<unsigned()> columns;  // standard error's width (0: unknown)
    // Set (to the signal's number) by Ctrl-C or SIGTERM; null: none caught.
    const std::atomic<int> *interrupt = nullptr;
    // Where the port search looks for serial devices (VTL_DEV_DIR, else /dev).
    std::string deviceFolder = "/dev";

    // The variable's value, or empty.
    std::string variable(const std::string &name) const {
        for (const auto &[key, value] : environment)
            if (key == name) return value;
        return {};
    }
    bool interrupted() const { return interrupt && interrupt->load() != 0; }
};

}  // namespace vtlcli
