// vtl-station: flashes many units at once (see vtl-station(1)).
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        const station::CommandLine cl = station::parseCommandLine(args);
        if (cl.action == station::CommandLine::Action::kHelp) {
            std::fputs(station::usageText(), stdout);
            return 0;
        }
    } catch (const station::UsageError &error) {
        std::fprintf(stderr, "vtl-station: %s\n", error.what());
        return 2;
    }
    return 0;
}
