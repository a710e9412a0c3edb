/*
 * Reads the command line and runs a program's work under stop signals, turning failures into
 * messages and exit codes. runProgram calls parse, then installs the handlers, then calls run.
 * readOptions can serve inside parse: it sorts getopt_long codes between the common options and
 * the caller's callback, and throws UsageError, which runProgram catches. The stop signals reach
 * the work through gStop, which stopRequested exposes by reference.
 */
#include "program.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace devsim {
namespace {

// Nothing here sets it back to false, so a stop once requested stays requested.
std::atomic<bool> gStop{false};

extern "C" void onStopSignal(int) {
    gStop.store(true);
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait ends with EINTR
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

namespace {

uint64_t parseSeed(const std::string &value) {
    const auto seed = parseUnsigned(value, std::numeric_limits<uint64_t>::max());
    if (!seed) {
        throw UsageError("bad --seed '" + value +
                         "': expected a 64-bit number, decimal or 0x hexadecimal");
    }
    return *seed;
}

FaultSpec parseFault(const std::string &value) {
    std::string error;
    const auto spec = parseFaultSpec(value, error);
    if (!spec) throw UsageError(error);
    return *spec;
}

// A repeated --link, --flash or --seed keeps the last value, while --fault accumulates. parseFault
// throws before either push, so faults and faultTexts stay in step, index for index.
void takeCommon(CommonOptions &common, int code, const std::string &value) {
    switch (code) {
        case kLinkOption:
            common.linkPath = value;
            break;
        case kFlashOption:
            common.flashPath = value;
            break;
        case kSeedOption:
            common.seed = parseSeed(value);
            break;
        case kFaultOption:
            common.faults.push_back(parseFault(value));
            common.faultTexts.push_back(value);
            break;
    }
}

}  // namespace

void readOptions(int argc, char **argv, std::initializer_list<option> own, const char *usage,
                 CommonOptions &common,
                 const std::function<void(int code, const std::string &value)> &takeOwn) {
    std::vector<option> options = {
        {"link", required_argument, nullptr, kLinkOption},
        {"flash", required_argument, nullptr, kFlashOption},
        {"seed", required_argument, nullptr, kSeedOption},
        {"fault", required_argument, nullptr, kFaultOption},
        {"help", no_argument, nullptr, kHelpOption},
    };
    // Own codes must start at kFirstOwnOption (261): a lower one would be handled as a common
    // option or dropped. The all-zero entry must stay last, because getopt_long finds the end of
    // the table by it.
    options.insert(options.end(), own.begin(), own.end());
    options.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;  // the messages below say more than getopt's
    optind = 1;
    for (;;) {
        // The + stops at the first non-option, and the : makes a missing value return ':' instead
        // of '?'. With "--link a extra --flash b" the loop ends at extra, and the check after it
        // names extra, not a missing --flash.
        const int c = getopt_long(argc, argv, "+:", options.data(), nullptr);
        if (c == -1) break;
        const std::string value = optarg != nullptr ? optarg : "";
        if (c == kHelpOption) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (c == ':')
            throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        if (c == '?') throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        if (c < kFirstOwnOption) {
            takeCommon(common, c, value);
        } else {
            takeOwn(c, value);
        }
    }
    if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (common.linkPath.empty()) throw UsageError("--link PATH is required");
    if (common.flashPath.empty()) throw UsageError("--flash FILE is required");
}

const std::atomic<bool> &stopRequested() {
    return gStop;
}

int runProgram(const char *name, const char *usage, const std::function<void()> &parse,
               const std::function<int()> &run) {
    // Must precede any output, as setvbuf is only valid on an unused stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        parse();
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n\n%s", name, e.what(), usage);
        return kExitUsage;
    }
    // Handlers before the work: a signal between the link's creation and the
    // serving loop must still remove the link.
    installStopHandlers();
    try {
        return run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return kExitRuntime;
    }
}

}  // namespace devsim
