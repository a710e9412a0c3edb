// The channel file (--channels FILE.toml): one [[channel]] table per
// channel, with its port, an optional name and optional update options that
// replace the command line's for that channel:
//
//   [[channel]]
//   name = "bay1"                                   # defaults to the port
//   port = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
//   image = "special.vimg"   # relative to the file's folder
//   verify = 3               # -k
//   boot = 1                 # -s
//   baud = 921600            # -b
//   skip_unchanged = true    # --skip-unchanged
//
// Thread-safety: a plain function; called once before any thread starts.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace station {

// Reads the file; every channel starts from `defaults`. Throws UsageError
// naming the file, line and column of a syntax error, an unknown key, a
// value of the wrong type or range, or a channel without a port.
std::vector<ChannelConfig> readChannelFile(const std::string &path, const UnitOptions &defaults);

// The same for the file's text (`path` names it in messages and anchors
// relative image paths).
std::vector<ChannelConfig> parseChannelText(const std::string &text, const std::string &path,
                                            const UnitOptions &defaults);

}  // namespace station
