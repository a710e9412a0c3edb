// Line speed of a terminal descriptor, any rate the driver supports: the
// standard Bxxx codes where one exists, otherwise an arbitrary rate through
// the termios2 interface (BOTHER). Kept apart because <asm/termbits.h> and
// <termios.h> cannot share a translation unit.
//
// On the master side of a pseudo-terminal, lineSpeed() reports the speed its
// slave side was set to; the emulator uses that to notice a host that talks
// at another speed than the device. Thread-safety: plain system calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vtl::link {

// Sets input and output speed; returns 0 or an errno value (EINVAL when the
// driver refuses the rate, or takes it more than 2 % off).
int setLineSpeed(int fd, uint32_t baud);
// What went wrong setting `baud` on `path`, for messages: "cannot set
// 12000000 baud on /dev/ttyUSB0: the port's driver does not take this rate".
std::string lineSpeedFailure(const std::string &path, uint32_t baud, int error);
// The output speed in bits per second, or nothing when it cannot be read.
std::optional<uint32_t> lineSpeed(int fd);

}  // namespace vtl::link
