/*
 * Starts a program with its output going to files in a temporary folder, and lets a test signal
 * it, wait for it and read what it wrote. The raw wait status is kept once the child is reaped;
 * from then on no call waits for or signals that process number, which the system may have given
 * to another process. Waits with a limit poll, and the destructor stops a child still running.
 * Output read before the child has ended may be incomplete.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testsupport {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// How often a wait looks again, and how long a child asked to stop gets
// before it is killed.
constexpr auto kPoll = 5ms;
constexpr auto kStopGrace = 10s;

// The parent's environment with `env` set on top, built before the fork: a
// child of a threaded process may call only async-signal-safe functions.
std::vector<std::string> childEnvironment(const Environment &env) {
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An entry named in `env` is dropped here and added below, so the parent's value does not
        // stay beside the new one.
        for (const auto &[n, v] : env) replaced = replaced || n == name;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto &[name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers borrow from `words`, which must stay alive and unchanged until execve(); the null
// ends the list as execve() requires.
std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> p;
    for (auto &w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// A descriptor closed when it goes; -1 holds none.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

int openLog(const std::string &path) {
    // Close-on-exec applies to this descriptor alone: the copies that dup2() makes in the child do
    // not inherit it and stay open in the program.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

std::string binPath(const std::string &program) {
    return std::string(VTL_BIN_DIR) + "/" + program;
}

// Death by a signal gives -1, which no exit code can be. 127 is also what the child returns when
// execve() fails.
int exitCode(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Environment &env,
                           Output output)
    : outPath_(folder_.path("out")), errPath_(folder_.path("err")) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
    if (output == Output::kMerged) errPath_ = outPath_;
    std::vector<std::string> words = argv;
    std::vector<std::string> environment = childEnvironment(env);
    auto argp = pointers(words);
    auto envp = pointers(environment);
    const Descriptor out(openLog(outPath_));
    // Merged output uses one open file for both streams, so they share a write position and do not
    // overwrite each other; -1 opens nothing.
    const Descriptor err(output == Output::kMerged ? -1 : openLog(errPath_));
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out.fd, STDOUT_FILENO);
        ::dup2(err.fd >= 0 ? err.fd : out.fd, STDERR_FILENO);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::running() {
    if (status_) return false;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
    status_ = wstatus;
    return false;
}

void ChildProcess::signal(int number) {
    if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitForExit(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (running()) {
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
    return status_;
}

int ChildProcess::stop() {
    if (!running()) return *status_;
    // A stopped child would not act on SIGTERM until continued, and would sit out the whole grace
    // period.
    signal(SIGCONT);
    signal(SIGTERM);
    if (const auto status = waitForExit(kStopGrace)) return *status;
    // SIGKILL cannot be caught or ignored, so the wait below needs no limit.
    signal(SIGKILL);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    status_ = wstatus;
    return wstatus;
}

std::string ChildProcess::standardOutput() const {
    return readText(outPath_);
}

std::string ChildProcess::standardError() const {
    // With merged output nothing is kept apart: the error text is in standardOutput().
    return errPath_ == outPath_ ? std::string() : readText(errPath_);
}

std::optional<std::string> ChildProcess::waitForLine(const std::string &text, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        // Whether it ended is asked before the output is read, so the last
        // look sees everything the child wrote.
        const bool ended = !running();
        const std::string out = standardOutput();
        size_t start = 0;
        // Only lines with their newline count, so a half-written line is not returned; each round
        // scans the output from its start.
        for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = out.substr(start, end - start);
            if (line.find(text) != std::string::npos) return line;
        }
        if (ended || steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

RunResult run(const std::vector<std::string> &argv, const Environment &env, milliseconds limit) {
    ChildProcess child(argv, env);
    RunResult result;
    auto status = child.waitForExit(limit);
    if (!status) {
        child.signal(SIGKILL);
        // Gives the kill time to take effect, so that the child is reaped before its output is
        // read; its exit code then becomes -1.
        status = child.waitForExit(kStopGrace);
        result.hung = true;
    }
    result.status = status ? exitCode(*status) : -1;
    result.out = child.standardOutput();
    result.err = child.standardError();
    return result;
}

}  // namespace testsupport
