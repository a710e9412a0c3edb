// The program's entry: collects RunSettings from the command line, hands the
// debug level to the device library and starts exactly one kind of work (the
// version report, the update workers, or a direct flash command).
//
// Runs on the main thread. RunSettings is owned by the entry for the run.
#pragma once

#include <functional>
#include <thread>

#include "platform/console.h"
#include "platform/sleeper.h"
#include "report/progress_reporter.h"
#include "settings/run_settings.h"

namespace vtlflash {

constexpr const char *kToolVersion = "1.3.0";

struct OptionScanner;

// Starts a thread on a procedure; throws std::system_error when it cannot
// (as std::thread does). Replaceable so that a failed start can be tested.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct ToolPlatform {
    Console &out;
    Console &err;
    Sleeper &sleeper;
    ThreadStarter startThread;
    // What a person sees on the error console besides the tool's messages:
    // the durations and rates of the summaries come from `time` (null: the
    // steady clock); live progress lines as `progress` says.
    TimeSource *time = nullptr;
    ProgressDisplay progress = ProgressDisplay::Off;
    // The terminal's width for lines kept in place (empty or 0: unknown).
    std::function<unsigned()> columns;
    // -p/-u end with -1 when a device did not reach its goal (the default
    // ends with 0 whatever the workers achieved).
    bool strictExit = false;
    // An update catches SIGINT and SIGTERM: its devices stop at their next
    // safe point, release their ports and the run ends with 128 + the
    // signal's number. Off in tests that run the tool in-process.
    bool catchInterrupts = false;
};

ToolPlatform defaultPlatform(Console &out, Console &err, Sleeper &sleeper);

// The whole program: returns the exit status, 0 or -1 (128 + the signal
// after an update stopped by SIGINT or SIGTERM). `scanner` is the
// process's option scanner (a fresh one per run in tests).
int runCommandLine(int argc, char **argv, OptionScanner &scanner, const ToolPlatform &platform);

}  // namespace vtlflash
