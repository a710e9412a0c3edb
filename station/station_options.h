// The station's command line: options in, a StationConfig out, or a usage
// error that names the option (or the channel file's line) at fault.
//
// Thread-safety: plain functions on their arguments; called once, before
// any thread starts.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"

namespace station {

// A mistake in what the user asked for: the program prints what() and
// exits with status 2, before any unit is touched.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    enum class Action { kRun, kHelp, kVersion };
    Action action = Action::kRun;
    StationConfig config;
};

// Reads the options (argv[0] is the program) and, with --channels, the
// channel file; checks what can be checked without the image or a device.
// Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string> &args);

// The short usage text printed by --help and after a usage error.
const char *usageText();

// Numbers as the options take them: base 0 (0x.., 0.., decimal), the whole
// text, within [low, high]. Throws UsageError naming `what`.
uint64_t parseNumber(const std::string &text, const std::string &what, uint64_t low, uint64_t high);

// Checks the channels against each other (names and ports unique) and
// fills names from ports. Throws UsageError.
void checkChannels(std::vector<ChannelConfig> &channels, const std::string &source);

}  // namespace station
