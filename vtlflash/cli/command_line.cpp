#include "cli/command_line.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "cli/option_scanner.h"
#include "cli/warnings.h"
#include "device/device_library.h"
#include "direct/direct_commands.h"
#include "file_digest.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "record_file.h"
#include "report/tool_worker.h"

namespace vtlflash {

ToolPlatform defaultPlatform(Console &out, Console &err, Sleeper &sleeper) {
    return ToolPlatform{out, err, sleeper,
                        [](std::function<void()> body) { return std::thread(std::move(body)); }};
}

namespace {

// The erase size whose name equals `name` exactly, or nothing.
std::optional<EraseSize> eraseSizeByName(const char *name) {
    for (int i = 0; i < 3; ++i) {
        if (strcmp(name, kEraseSizeNames[i]) == 0) return static_cast<EraseSize>(i);
    }
    return std::nullopt;
}

void printInvalidEraseSize(Console &out, const char *name) {
    std::string text = formatText("Invalid erase size: %s Should be:\n", name);
    for (int i = 1; i < 3; ++i) text += formatText("%s ", kEraseSizeNames[i]);
    text += "\n";
    out.write(text);
}

int32_t toInt32(long value) {
    return static_cast<int32_t>(value);
}

// strtol with base 0, clamped to the signed 32-bit range as the tool's
// numbers are 32-bit.
int32_t parseNumber(const char *text) {
    long value = strtol(text, nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return toInt32(value);
}

PortJob makeJob(const RunSettings &settings, int32_t port) {
    PortJob job;
    job.imagePath = settings.imagePath;
    job.port = port;
    job.baudRate = settings.baudRate;
    job.updateFlag = settings.imageAction == kImageUpdate ? 1 : 0;
    job.bootImageIndex = settings.bootImageIndex;
    setChecks(job, settings.verifyFlags);
    return job;
}

TimeSource &timeOf(const ToolPlatform &platform) {
    static SteadyTimeSource steady;
    return platform.time ? *platform.time : steady;
}

// VTLFLASH_RECORD=FILE.jsonl: a record per device in `target`. Anything
// that goes wrong is said on the error console only; the update runs as
// without the variable.
bool openRecords(const RunSettings &settings, const ToolPlatform &platform,
                 vtlrecord::RecordWriter &writer, RecordTarget &target) {
    const char *path = std::getenv("VTLFLASH_RECORD");
    if (!path || !*path || settings.imageAction != kImageUpdate) return false;
    if (!writer.open(path)) {
        platform.err.write("vtlflash: VTLFLASH_RECORD: " + writer.error() + "\n");
        return false;
    }
    std::string error;
    target.imageSha256 = vtlrecord::fileSha256(settings.imagePath, error).value_or("");
    target.host = vtlrecord::hostName();
    target.writer = &writer;
    target.err = &platform.err;
    return true;
}

// Starts one worker per port and waits for them in order. A worker that
// cannot be started is reported on the error console; the other is still
// waited for, and the run then ends with -1. With strict exit, so does a
// run in which a device did not reach its goal.
int launchUpdate(const RunSettings &settings, const ToolPlatform &platform) {
    ProgressReporter reporter(platform.err, timeOf(platform), platform.progress, platform.columns);
    Console &out = reporter.standardOutput(platform.out);
    PortJob jobs[2];
    std::thread threads[2];
    int devices[2] = {-1, -1};
    int jobCount = settings.secondPort != 0 ? 2 : 1;
    int status = 0;
    vtlrecord::RecordWriter recordWriter;
    RecordTarget recordTarget;
    const bool recording = openRecords(settings, platform, recordWriter, recordTarget);
    std::optional<InterruptCatcher> catcher;
    if (platform.catchInterrupts) catcher.emplace();
    const std::atomic<int> *interrupt = catcher ? &InterruptCatcher::caught() : nullptr;
    for (int i = 0; i < jobCount; ++i) {
        jobs[i] = makeJob(settings, i == 0 ? settings.port : settings.secondPort);
        devices[i] = reporter.addDevice(jobs[i].port);
    }
    for (int i = 0; i < jobCount; ++i) {
        const PortJob *job = &jobs[i];
        WorkerPlatform workerPlatform{out, platform.sleeper, DeviceProgress{&reporter, devices[i]},
                                      recording ? &recordTarget : nullptr, interrupt};
        // The workers are started with the signals blocked, so that the
        // handler runs on this thread, which only waits for them.
        std::optional<InterruptCatcher::BlockHere> blocked;
        if (catcher) blocked.emplace();
        try {
            threads[i] =
                platform.startThread([job, workerPlatform] { runToolWorker(job, workerPlatform); });
        } catch (const std::system_error &error) {
            platform.err.write(
                formatText("vtlflash: cannot start the update worker for port %d: %s\n", job->port,
                           error.what()));
            status = -1;
        }
    }
    bool allReached = true;
    for (int i = 0; i < jobCount; ++i) {
        if (threads[i].joinable()) threads[i].join();
        allReached = allReached && reporter.succeededOn(devices[i]);
    }
    reporter.printSummaries();
    if (platform.strictExit && !allReached) status = -1;
    if (interrupt && interrupt->load() != 0) status = 128 + interrupt->load();
    return status;
}

// True when the run needs a device and names none; says which option is missing.
bool missingPort(const RunSettings &settings, const ToolPlatform &platform) {
    bool needsDevice = settings.imageAction == kImageUpdate ||
                       (settings.imageAction == kImageNone && settings.runMode != kRunNone);
    if (!needsDevice || settings.portGiven) return false;
    platform.err.write("vtlflash: no serial port given: use -c PORT\n");
    return true;
}

// What scanning one option means for the run.
enum class OptionOutcome { Continue, EndOk, EndFailed };

// Acts on one option at once: stores its value, or ends the run (-v, help,
// an illegal option or erase size).
OptionOutcome applyOption(RunSettings &settings, int option, const char *argument,
                          const ToolPlatform &platform);

// Warns when the argument of a numeric option is not a number; the value
// taken from it stays what it always was.
void checkNumber(int option, const char *argument, long long used, const ToolPlatform &platform) {
    const std::string warning = numberWarning(char(option), argument, used);
    if (!warning.empty()) platform.err.write(warning + "\n");
}

// The size of the data file of -w, when it can be taken.
std::optional<uint64_t> writeFileSize(const RunSettings &settings) {
    if (settings.runMode != kRunWrite) return std::nullopt;
    File file = File::openForReading(settings.filePath);
    if (!file.isOpen()) return std::nullopt;
    return file.length();
}

OptionOutcome applyOption(RunSettings &settings, int option, const char *argument,
                          const ToolPlatform &platform) {
    switch (option) {
        case 'a':
            settings.address = parseNumber(argument);
            checkNumber('a', argument, settings.address, platform);
            break;
        case 'b':
            settings.baudRate = atoi(argument);
            checkNumber('b', argument, settings.baudRate, platform);
            break;
        case 'c':
            settings.port = atoi(argument);
            checkNumber('c', argument, settings.port, platform);
            settings.portGiven = true;
            break;
        case 'C':
            settings.secondPort = atoi(argument);
            checkNumber('C', argument, settings.secondPort, platform);
            break;
        case 'd':
            settings.debugLevel = atoi(argument);
            checkNumber('d', argument, settings.debugLevel, platform);
            break;
        case 'e':
        case 'w': {
            auto size = eraseSizeByName(argument);
            if (!size) {
                printInvalidEraseSize(platform.out, argument);
                return OptionOutcome::EndFailed;
            }
            settings.eraseSize = *size;
            settings.runMode = option == 'e' ? kRunErase : kRunWrite;
            break;
        }
        case 'f':
            settings.filePath = argument;
            break;
        case 'i':
            settings.imagePath = argument;
            break;
        case 'k':
            settings.verifyFlags = parseNumber(argument);
            checkNumber('k', argument, settings.verifyFlags, platform);
            break;
        case 'l':
            settings.length = static_cast<uint32_t>(parseNumber(argument));
            checkNumber('l', argument, static_cast<int32_t>(settings.length), platform);
            break;
        case 'p':
            settings.imageAction = kImageListOnly;
            break;
        case 'r':
            settings.runMode = kRunRead;
            break;
        case 's':
            settings.bootImageIndex = atoi(argument);
            checkNumber('s', argument, settings.bootImageIndex, platform);
            break;
        case 'u':
            settings.imageAction = kImageUpdate;
            break;
        case 'v':
            platform.out.write(formatText("Vantrel demo version: %s\nVantrel lib version: %s\n",
                                          kToolVersion, VTL_GetVersion()));
            return OptionOutcome::EndOk;
        default:  // 0 (the scanner has reported it), 'h' and '?'
            return OptionOutcome::EndFailed;
    }
    return OptionOutcome::Continue;
}

}  // namespace

int runCommandLine(int argc, char **argv, OptionScanner &scanner, const ToolPlatform &platform) {
    RunSettings settings;
    if (argc < 2) return -1;

    for (;;) {
        int option = scanner.nextOption(argc, argv, kOptionString, platform.err);
        if (option == -1) break;
        switch (applyOption(settings, option, scanner.optionArgument, platform)) {
            case OptionOutcome::Continue:
                break;
            case OptionOutcome::EndOk:
                return 0;
            case OptionOutcome::EndFailed:
                return -1;
        }
    }

    if (missingPort(settings, platform)) return -1;
    for (const std::string &warning : runWarnings(settings, writeFileSize(settings)))
        platform.err.write(warning + "\n");

    VTL_SetDebugLevel(settings.debugLevel);

    if (settings.imageAction != kImageNone) return launchUpdate(settings, platform);
    if (settings.runMode == kRunNone) return runDirectCommand(settings, platform.out);
    ProgressReporter reporter(platform.err, timeOf(platform), platform.progress, platform.columns);
    const int status =
        runDirectCommand(settings, reporter.standardOutput(platform.out),
                         DeviceProgress{&reporter, reporter.addDevice(settings.port)});
    reporter.printSummaries();
    return status;
}

}  // namespace vtlflash
