// vtl: the bench's command line for Vantrel devices.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/sleeper.h"
#include "vtl_app.h"
#include "vtl_system.h"

int main(int argc, char **argv) {
    vtlflash::StdioConsole out(stdout);
    vtlflash::StdioConsole err(stderr);
    vtlflash::SteadyTimeSource time;
    vtlflash::SystemSleeper sleeper;
    vtlcli::VtlPlatform platform{out, err, time, sleeper, vtlcli::processEnvironment(), false, {}};
    platform.errIsTerminal = vtlcli::standardErrorIsTerminal();
    platform.columns = vtlcli::standardErrorColumns;
    if (const std::string folder = platform.variable("VTL_DEV_DIR"); !folder.empty())
        platform.deviceFolder = folder;
    // Ctrl-C and SIGTERM stop a command at its next safe point: a link is
    // released, a file closed, never a flash operation cut in its middle.
    vtlflash::InterruptCatcher interrupts;
    platform.interrupt = &vtlflash::InterruptCatcher::caught();
    return vtlcli::runVtl(std::vector<std::string>(argv + 1, argv + argc), platform);
}
