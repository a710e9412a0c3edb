/*
 * Turns a command line into one command call and an exit status. Options are parsed first, then
 * version, overview help, an unknown command and a command's own help are settled in that order,
 * so none of these reaches a command function. Errors thrown by parsing or by the command are
 * caught here, printed in the chosen format and turned into the returned status.
 */
#include "vtl_app.h"

#include "vtl/vtl.h"
#include "vtl_commands.h"
#include "vtl_error.h"
#include "vtl_help.h"
#include "vtl_options.h"

#ifndef VTL_TOOLS_VERSION
#define VTL_TOOLS_VERSION "unknown"
#endif

namespace vtlcli {

namespace {

using Runner = int (*)(CommandContext &);

Runner runnerOf(const std::string &command) {
    static const std::pair<const char *, Runner> kRunners[] = {
        {"ports", runPorts},     {"info", runInfo},   {"flash", runFlash},
        {"list", runList},       {"write", runWrite}, {"read", runRead},
        {"verify", runVerify},   {"erase", runErase}, {"erase-all", runEraseAll},
        {"monitor", runMonitor}, {"reset", runReset},
    };
    for (const auto &[name, runner] : kRunners)
        if (command == name) return runner;
    // No match, the empty name included, gives null, and runVtl reports an unknown command.
    return nullptr;
}

// A plain scan that needs no successful parse, for use when parseOptions throws. It stops at --,
// as a --json after that is the command's own word.
bool wantsJson(const std::vector<std::string> &args) {
    for (const std::string &a : args) {
        if (a == "--") break;
        if (a == "--json") return true;
    }
    return false;
}

}  // namespace

int runVtl(const std::vector<std::string> &args, const VtlPlatform &platform) {
    // Until the options are read, an error is said as --json asks, if it
    // is anywhere on the line.
    VtlOutput early(platform.out, platform.err, wantsJson(args), false);
    VtlOptions options;
    try {
        options = parseOptions(args, platform);
    } catch (const VtlError &e) {
        early.error(e.what(), e.status());
        return e.status();
    }
    VtlOutput output(platform.out, platform.err, options.json, options.quiet);
    if (options.version) {
        const std::string version = VTL_TOOLS_VERSION;
        output.result("vtl " + version + "\nlibrary: " + VTL_GetVersion() + "\n",
                      JsonObject().add("vtl", version).add("library", VTL_GetVersion()));
        return kExitDone;
    }
    if (options.help) {
        platform.out.write(overviewHelp());
        return kExitDone;
    }
    const Runner runner = runnerOf(options.command);
    if (!runner) {
        output.error("unknown command '" + options.command + "' (vtl --help lists them)",
                     kExitWrong);
        return kExitWrong;
    }
    // Help is looked for before the command runs, so write --help opens no file and no port.
    for (const std::string &word : options.words) {
        if (word == "--") break;
        if (word == "--help" || word == "-h") {
            platform.out.write(commandHelp(options.command));
            return kExitDone;
        }
    }
    CommandContext ctx{options, platform, output};
    try {
        return runner(ctx);
    } catch (const VtlError &e) {
        output.error(e.what(), e.status());
        return e.status();
    } catch (const std::exception &e) {
        // An exception of another standard type still ends as an exit status rather than leaving
        // runVtl.
        output.error(std::string("internal error: ") + e.what(), kExitRefused);
        return kExitRefused;
    }
}

}  // namespace vtlcli
