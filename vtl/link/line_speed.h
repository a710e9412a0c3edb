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

namespace vtl::link {

// Sets input and output speed; returns 0 or an errno value.
int setLineSpeed(int fd, uint32_t baud);
// The output speed in bits per second, or nothing when it cannot be read.
std::optional<uint32_t> lineSpeed(int fd);

}  // namespace vtl::link
