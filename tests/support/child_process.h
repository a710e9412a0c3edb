// Programs run as child processes by tests and benchmarks.
//
// A ChildProcess starts a program with fork and exec. Its standard output and
// standard error go to files in a folder of its own (or both to one file), so
// a child that writes much never blocks on a full pipe, nobody has to drain
// it, and what it wrote stays readable after it ended. The object owns the
// child: when the object goes, a child still running is woken (SIGCONT), asked
// to stop (SIGTERM), killed (SIGKILL) if it has not ended after a grace
// period, and reaped; then its output folder is removed. Not thread-safe; one
// thread uses each object.
//
// run() runs a program to its end, with a limit after which it is killed, and
// hands back its exit status and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace testsupport {

// Variables set (or replaced) in the child's environment only.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The path of a built program: <build>/bin/<program>.
std::string binPath(const std::string &program);

// The exit status (0..255) in a wait status, or -1 when the process did not
// exit normally (a signal ended it).
int exitCode(int waitStatus);

class ChildProcess {
  public:
    enum class Output {
        kSeparate,  // standard output and standard error in two files
        kMerged,    // both in one file, in the order written (a log)
    };

    // Starts argv[0] (a path) with the arguments argv[1..]. A program that
    // cannot be executed ends at once with exit status 127.
    explicit ChildProcess(const std::vector<std::string> &argv, const Environment &env = {},
                          Output output = Output::kSeparate);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Whether the child has not ended yet (reaps it when it has).
    bool running();
    // Sends `number` to a child that has not been reaped yet.
    void signal(int number);
    // Waits for the child to end: its wait status, or nothing after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Wakes the child, sends SIGTERM, waits for it (SIGKILL after the grace
    // period); its wait status. On a child that has ended already, the status
    // it ended with.
    int stop();

    // What the child wrote so far: standard output (with kMerged, both), and
    // standard error (empty with kMerged).
    std::string standardOutput() const;
    std::string standardError() const;
    // Waits until the standard output holds a whole line that contains
    // `text`: that line, or nothing when the child ended without writing it
    // or `limit` passed.
    std::optional<std::string> waitForLine(
        const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    TempDir folder_{"vtl-child"};
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;  // set once the child is reaped
};

struct RunResult {
    int status = -1;    // exit status (0..255), or -1 when it did not exit normally
    bool hung = false;  // still running at the limit, so killed
    std::string out;
    std::string err;
};

// Runs argv to its end. A program still running after `limit` is killed, so
// a hang fails the test instead of stalling the suite.
RunResult run(const std::vector<std::string> &argv, const Environment &env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testsupport
