// vtlflash: programs the flash of Vantrel devices over serial ports.
#include <sys/stat.h>
#include <unistd.h>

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
    struct stat outStat {};
    const bool stdoutIsPipe = fstat(STDOUT_FILENO, &outStat) == 0 && S_ISFIFO(outStat.st_mode);
    platform.progress = vtlflash::progressDisplayFor(std::getenv("VTLFLASH_PROGRESS"),
                                                     isatty(STDERR_FILENO) == 1, stdoutIsPipe);
    platform.columns = [] { return vtlflash::terminalColumns(STDERR_FILENO); };
    platform.strictExit = vtlflash::strictExitFor(std::getenv("VTLFLASH_STRICT_EXIT"));
    platform.catchInterrupts = true;
    return vtlflash::runCommandLine(argc, argv, vtlflash::processOptionScanner(), platform);
}
