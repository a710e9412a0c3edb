// Support for end-to-end tests: runs the built programs as a user would.
//
// Emulator starts vtl-devsim (or vtl-qemu-device) on a symlink in a scratch folder, waits for its
// ready line and stops it (SIGTERM) when it goes; its log stays readable.
// run() runs a program with arguments and extra environment and returns its
// exit status and standard output; a run still going after 30 s is killed. Scratch is a temporary
// folder removed at the end. Not thread-safe; one test at a time uses its objects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

std::string binPath(const std::string &program);  // build/bin/<program>

struct RunResult {
    int status = -1;    // exit status (0..255), or -1 when it did not exit normally
    bool hung = false;  // still running after 30 s, so killed
    std::string out;
    std::string err;
};

RunResult run(const std::vector<std::string> &argv,
              const std::vector<std::pair<std::string, std::string>> &env = {});

class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::string writeFile(const std::string &name, const std::vector<uint8_t> &bytes) const;
    static std::vector<uint8_t> readFile(const std::string &file);

  private:
    std::filesystem::path dir_;
};

class Emulator {
  public:
    // Starts `program` (vtl-devsim, or another device server with the same
    // options and ready line, such as vtl-qemu-device) with --link linkPath
    // --flash flashPath plus `extra`, through the command `prefix` when one
    // is given (say, one that runs it as another user).
    Emulator(std::string linkPath, std::string flashPath, std::vector<std::string> extra = {},
             const std::string &program = "vtl-devsim", std::vector<std::string> prefix = {});
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    bool ready() const { return ready_; }
    const std::string &link() const { return link_; }
    // Stops the emulator (SIGTERM) and waits for it; returns its exit status.
    int stop();
    // Freezes the emulator (SIGSTOP) or lets it go on (SIGCONT): a device
    // that stalls.
    void freeze(bool frozen);
    // Everything it logged so far.
    std::string log() const;
    // The flash file's bytes [address, address+length).
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;

  private:
    std::string link_;
    std::string flash_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Bytes that look like firmware: code-like words, then 0xFF padding.
std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed);

}  // namespace e2e
