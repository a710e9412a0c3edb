// vtl's command line: the global options (anywhere before "--"), the
// command's name and its own words, and the scan of a command's options.
//
//   vtl [--port PORT] [--baud N] [--json] [--quiet] COMMAND [ARGS]
//
// Pure functions over the words and the environment; safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vtl_device.h"
#include "vtl_platform.h"

namespace vtlcli {

struct VtlOptions {
    PortChoice portChoice;  // --port (else VTL_PORT), --baud
    bool json = false;
    bool quiet = false;
    bool help = false;     // --help before any command, or no command at all
    bool version = false;  // --version
    std::string command;
    std::vector<std::string> words;  // the command's own words, its options too
};

// Throws a VtlError (status 2) for an unknown global option, a missing
// option value or a bad --baud.
VtlOptions parseOptions(const std::vector<std::string> &args, const VtlPlatform &platform);

// A command's words sorted out: its positional arguments, the values of
// the options that take one (the last given wins) and the flags given.
struct CommandArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;  // --help or -h

    bool has(const std::string &option) const {
        return values.count(option) != 0 || flags.count(option) != 0;
    }
};

// `valueOptions` take a value ("-s 1", "--timeout=5"), `flagOptions` none.
// An unknown option throws a VtlError (status 2) naming it and the command.
CommandArgs scanCommand(const std::string &command, const std::vector<std::string> &words,
                        const std::set<std::string> &valueOptions,
                        const std::set<std::string> &flagOptions = {});

// Throws the status 2 error of a command given `count` positional words
// where it takes between `least` and `most` (the usage line says which).
void requireWords(const std::string &command, const CommandArgs &args, size_t least, size_t most);

}  // namespace vtlcli
