// An emulated device served by a program, for tests and benchmarks that run
// the built programs as a user would.
//
// Emulator starts vtl-devsim, or another device server with the same options
// and ready line (vtl-qemu-device), with --link LINK --flash FLASH, and waits
// until the link exists and the server has said it is listening. The object
// owns the server process: stop() or the destructor ends it (SIGTERM, then
// SIGKILL after a grace period); its log stays readable until the object
// goes. The link and flash file belong to the caller's folder. Not
// thread-safe; one thread uses each object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

class Emulator {
  public:
    // Starts `program` (from the build's bin folder) with --link linkPath
    // --flash flashPath plus `extra`, through the command `prefix` when one
    // is given (say, one that runs it as another user).
    Emulator(std::string linkPath, std::string flashPath, std::vector<std::string> extra = {},
             const std::string &program = "vtl-devsim", std::vector<std::string> prefix = {});
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Whether it came up (link made, ready line written) in time.
    bool ready() const { return ready_; }
    const std::string &link() const { return link_; }
    // Stops the server and waits for it; its exit status, -1 after a signal.
    int stop();
    // Freezes the server (SIGSTOP) or lets it go on (SIGCONT): a device that
    // stalls.
    void freeze(bool frozen);
    // Everything it wrote so far, standard output and error together.
    std::string log() const { return process_.standardOutput(); }
    // The flash file's bytes [address, address + length), fewer at its end.
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;

  private:
    static std::vector<std::string> commandLine(const std::string &link, const std::string &flash,
                                                const std::vector<std::string> &extra,
                                                const std::string &program,
                                                std::vector<std::string> prefix);

    std::string link_;
    std::string flash_;
    ChildProcess process_;
    bool ready_ = false;
};

}  // namespace testsupport
