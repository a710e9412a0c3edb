#include "program.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace devsim {
namespace {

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

void readOptions(int argc, char **argv, const option *options, int helpCode, const char *usage,
                 const std::function<void(int code, const std::string &value)> &take) {
    opterr = 0;  // the messages below say more than getopt's
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, "+:", options, nullptr);
        if (c == -1) break;
        if (c == helpCode) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (c == ':')
            throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        if (c == '?') throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        take(c, optarg != nullptr ? optarg : "");
    }
    if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
}

uint64_t parseSeedOption(const std::string &value) {
    const auto seed = parseUnsigned(value, std::numeric_limits<uint64_t>::max());
    if (!seed) {
        throw UsageError("bad --seed '" + value +
                         "': expected a 64-bit number, decimal or 0x hexadecimal");
    }
    return *seed;
}

FaultSpec parseFaultOption(const std::string &value) {
    std::string error;
    const auto spec = parseFaultSpec(value, error);
    if (!spec) throw UsageError(error);
    return *spec;
}

const std::atomic<bool> &stopRequested() {
    return gStop;
}

int runProgram(const char *name, const char *usage, const std::function<void()> &parse,
               const std::function<int()> &run) {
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
