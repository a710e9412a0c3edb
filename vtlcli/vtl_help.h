// vtl's help texts: the overview (vtl --help) and each command's page
// (vtl COMMAND --help) with its usage line and examples. Static text; safe
// from any thread.
#pragma once

#include <string>
#include <vector>

namespace vtlcli {

// The commands, in the order the overview lists them.
const std::vector<std::string> &commandNames();
bool isCommand(const std::string &name);

std::string overviewHelp();
// The command's page; empty for an unknown command.
std::string commandHelp(const std::string &command);
// "vtl write ADDR FILE [ADDR FILE]..."
std::string usageLine(const std::string &command);

}  // namespace vtlcli
