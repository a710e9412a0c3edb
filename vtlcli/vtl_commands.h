// vtl's commands. Each takes the run's context, sorts out its own words,
// does its work and returns the exit status (0, or 1 for a check that said
// no); every failure is a VtlError thrown with its status.
//
// Thread-safety: a command runs on the main thread; the port search runs
// probes on threads of its own that end before it returns.
#pragma once

#include <string>

#include "device/handle_owners.h"
#include "engine/update_plan.h"
#include "vtl_device.h"
#include "vtl_options.h"
#include "vtl_output.h"
#include "vtl_platform.h"
#include "vtl_progress.h"

namespace vtlcli {

struct CommandContext {
    const VtlOptions &options;
    const VtlPlatform &platform;
    VtlOutput &output;

    // The command's device: the port resolved and the link made.
    DeviceSession connect() const;
    // A progress line on standard error (shown on a terminal only, never
    // with --quiet).
    bool progressShown() const { return platform.errIsTerminal && !output.quiet(); }
};

// What the library's parser tells of an image file. A file that cannot be
// read or parsed throws a VtlError with status 2.
struct ImageFacts {
    uint64_t fileLength = 0;
    vtlflash::ParserInstance parser;  // open: the section records belong to it
    vtlflash::ParserAnswers answers;
};
ImageFacts readImageFacts(const std::string &path);

int runPorts(CommandContext &ctx);
int runInfo(CommandContext &ctx);
int runList(CommandContext &ctx);
int runWrite(CommandContext &ctx);
int runRead(CommandContext &ctx);
int runVerify(CommandContext &ctx);
int runErase(CommandContext &ctx);
int runEraseAll(CommandContext &ctx);
int runReset(CommandContext &ctx);
int runFlash(CommandContext &ctx);    // vtl_flash_command.cpp
int runMonitor(CommandContext &ctx);  // vtl_monitor.cpp

}  // namespace vtlcli
