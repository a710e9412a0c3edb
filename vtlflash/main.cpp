// vtlflash: programs the flash of Vantrel devices over serial ports.
#include <cstdlib>

#include "cli/command_line.h"
#include "cli/option_scanner.h"

int main(int argc, char **argv) {
    vtlflash::StdioConsole out(stdout);
    vtlflash::StdioConsole err(stderr);
    vtlflash::SystemSleeper sleeper;
    vtlflash::SteadyTimeSource time;
    vtlflash::ToolPlatform platform = vtlflash::defaultPlatform(out, err, sleeper);
    platform.time = &time;
    const vtlflash::StandardStreams streams = vtlflash::prepareStandardStreams();
    platform.progress = vtlflash::progressDisplayFor(
        std::getenv("VTLFLASH_PROGRESS"), streams.stderrIsTerminal, streams.stdoutIsPipe);
    platform.columns = [] { return vtlflash::stderrColumns(); };
    platform.strictExit = vtlflash::strictExitFor(std::getenv("VTLFLASH_STRICT_EXIT"));
    platform.catchInterrupts = true;
    return vtlflash::runCommandLine(argc, argv, vtlflash::processOptionScanner(), platform);
}
