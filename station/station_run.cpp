// The station's workers.
#include "station_run.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "device/port_name.h"
#include "vtl/vtl.h"

namespace station {

namespace {

using namespace std::chrono_literals;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a unit's port may be gone before the unit counts as removed: a
// reset, a power cut or a USB adapter finding its feet again takes less.
constexpr auto kGoneAfter = 5s;

}  // namespace

Probe probeBay(const ChannelConfig &channel) {
    Probe p;
    if (!vtlflash::isPortUrl(channel.port) && !std::filesystem::exists(channel.port)) {
        p.kind = Probe::kNoPort;
        p.note = "no such port";
        return p;
    }
    const int handle = VTL_InitHandleByPath(channel.openPath().c_str(), channel.options.baudRate);
    if (handle < 0) {
        p.kind = Probe::kNoAnswer;
        // The port could not be opened at all (refused, permission): say so;
        // an open port where nothing answers is just an empty bay.
        const std::string message = VTL_GetMsgByHandle(-1);
        const std::string marker = "no device could be opened (";
        if (const size_t at = message.find(marker); at != std::string::npos) {
            std::string why = message.substr(at + marker.size());
            if (!why.empty() && why.back() == ')') why.pop_back();
            p.note = "cannot open: " + why;
        }
        return p;
    }
    UnitIdentity identity;
    if (readIdentity(handle, identity)) p.unitId = identity.unitId;
    VTL_DeinitByHandle(handle);
    p.kind = Probe::kAnswered;
    return p;
}

WorkerThread::WorkerThread(size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0)
        throw std::system_error(e, std::generic_category(), "thread attributes");
    pthread_attr_setstacksize(&attr, stackBytes);
    // The constructor may return before the thread runs, so the body lives on the heap and the new
    // thread frees it.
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
        // No thread was made to take the body over, so it is freed here.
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
    // Without a job limit there is one slot per channel, so no worker has to wait for one.
    slots_ = c.jobs > 0 ? c.jobs : int(c.channels.size());
    inFlight_.resize(c.channels.size());
}

StationRun::~StationRun() = default;

void StationRun::start() {
    // Set before the first thread starts, or a quick worker would lower the count before it was
    // there.
    running_ = int(ctx_.config->channels.size());
    for (size_t i = 0; i < ctx_.config->channels.size(); ++i)
        threads_.push_back(std::make_unique<WorkerThread>(kWorkerStackBytes, [this, i] {
            worker(i);
            // Lowered before the update, so the readers it wakes already find finished() true
            // after the last worker.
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
        // The wait is timed because a stop request does not signal slotsFree_, and because
        // claimUnit() waits on it too and may take the single wake-up from giveSlot().
        slotsFree_.wait_for(lock, 100ms);
    }
    // A stop that came along with the free slot still wins, so no new unit is started.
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
    // With a limit of 10, 8 good and 2 in flight, the next channel waits; if one of the two fails,
    // the count falls to 9 and it may go on.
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

void StationRun::setPhase(size_t index, ChannelPhase phase) {
    ctx_.state->updateChannel(index, [&](ChannelStatus &c) {
        c.phase = phase;
        if (phase != ChannelPhase::kWaiting) c.waitNote.clear();
    });
}

void StationRun::worker(size_t index) {
    const StationConfig &config = *ctx_.config;
    if (!config.loop) {
        for (;;) {
            setPhase(index, ChannelPhase::kQueued);
            if (!waitWhileBlocked(index) || !takeSlot()) {
                setPhase(index, ChannelPhase::kStopped);
                return;
            }
            if (!ctx_.state->blocked(index)) break;
            giveSlot();  // the line was blocked while the channel waited for its slot
        }
        if (!waitForDb(index)) {
            giveSlot();
            setPhase(index, ChannelPhase::kStopped);
            return;
        }
        ctx_.state->unitStarts(index);
        runUnit(index, "");
        giveSlot();
        setPhase(index, ChannelPhase::kDone);
        return;
    }
    // The id of a unit already seen on the bay and not yet flashed: one put
    // on in place of the last (a swap), flashed without waiting for the bay
    // to be empty first.
    std::optional<std::string> onTheBay;
    while (!stopping()) {
        if (!waitWhileBlocked(index)) break;
        if (!onTheBay) {
            setPhase(index, ChannelPhase::kWaiting);
            onTheBay = waitForUnit(index);
            if (!onTheBay) continue;  // stopping, or blocked meanwhile
        }
        if (!waitForDb(index) || !claimUnit()) break;
        if (!takeSlot()) {
            unitEnded(false);
            break;
        }
        if (ctx_.state->blocked(index)) {  // blocked while it waited for a slot
            giveSlot();
            unitEnded(false);
            continue;
        }
        ctx_.state->unitStarts(index);
        const UnitEnd end = runUnit(index, *onTheBay);
        onTheBay.reset();
        giveSlot();
        unitEnded(end.good);
        if (stopping()) break;
        if (end.successor) {
            onTheBay = *end.successor;
            continue;
        }
        if (end.removed) continue;  // the bay is empty already
        if (ctx_.state->blocked(index) && !waitWhileBlocked(index)) break;
        setPhase(index, ChannelPhase::kRemove);
        onTheBay = waitForRemoval(index, end.unitId);
    }
    setPhase(index, ChannelPhase::kStopped);
}

bool StationRun::waitForDb(size_t index) {
    if (!ctx_.db) return !stopping();
    bool waited = false;
    while (!stopping() && !ctx_.db->ready()) {
        if (!waited) {
            waited = true;
            ctx_.state->updateChannel(index, [](ChannelStatus &c) {
                c.phase = ChannelPhase::kWaiting;
                c.waitNote = "database unreachable";
            });
        }
        ctx_.state->waitForStop(500ms);
    }
    if (waited) ctx_.state->updateChannel(index, [](ChannelStatus &c) { c.waitNote.clear(); });
    return !stopping();
}

void StationRun::writeDbRow(const AttemptResult &result, const vtlrecord::UnitRecord &r,
                            const std::string &unitId, bool final, bool removed) {
    linedb::Attempt row = result.dbRow ? *result.dbRow : ctx_.db->newAttempt(r.channel, r.attempt);
    if (!result.dbRow) row.startedAt = r.start;
    row.unitId = r.unitId;
    row.serial = r.serial;
    row.port = r.port;
    row.image = r.image;
    row.imageSha256 = r.imageSha256;
    row.retries = r.retriesAllowed;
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
    if (result.serial && (good || final) && !removed)
        mark = linedb::SerialMark{ctx_.db->space(), *result.serial, unitId, good};
    ctx_.db->ended(row, mark);
}

bool StationRun::waitWhileBlocked(size_t index) {
    if (!ctx_.state->blocked(index)) return !stopping();
    setPhase(index, ChannelPhase::kBlocked);
    uint64_t seen = ctx_.state->version();
    while (!stopping() && ctx_.state->blocked(index)) seen = ctx_.state->waitForChange(seen, 500ms);
    return !stopping();
}

std::optional<std::string> StationRun::waitForUnit(size_t index) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    while (!stopping() && !ctx_.state->blocked(index)) {
        const Probe p = probeBay(channel);
        if (p.kind == Probe::kAnswered) return p.unitId;
        ctx_.state->updateChannel(index, [&](ChannelStatus &c) {
            if (c.phase == ChannelPhase::kWaiting) c.waitNote = p.note;
        });
        ctx_.state->waitForStop(500ms);
    }
    return std::nullopt;
}

std::optional<std::string> StationRun::waitForRemoval(size_t index, const std::string &unitId) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    // Gone means not there at two checks in a row, so a unit that is only
    // rebooting is not taken for a new one. A different id answering means
    // the unit was swapped for another at once.
    // A bay blocked meanwhile (the line's rate) says so at once; it still
    // waits for the unit to go, and flashes nothing until resumed.
    int absent = 0;
    bool shownBlocked = false;
    while (!stopping() && absent < 2) {
        if (const bool blocked = ctx_.state->blocked(index); blocked != shownBlocked) {
            setPhase(index, blocked ? ChannelPhase::kBlocked : ChannelPhase::kRemove);
            shownBlocked = blocked;
        }
        const Probe p = probeBay(channel);
        if (p.kind == Probe::kAnswered && !p.unitId.empty() && !unitId.empty() &&
            p.unitId != unitId)
            return p.unitId;
        absent = p.kind == Probe::kAnswered ? 0 : absent + 1;
        if (absent < 2) ctx_.state->waitForStop(500ms);
    }
    return std::nullopt;
}

StationRun::Presence StationRun::checkPresence(size_t index, const std::string &unitId,
                                               std::string &other) {
    const ChannelConfig &channel = ctx_.config->channels[index];
    const auto until = std::chrono::steady_clock::now() + kGoneAfter;
    while (!stopping()) {
        const Probe p = probeBay(channel);
        if (p.kind == Probe::kAnswered) {
            if (p.unitId.empty() || p.unitId == unitId) return Presence::kSame;
            other = p.unitId;
            return Presence::kOther;
        }
        // The port is there but nothing answers: the unit may be the one at
        // fault; its retry finds out (and refuses another unit's id).
        if (p.kind == Probe::kNoAnswer) return Presence::kSame;
        if (std::chrono::steady_clock::now() >= until) return Presence::kGone;
        ctx_.state->waitForStop(500ms);
    }
    return Presence::kSame;
}

StationRun::UnitEnd StationRun::runUnit(size_t index, const std::string &seenId) {
    const StationConfig &config = *ctx_.config;
    const ChannelConfig &channel = config.channels[index];
    AttemptSetup setup;
    setup.channelIndex = index;
    setup.channel = &channel;
    setup.image = &ctx_.images.at(channel.options.imagePath);
    setup.retries = config.retries;
    setup.state = ctx_.state;
    setup.journal = ctx_.journal;
    setup.db = ctx_.db;
    setup.serial = config.serial ? &*config.serial : nullptr;
    setup.logDir = config.logDir;
    setup.host = ctx_.host;
    setup.boot = config.boot ? &*config.boot : nullptr;

    UnitEnd end;
    end.unitId = seenId;
    for (int attempt = 1;; ++attempt) {
        setup.attempt = attempt;
        if (setup.image->pinned && setup.image->pinned->changedOnDisk() && ctx_.notice)
            ctx_.notice("image " + channel.options.imagePath +
                        " changed on disk since the start; units go on getting the image read "
                        "then (SHA-256 " +
                        setup.image->sha256 + "); restart the station to use the new file");
        // A retry is for the same unit only: another id answering is
        // refused before anything is erased.
        setup.expectedUnitId = attempt > 1 ? end.unitId : "";
        {
            std::lock_guard lock(recordsMutex_);
            inFlight_[index] = {true, vtlrecord::utcNow(), steadySeconds()};
        }
        AttemptResult result = runAttempt(setup);
        vtlrecord::UnitRecord &record = result.record;
        if (!result.unitId.empty() && result.otherUnitId.empty()) end.unitId = result.unitId;
        const bool good = record.result == "ok";
        bool final = good || !result.retryable || attempt > config.retries || stopping();

        // Before a retry (or the end), whether the unit is still on the bay.
        std::string other = result.otherUnitId;
        Presence presence = other.empty() ? Presence::kSame : Presence::kOther;
        if (!good && !stopping() && !end.unitId.empty() && other.empty() && result.retryable)
            presence = checkPresence(index, end.unitId, other);
        if (presence != Presence::kSame) {
            const std::string why = record.failedStep.empty() || !result.otherUnitId.empty()
                                        ? record.message
                                        : record.failedStep + ": " + record.message;
            if (!result.otherUnitId.empty()) {  // the identity read was the other unit's
                record.jedecId.clear();
                record.flashSize = 0;
            }
            record.unitId = end.unitId;
            record.failedStep = kUnitRemovedStep;
            record.message = presence == Presence::kGone
                                 ? "the unit's port went away and stayed gone"
                                 : "unit " + other + " answered on the bay instead";
            if (!why.empty() && result.otherUnitId.empty())
                record.message += " (the attempt had failed: " + why + ")";
            final = true;
            end.removed = true;
            if (presence == Presence::kOther) end.successor = other;
        }
        writeRecord(index, record, final);
        if (ctx_.db) {
            writeDbRow(result, record, end.unitId, final, end.removed);
            if (!final && !waitForDb(index)) final = true;  // a stop came while it was away
            if (final) {
                end.good = good;
                return end;
            }
            continue;
        }
        std::string error;
        // A removed unit keeps its number as issued: it may be on the unit,
        // so it goes to no other (it is not marked failed, which
        // --reuse-failed would hand on).
        if (result.serial && (good || final) && !end.removed) {
            const bool written =
                good ? ctx_.journal->markGood(*result.serial, end.unitId, channel.name, error)
                     : ctx_.journal->markFailed(*result.serial, end.unitId, channel.name, error);
            if (!written) {
                writeFailed_ = true;
                if (ctx_.notice) ctx_.notice(error);
            }
        }
        if (final) {
            end.good = good;
            return end;
        }
    }
}

void StationRun::writeRecord(size_t index, const vtlrecord::UnitRecord &record, bool finalAttempt) {
    std::lock_guard lock(recordsMutex_);
    inFlight_[index].active = false;
    // After stopAtOnce() no worker adds a record; the attempts it found active already have
    // theirs.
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
        r.retriesAllowed = config.retries;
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
