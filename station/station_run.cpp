// The station's workers.
#include "station_run.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "unit_attempt.h"
#include "vtl/vtl.h"

namespace station {

namespace {

using namespace std::chrono_literals;

bool isUrl(const std::string &port) {
    return port.find("://") != std::string::npos;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a unit answers on the port now (a link is made and released).
bool unitAnswers(int portNumber, const ChannelConfig &channel) {
    if (!isUrl(channel.port) && !std::filesystem::exists(channel.port)) return false;
    const int handle = VTL_InitHandle(portNumber, channel.options.baudRate);
    if (handle < 0) return false;
    VTL_DeinitByHandle(handle);
    return true;
}

}  // namespace

WorkerThread::WorkerThread(size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0)
        throw std::system_error(e, std::generic_category(), "thread attributes");
    pthread_attr_setstacksize(&attr, stackBytes);
    auto *start = new std::function<void()>(std::move(body));
    const int e = pthread_create(
        &thread_, &attr,
        [](void *arg) -> void * {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(arg));
            (*f)();
            return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        delete start;
        throw std::system_error(e, std::generic_category(), "worker thread");
    }
    joinable_ = true;
}

WorkerThread::~WorkerThread() {
    if (joinable_) pthread_detach(thread_);  // only after stopAtOnce(): the process is ending
}

void WorkerThread::join() {
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

StationRun::StationRun(RunContext context) : ctx_(std::move(context)) {
    const StationConfig &c = *ctx_.config;
    slots_ = c.jobs > 0 ? c.jobs : int(c.channels.size());
    inFlight_.resize(c.channels.size());
}

StationRun::~StationRun() = default;

void StationRun::start() {
    running_ = int(ctx_.config->channels.size());
    for (size_t i = 0; i < ctx_.config->channels.size(); ++i)
        threads_.push_back(std::make_unique<WorkerThread>(kWorkerStackBytes, [this, i] {
            worker(i);
            --running_;
            ctx_.state->updateChannel(i, [](ChannelStatus &) {});  // wake the readers
        }));
}

void StationRun::join() {
    for (auto &t : threads_) t->join();
}

bool StationRun::stopping() const {
    return ctx_.state->stopRequest() != StopRequest::kNone;
}

bool StationRun::takeSlot() {
    std::unique_lock lock(slotsMutex_);
    while (slots_ == 0) {
        if (stopping()) return false;
        slotsFree_.wait_for(lock, 100ms);
    }
    if (stopping()) return false;
    --slots_;
    return true;
}

void StationRun::giveSlot() {
    {
        std::lock_guard lock(slotsMutex_);
        ++slots_;
    }
    slotsFree_.notify_one();
}

bool StationRun::claimUnit() {
    const uint64_t limit = ctx_.config->units;
    if (limit == 0) return true;
    std::unique_lock lock(slotsMutex_);
    while (unitsClaimed_ >= limit) {
        if (stopping()) return false;
        slotsFree_.wait_for(lock, 100ms);
    }
    ++unitsClaimed_;
    return true;
}

void StationRun::unitEnded(bool good) {
    const uint64_t limit = ctx_.config->units;
    if (limit == 0) return;
    bool reached = false;
    {
        std::lock_guard lock(slotsMutex_);
        if (good) {
            reached = ++unitsGood_ >= limit;
        } else {
            --unitsClaimed_;  // a failed unit leaves room for another
        }
    }
    slotsFree_.notify_all();
    if (reached) ctx_.state->requestStop(StopRequest::kFinishInFlight);
}

void StationRun::worker(size_t index) {
    const StationConfig &config = *ctx_.config;
    const ChannelConfig &channel = config.channels[index];
    auto setPhase = [&](ChannelPhase phase) {
        ctx_.state->updateChannel(index, [&](ChannelStatus &c) { c.phase = phase; });
    };
    if (!config.loop) {
        setPhase(ChannelPhase::kQueued);
        if (!takeSlot()) {
            setPhase(ChannelPhase::kStopped);
            return;
        }
        if (!waitForDb(index)) {
            giveSlot();
            setPhase(ChannelPhase::kStopped);
            return;
        }
        const bool good = runUnit(index);
        giveSlot();
        setPhase(good ? ChannelPhase::kGood : ChannelPhase::kFailed);
        return;
    }
    (void)channel;
    while (!stopping()) {
        setPhase(ChannelPhase::kWaiting);
        if (!waitForUnit(index) || !waitForDb(index) || !claimUnit()) break;
        if (!takeSlot()) {
            unitEnded(false);
            break;
        }
        const bool good = runUnit(index);
        giveSlot();
        unitEnded(good);
        if (stopping()) break;
        setPhase(ChannelPhase::kRemove);
        waitForRemoval(index);
    }
    setPhase(ChannelPhase::kStopped);
}

bool StationRun::waitForDb(size_t index) {
    if (!ctx_.db) return !stopping();
    bool waited = false;
    while (!stopping() && !ctx_.db->ready()) {
        if (!waited) {
            waited = true;
            ctx_.state->updateChannel(index, [](ChannelStatus &c) {
                c.phase = ChannelPhase::kWaiting;
                c.waitingFor = "database unreachable";
            });
        }
        ctx_.state->waitForStop(500ms);
    }
    if (waited) ctx_.state->updateChannel(index, [](ChannelStatus &c) { c.waitingFor.clear(); });
    return !stopping();
}

void StationRun::writeDbRow(size_t index, const AttemptResult &result, bool final) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    const vtlrecord::UnitRecord &r = result.record;
    linedb::Attempt row =
        result.dbRow ? *result.dbRow : ctx_.db->newAttempt(channel.name, r.attempt);
    if (!result.dbRow) row.startedAt = r.start;
    row.unitId = r.unitId;
    row.serial = r.serial;
    row.port = r.port;
    row.image = r.image;
    row.imageSha256 = r.imageSha256;
    row.retries = r.retries;
    row.status = r.result;
    row.failedStep = r.failedStep;
    row.message = r.message;
    row.endedAt = r.end;
    row.seconds = r.seconds;
    row.bytes = r.bytes;
    nlohmann::json record = vtlrecord::toJson(r);
    record["station"] = row.station;
    record["operator"] = row.operatorName;
    record["work_order"] = row.workOrder;
    row.record = record.dump();
    std::optional<linedb::SerialMark> mark;
    const bool good = r.result == "ok";
    if (result.serial && (good || final))
        mark = linedb::SerialMark{ctx_.db->space(), *result.serial, result.unitId, good};
    ctx_.db->ended(row, mark);
}

bool StationRun::waitForUnit(size_t index) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    const int port = kFirstPortNumber + int(index);
    while (!stopping()) {
        if (unitAnswers(port, channel)) return true;
        ctx_.state->waitForStop(500ms);
    }
    return false;
}

void StationRun::waitForRemoval(size_t index) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    const int port = kFirstPortNumber + int(index);
    // Gone means not there at two checks in a row, so a unit that is only
    // rebooting is not taken for a new one.
    int absent = 0;
    while (!stopping() && absent < 2) {
        absent = unitAnswers(port, channel) ? 0 : absent + 1;
        if (absent < 2) ctx_.state->waitForStop(500ms);
    }
}

bool StationRun::runUnit(size_t index) {
    const StationConfig &config = *ctx_.config;
    const ChannelConfig &channel = config.channels[index];
    AttemptSetup setup;
    setup.channelIndex = index;
    setup.channel = &channel;
    setup.portNumber = kFirstPortNumber + int(index);
    setup.image = &ctx_.images.at(channel.options.imagePath);
    setup.retries = config.retries;
    setup.state = ctx_.state;
    setup.journal = ctx_.journal;
    setup.db = ctx_.db;
    setup.serial = config.serial ? &*config.serial : nullptr;
    setup.logDir = config.logDir;
    setup.host = ctx_.host;

    for (int attempt = 1;; ++attempt) {
        setup.attempt = attempt;
        {
            std::lock_guard lock(recordsMutex_);
            inFlight_[index] = {true, vtlrecord::utcNow(), steadySeconds()};
        }
        AttemptResult result = runAttempt(setup);
        const bool good = result.record.result == "ok";
        // No retry after a stop request: the unit in flight is finished.
        const bool final = good || !result.retryable || attempt > config.retries || stopping();
        writeRecord(index, result.record, final);
        if (ctx_.db) {
            writeDbRow(index, result, final);
            if (final) return good;
            // A retry is a new attempt: it waits while the database is away.
            if (!waitForDb(index)) return false;
            continue;
        }
        std::string error;
        if (result.serial && (good || final)) {
            const bool written =
                good ? ctx_.journal->markGood(*result.serial, result.unitId, channel.name, error)
                     : ctx_.journal->markFailed(*result.serial, result.unitId, channel.name, error);
            if (!written) {
                writeFailed_ = true;
                if (ctx_.notice) ctx_.notice(error);
            }
        }
        if (final) return good;
    }
}

void StationRun::writeRecord(size_t index, const vtlrecord::UnitRecord &record, bool finalAttempt) {
    std::lock_guard lock(recordsMutex_);
    inFlight_[index].active = false;
    if (interrupted_) return;
    if (ctx_.records && !ctx_.records->append(record)) {
        writeFailed_ = true;
        if (ctx_.notice) ctx_.notice("record not written: " + ctx_.records->error());
    }
    ctx_.state->addRecord(index, record, finalAttempt);
}

void StationRun::stopAtOnce() {
    std::lock_guard lock(recordsMutex_);
    if (interrupted_) return;
    interrupted_ = true;
    const StationSnapshot snapshot = ctx_.state->snapshot(0);
    const StationConfig &config = *ctx_.config;
    for (size_t i = 0; i < inFlight_.size(); ++i) {
        if (!inFlight_[i].active) continue;
        const ChannelStatus &c = snapshot.channels[i];
        const ChannelConfig &channel = config.channels[i];
        vtlrecord::UnitRecord r;
        r.start = inFlight_[i].start;
        r.end = vtlrecord::utcNow();
        r.host = ctx_.host;
        r.channel = channel.name;
        r.port = channel.port;
        r.unitId = c.unitId;
        r.image = channel.options.imagePath;
        r.imageSha256 = ctx_.images.at(channel.options.imagePath).sha256;
        r.bytes = c.bytesDone;
        r.serial = c.serial;
        r.result = "interrupted";
        r.failedStep = c.step;
        r.attempt = c.attempt;
        r.retries = config.retries;
        r.seconds = steadySeconds() - inFlight_[i].startedAt;
        r.rate = r.seconds > 0 ? double(r.bytes) / r.seconds : 0;
        r.message = "stopped at once by a second signal";
        if (ctx_.records && !ctx_.records->append(r)) writeFailed_ = true;
        ctx_.state->addRecord(i, r, true);
        ctx_.state->updateChannel(i, [](ChannelStatus &s) { s.phase = ChannelPhase::kStopped; });
        inFlight_[i].active = false;
    }
    // The rows of the attempts in flight: closed now when the database
    // answers, else by the station's next start.
    if (ctx_.db) ctx_.db->closeOwnOpen();
}

}  // namespace station
