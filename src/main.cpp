// vtlflash: programs the flash of Vantrel devices over serial ports.
#include "cli/command_line.h"
#include "cli/option_scanner.h"

int main(int argc, char **argv) {
    vtlflash::StdioConsole out(stdout);
    vtlflash::StdioConsole err(stderr);
    vtlflash::SystemClock clock;
    return vtlflash::runCommandLine(argc, argv, vtlflash::processOptionScanner(),
                                    vtlflash::defaultPlatform(out, err, clock));
}
