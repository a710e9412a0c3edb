// vtl-mkimage: builds firmware image files, combines two of them, and checks
// one as the flashing tool and the device would use it. Everything but
// main(), so the tests run it in-process.
//
// Thread-safety: none needed; one call runs one command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace mkimage {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 1;  // bad image, unreadable file, refused layout
inline constexpr int kExitUsage = 2;     // bad command line

// `args` without the program name. Results go to `out`, diagnostics
// ("vtl-mkimage: ...", "warning: ...") to `err`.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace mkimage
