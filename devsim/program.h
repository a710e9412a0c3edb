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
#include <stdexcept>
#include <string>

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

// Walks the command line with getopt_long: each option of `options` reaches
// `take` with its value ("" for a flag); the option whose code is `helpCode`
// prints `usage` and ends the program. A missing value, an unknown option or
// a stray argument throws UsageError.
void readOptions(int argc, char **argv, const option *options, int helpCode, const char *usage,
                 const std::function<void(int code, const std::string &value)> &take);

// The values of --seed and --fault; UsageError when malformed.
uint64_t parseSeedOption(const std::string &value);
FaultSpec parseFaultOption(const std::string &value);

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
