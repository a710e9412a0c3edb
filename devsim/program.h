// What the emulator programs (vtl-devsim, vtl-qemu-device) share around
// their own work: reading the command line, the options both take (--seed,
// --fault), the stop signals, and the run from main with its exit codes and
// messages. Each program keeps its own options, usage text and run.
//
// Thread-safety: the stop flag may be read from any thread; the rest runs on
// the main thread before the program's work starts.
#pragma once

#include <getopt.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_spec.h"

namespace devsim {

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// A bad command line: the program prints the text and its usage, and ends
// with kExitUsage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The options every emulator program takes.
struct CommonOptions {
    std::string linkPath;                 // --link PATH, required
    std::string flashPath;                // --flash FILE, required
    uint64_t seed = 1;                    // --seed N
    std::vector<FaultSpec> faults;        // --fault SPEC, repeatable
    std::vector<std::string> faultTexts;  // the same as written, for the log
};

// getopt_long codes: the common options', then a program's own from
// kFirstOwnOption on.
enum CommonOptionCode {
    kLinkOption = 256,
    kFlashOption,
    kSeedOption,
    kFaultOption,
    kHelpOption,
    kFirstOwnOption,
};

// Walks the command line with getopt_long: the common options go into
// `common`, each of the program's `own` options reaches `takeOwn` with its
// value ("" for a flag). --help prints `usage` and ends the program. A
// malformed value, a missing value, an unknown option, a stray argument or
// a missing --link or --flash throws UsageError.
void readOptions(int argc, char **argv, std::initializer_list<option> own, const char *usage,
                 CommonOptions &common,
                 const std::function<void(int code, const std::string &value)> &takeOwn);

// Set once SIGINT, SIGTERM or SIGHUP arrived (see runProgram).
const std::atomic<bool> &stopRequested();

// Runs a program: standard output line-buffered; `parse` reads the command
// line (a UsageError is printed as "NAME: text" with the usage, exit
// kExitUsage); then the stop signals are caught (SIGPIPE ignored) and `run`
// does the work and gives the exit code (an exception is printed as
// "NAME: text", exit kExitRuntime).
int runProgram(const char *name, const char *usage, const std::function<void()> &parse,
               const std::function<int()> &run);

}  // namespace devsim
