// QEMU running the device firmware on the sifive_u board, started paused:
// the launcher connects to the board's serial line first (nothing the
// firmware sends is lost), then lets it run.
//
//   UART0  the link: a Unix socket the launcher relays to its pty
//   UART1  the firmware's log: QEMU's standard output, read line by line
//   QMP    a Unix socket: "cont" to start, "quit" to stop
//
// Ownership: owns the child process, its pipes and sockets, and a private
// temporary folder for the sockets; the destructor stops QEMU (quit, then
// SIGKILL after a grace period) and removes the folder. Thread-safety: none;
// one thread uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace qemudev {

struct QemuOptions {
    std::string qemu = "qemu-system-riscv64";
    std::string firmware;  // the ELF
    std::string flash;     // the SPI NOR's contents, exactly 32 MiB
    uint32_t serial = 1;   // the board's serial number in its OTP fuses (QEMU's default)
};

class QemuProcess {
  public:
    // Starts QEMU paused and connects to its serial line and monitor.
    // Throws std::runtime_error (with QEMU's own message when it said one).
    explicit QemuProcess(const QemuOptions &options);
    ~QemuProcess();
    QemuProcess(const QemuProcess &) = delete;
    QemuProcess &operator=(const QemuProcess &) = delete;

    void resume();
    // Asks QEMU to quit and waits for it (at most about 2 s, then kills it).
    void stop();
    // True once QEMU has ended by itself; `status` tells how.
    bool exited(std::string &status);

    int link() const { return serial_.get(); }      // bytes to and from UART0
    int log() const { return output_.get(); }       // UART1 and QEMU's messages
    int monitor() const { return monitor_.get(); }  // QMP events to drain

  private:
    std::string command(const std::string &json);

    std::string folder_;
    pid_t pid_ = -1;
    devsim::UniqueFd output_;
    devsim::UniqueFd serial_;
    devsim::UniqueFd monitor_;
};

}  // namespace qemudev
