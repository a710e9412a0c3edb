// vtl: the bench's command line for Vantrel devices.
#include <atomic>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/sleeper.h"
#include "vtl_app.h"
#include "vtl_terminal.h"

extern char **environ;

int main(int argc, char **argv) {
    vtlflash::StdioConsole out(stdout);
    vtlflash::StdioConsole err(stderr);
    vtlflash::SteadyTimeSource time;
    vtlflash::SystemSleeper sleeper;
    vtlcli::VtlPlatform platform{out, err, time, sleeper, {}, false, {}};
    for (char **variable = environ; variable && *variable; ++variable) {
        const std::string text = *variable;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            platform.environment.push_back({text.substr(0, equals), text.substr(equals + 1)});
    }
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
