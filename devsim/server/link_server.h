// The emulator's link server: serves the device over the master side of a
// pseudo-terminal, one host connection after another, until told to stop.
//
// The line between host and device is emulated here: each byte either way
// may be corrupted or lost (the line fault plan's noise and drop rates, the
// plan's muted syncs go unanswered); a host whose
// terminal speed differs from the device's UART speed gets garbage and sends
// garbage; with line timing, bytes cross no faster than the current speed
// allows (10 bits a byte, both directions).
//
// Connections: a pty master cannot tell a client closing the slave side from
// one that is merely quiet. The terminal's own slave descriptor stays open
// for the whole run (the master then never sees a hang-up, whether a client
// is attached or not), and a connection is what the protocol says it is: a
// SYNC with a new session number starts one, BYE or two seconds of silence
// end it. Between sessions the device takes the speed of whatever host talks
// next (autobaud), read from the slave side's terminal settings. When a
// session ends the server also lifts a client's exclusive mode (TIOCEXCL),
// which would otherwise outlive the client because the terminal's own slave
// descriptor stays open.
//
// Logged through `log`, one line each, without a prefix: every connection,
// speed change (and fall-back), reboot (with the boot check verdict) and the
// end of a session.
//
// Thread-safety: runs on the calling thread; `stop` may be set from any
// thread or a signal handler and is noticed within about 50 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "devcore/device_protocol.h"
#include "device_model.h"
#include "line_faults.h"
#include "terminal.h"

namespace devsim {

struct ServerOptions {
    bool lineTiming = false;        // bytes cross no faster than the line's speed
    uint32_t initialBaud = 115200;  // the device's speed before any host is heard
    // Non-zero: the device's UART moves at most this many bytes a second
    // each way, whatever the line's speed (a microcontroller slower than its
    // baud rate). Applies with or without line timing.
    uint32_t uartBytesPerSecond = 0;
    // 2: a device that reports no ids; 1: one without the version 2
    // commands either.
    uint16_t protocolVersion = devcore::kProtocolVersion;
    // Requests in flight the device announces it takes (1..kMaxWindow).
    uint8_t window = devcore::kMaxWindow;
    LineFaultPlan lineFaults;  // what goes wrong on the line
    uint64_t seed = 1;         // of the line faults' generator
};

// Serves until `stop` is set. Returns 0 then, or 1 after an error the
// server cannot go on from (it is logged first). The terminal stays the
// caller's and must outlive the call; the server makes its master
// non-blocking and its slave side raw.
int runLinkServer(const PseudoTerminal &terminal, DeviceModel &model, const ServerOptions &options,
                  const std::atomic<bool> &stop,
                  const std::function<void(const std::string &)> &log);

}  // namespace devsim
