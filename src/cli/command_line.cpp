/*
 * Supplies the console, clock and thread starter that the tool runs on; a command line without
 * arguments returns -1, any other 0.
 */
#include "cli/command_line.h"

#include "cli/option_scanner.h"

namespace vtlflash {

const char *const kEraseSizeNames[3] = {"", "64kb", "4kb"};

ToolPlatform defaultPlatform(Console &out, Console &err, Clock &clock) {
    return ToolPlatform{out, err, clock, [](std::function<void()> body) { return std::thread(std::move(body)); }};
}

int runCommandLine(int argc, char **, OptionScanner &, const ToolPlatform &) { return argc < 2 ? -1 : 0; }

}  // namespace vtlflash
