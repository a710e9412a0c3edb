// vtl-station: flashes many units at once, each one identified and on
// record (see vtl-station(1)). The main thread checks the input, starts a
// worker per channel, shows the live view, and ends the run; a signal thread
// turns SIGINT/SIGTERM into stop requests on the state object.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attempt_json.h"
#include "image_check.h"
#include "live_view.h"
#include "record_writer.h"
#include "resume_keys.h"
#include "serial_journal.h"
#include "station_dashboard.h"
#include "station_db.h"
#include "station_options.h"
#include "station_run.h"
#include "station_state.h"
#include "terminal_keys.h"
#include "unit_attempt.h"
#include "unrecorded_serials.h"
#include "vtl/vtl.h"

namespace {

using namespace station;

constexpr int kExitGood = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)value);
    return text;
}

// Everything that can be checked before a unit is touched; throws
// UsageError (exit status 2).
void checkBeforeTheRun(const StationConfig &config, std::map<std::string, ImageFacts> &images) {
    for (const ChannelConfig &c : config.channels) {
        if (images.count(c.options.imagePath)) continue;
        ImageFacts facts;
        std::string error;
        if (!checkImage(c.options, facts, error)) throw UsageError(error);
        if (!config.expectSha256.empty() && facts.sha256 != config.expectSha256)
            throw UsageError("--expect-sha256: image " + c.options.imagePath + " has SHA-256 " +
                             facts.sha256 + ", not the expected " + config.expectSha256);
        if (config.serial && overlaps(facts, config.serial->address, 4096))
            throw UsageError("--serial-at " + hex(config.serial->address) +
                             ": the serial number's sector lies inside what image " +
                             c.options.imagePath + " writes (up to " + hex(facts.flashEnd()) + ")");
        images.emplace(c.options.imagePath, std::move(facts));
    }
    if (!config.logDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(config.logDir, error);
        if (error || !std::filesystem::is_directory(config.logDir))
            throw UsageError("--log-dir " + config.logDir + ": cannot be made (" + error.message() +
                             ")");
        for (const ChannelConfig &c : config.channels)
            if (c.name.size() > kLogNamePartMax)
                std::fprintf(stderr,
                             "vtl-station: channel %.40s...: the name is too long for a file "
                             "name; its log files begin %s_\n",
                             c.name.c_str(), fileNamePart(c.name).c_str());
    }
}

// SIGINT and SIGTERM, taken by a thread of their own: the first asks to
// finish the units in flight, the second to stop at once. SIGWINCH (the
// terminal's new size) has the live table drawn afresh.
class SignalThread {
  public:
    explicit SignalThread(StationState &state, LiveView &view) : state_(state), view_(view) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // before any other thread starts
        thread_ = std::thread([this] { run(); });
    }
    ~SignalThread() {
        done_ = true;
        thread_.join();
    }

  private:
    void run() {
        const timespec pause{0, 200 * 1000 * 1000};
        while (!done_) {
            const int signal = sigtimedwait(&set_, nullptr, &pause);
            if (signal < 0) continue;
            if (signal == SIGWINCH) {
                view_.resized();
                continue;
            }
            if (state_.stopRequest() == StopRequest::kNone) {
                state_.requestStop(StopRequest::kFinishInFlight);
            } else {
                state_.requestStop(StopRequest::kAtOnce);
            }
        }
    }

    StationState &state_;
    LiveView &view_;
    sigset_t set_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int runStation(const std::vector<std::string> &args, const StationConfig &config) {
    std::map<std::string, ImageFacts> images;
    checkBeforeTheRun(config, images);

    const uint64_t formatLast =
        serialLast(config.serial ? config.serial->format : SerialFormat::kLe32);
    auto notice = [](const std::string &text) {
        std::fprintf(stderr, "vtl-station: %s\n", text.c_str());
    };
    std::unique_ptr<StationDb> db;
    if (config.db) {
        DbConfig dbConfig = *config.db;
        if (dbConfig.station.empty()) dbConfig.station = hostName();
        const size_t bays = config.jobs > 0 ? size_t(config.jobs) : config.channels.size();
        db = StationDb::open(dbConfig, config.serial ? &*config.serial : nullptr, formatLast, bays,
                             notice);
    }
    std::unique_ptr<SerialJournal> journal;
    if (config.serial && !config.db) {
        std::string notice;
        const uint64_t last = serialLast(config.serial->format);
        try {
            journal = SerialJournal::open(config.serial->journalPath, config.serial->first, last,
                                          config.serial->reuseFailed, &notice);
        } catch (const JournalError &error) {
            throw UsageError(error.what());
        }
        if (!notice.empty()) std::fprintf(stderr, "vtl-station: %s\n", notice.c_str());
    }
    const std::string host = hostName();
    std::vector<vtlrecord::UnitRecord> unrecorded;
    if (journal && !config.recordPath.empty()) {
        std::string error;
        if (!unrecordedSerials(*journal, config.recordPath, host, unrecorded, error))
            throw UsageError(error);
    }
    vtlrecord::RecordWriter records;
    if (!config.recordPath.empty() && !records.open(config.recordPath))
        throw UsageError("--record: " + records.error());
    // Numbers a killed station issued and never recorded: on record now, as
    // interrupted, so each number is on a record of its unit.
    for (const vtlrecord::UnitRecord &r : unrecorded) {
        std::fprintf(stderr,
                     "vtl-station: serial %llu of unit %s (issued %s on %s) had no record: "
                     "recorded as interrupted\n",
                     (unsigned long long)*r.serial, r.unitId.c_str(),
                     r.start.empty() ? "at an unknown time" : r.start.c_str(),
                     r.channel.empty() ? "an unknown channel" : r.channel.c_str());
        if (!records.append(r)) throw UsageError("--record: " + records.error());
    }

    VTL_SetDebugLevel(config.debugLevel);

    const std::string &firstImage = config.channels.front().options.imagePath;
    BlockRules rules;
    // A bay blocks after failed units in a row only where units follow
    // each other (--loop); the line's rate counts in both modes.
    rules.maxFailures = config.loop ? config.maxFailures : 0;
    rules.rateWindow = config.failureRateWindow;
    rules.rateLimit = config.failureRateLimit;
    rules.ratePercent = config.failureRatePercent;
    StationState state(config.channels, host, firstImage, images.at(firstImage).sha256,
                       std::chrono::steady_clock::now, rules);
    const bool table = !config.plainOutput && isatty(STDERR_FILENO);
    const char *term = std::getenv("TERM");
    // Colours where the terminal takes them and the person has not said
    // otherwise (NO_COLOR).
    const bool colour = table && !std::getenv("NO_COLOR") && term && std::string(term) != "dumb";
    LiveView view(stderr, table, colour);
    SignalThread signals(state, view);
    // The web front end (--http): started after the signal mask is set, so
    // its threads leave the signals to the signal thread; it stops (ending
    // its live pages with the final state) before the state goes.
    web::HistoryLookup history;
    if (db)
        history = [&db](const std::string &unit, std::optional<uint64_t> serial) -> nlohmann::json {
            std::vector<linedb::Attempt> attempts;
            try {
                attempts = db->history(unit, serial);
            } catch (const linedb::DbError &error) {
                throw std::runtime_error(error.what());
            }
            if (attempts.empty()) return nullptr;
            nlohmann::json out = {{"unit_id", attempts.back().unitId},
                                  {"serial", nullptr},
                                  {"attempts", nlohmann::json::array()}};
            for (const linedb::Attempt &a : attempts) {
                if (a.serial) out["serial"] = *a.serial;
                out["attempts"].push_back(linedb::recordJson(a));
            }
            return out;
        };
    auto dashboard = web::startDashboard(config, state, VTL_STATION_VERSION, std::move(history));
    if (dashboard) std::fprintf(stderr, "vtl-station: dashboard on %s\n", dashboard->url().c_str());

    RunContext context;
    context.config = &config;
    context.state = &state;
    context.images = images;
    context.journal = journal.get();
    context.db = db.get();
    context.records = config.recordPath.empty() ? nullptr : &records;
    context.host = host;
    context.notice = [](const std::string &text) {
        std::fprintf(stderr, "vtl-station: %s\n", text.c_str());
    };
    StationRun run(std::move(context));
    run.start();

    // In the live table a blocked bay resumes with "r", its number, Enter.
    std::unique_ptr<TerminalKeys> keys;
    if (table) keys = std::make_unique<TerminalKeys>();
    ResumeKeys resumeKeys;
    auto takeKeys = [&] {
        if (!keys || !keys->active()) return;
        while (const auto key = keys->next()) {
            const auto number = resumeKeys.feed(*key);
            if (!number) continue;
            if (*number > config.channels.size()) {
                view.notice("vtl-station: there is no bay " + std::to_string(*number));
            } else {
                const std::string &name = config.channels[*number - 1].name;
                view.notice(state.resume(*number - 1)
                                ? "vtl-station: bay " + std::to_string(*number) + " (" + name +
                                      ") resumed"
                                : "vtl-station: bay " + std::to_string(*number) + " (" + name +
                                      ") is not blocked");
            }
        }
        view.prompt(resumeKeys.prompt());
    };

    uint64_t seen = 0;
    bool stopNoticed = false;
    const auto started = std::chrono::steady_clock::now();
    while (!run.finished()) {
        seen = state.waitForChange(seen, std::chrono::milliseconds(250));
        takeKeys();
        const StationSnapshot snapshot = state.snapshot();
        if (snapshot.stop == StopRequest::kAtOnce) {
            if (keys) keys->restore();  // the process ends without unwinding
            run.stopAtOnce();
            // The live pages get the final state before the process goes.
            state.setFinished();
            dashboard.reset();
            const StationSnapshot last = state.snapshot();
            view.show(last, last.elapsedSeconds);
            std::fprintf(stderr,
                         "vtl-station: stopped at once; units in flight are "
                         "recorded as interrupted\n%s",
                         summaryText(last).c_str());
            std::fflush(stderr);
            std::_Exit(kExitFailed);
        }
        if (snapshot.stop == StopRequest::kFinishInFlight && !stopNoticed) {
            stopNoticed = true;
            view.notice(
                "vtl-station: stopping: finishing the units in flight (signal again to stop at "
                "once)");
        }
        view.show(
            snapshot,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Pace the view (a few frames a second at most), looking for the
        // run's end in short steps so that the program ends soon after it.
        for (int step = 0; step < 10 && !run.finished(); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.join();
    state.setFinished();
    const StationSnapshot last = state.snapshot();
    view.show(last, last.elapsedSeconds);
    std::fputs(summaryText(last).c_str(), stderr);
    if (db) {
        // What the database cost the units: a line's figure to watch.
        std::vector<double> times = db->attemptTimes();
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            const double median = times[times.size() / 2];
            const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
            std::fprintf(stderr,
                         "vtl-station: the line database took %.1f ms per attempt (median; 99th "
                         "percentile %.1f ms) over %zu attempts\n",
                         median * 1000, p99 * 1000, times.size());
        }
    }
    if (!config.loop) {
        const std::string retry = retryCommand(args, config, last);
        if (!retry.empty())
            std::fprintf(stderr, "retry the failed channels with:\n%s", retry.c_str());
    }
    const bool allGood =
        last.totals.failed == 0 && last.totals.interrupted == 0 && !run.writeFailed();
    return allGood ? kExitGood : kExitFailed;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    try {
        const CommandLine cl = parseCommandLine(args);
        switch (cl.action) {
            case CommandLine::Action::kHelp:
                std::fputs(usageText(), stdout);
                return kExitGood;
            case CommandLine::Action::kVersion:
                std::printf("vtl-station %s, library %s\n", VTL_STATION_VERSION, VTL_GetVersion());
                return kExitGood;
            case CommandLine::Action::kRun:
                return runStation(args, cl.config);
        }
    } catch (const UsageError &error) {
        std::fprintf(stderr, "vtl-station: %s\n(vtl-station --help for the options)\n",
                     error.what());
        return kExitUsage;
    }
    return kExitGood;
}
