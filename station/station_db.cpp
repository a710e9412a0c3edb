// The station's line database and its spool.
#include "station_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "station_options.h"
#include "unit_record.h"

namespace station {

namespace {

using linedb::Attempt;
using linedb::DbError;
using linedb::DbFault;
using linedb::SerialMark;
using nlohmann::json;

// Writes the station's attempts and serial numbers to the line database, and keeps results in a
// local spool file while the database is away. started() and ended() go through write(), which
// uses a pooled connection while the database answers and the spool is empty, and otherwise
// appends a JSON line. ready() or reconnectLoop() later replays those lines in order through
// flushSpool(). issue() is not spooled, since a number has to come from the database. mutex_
// guards the connection state and the spool, poolMutex_ the pool and timeMutex_ the timings; where
// two are held together, mutex_ is taken before poolMutex_.
json attemptJson(const Attempt &a) {
    return {{"key", a.key},
            {"unit_id", a.unitId},
            {"space", a.space},
            {"serial", a.serial ? json(*a.serial) : json(nullptr)},
            {"station", a.station},
            {"bay", a.bay},
            {"port", a.port},
            {"operator", a.operatorName},
            {"work_order", a.workOrder},
            {"image", a.image},
            {"image_sha256", a.imageSha256},
            {"attempt", a.attempt},
            {"retries", a.retries},
            {"status", a.status},
            {"failed_step", a.failedStep},
            {"message", a.message},
            {"started_at", a.startedAt},
            {"ended_at", a.endedAt},
            {"seconds", a.seconds},
            {"bytes", a.bytes},
            {"record", a.record}};
}

// Reads back what attemptJson() wrote. at() throws when a key is missing, so an incomplete entry
// ends in the json::exception branch of flushSpool() instead of reaching the database half filled.
Attempt attemptFrom(const json &j) {
    Attempt a;
    a.key = j.at("key");
    a.unitId = j.at("unit_id");
    a.space = j.at("space");
    if (!j.at("serial").is_null()) a.serial = j.at("serial").get<uint64_t>();
    a.station = j.at("station");
    a.bay = j.at("bay");
    a.port = j.at("port");
    a.operatorName = j.at("operator");
    a.workOrder = j.at("work_order");
    a.image = j.at("image");
    a.imageSha256 = j.at("image_sha256");
    a.attempt = j.at("attempt");
    a.retries = j.at("retries");
    a.status = j.at("status");
    a.failedStep = j.at("failed_step");
    a.message = j.at("message");
    a.startedAt = j.at("started_at");
    a.endedAt = j.at("ended_at");
    a.seconds = j.at("seconds");
    a.bytes = j.at("bytes");
    a.record = j.at("record");
    return a;
}

std::string errnoText() {
    char buffer[256];
    return strerror_r(errno, buffer, sizeof buffer);
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        offset += n;
    }
    return text;
}

}  // namespace

std::string defaultSpoolPath(const std::string &station) {
    std::string base;
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state)
        base = state;
    else if (const char *home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/state";
    else
        base = "/var/tmp";
    std::string name;
    for (char c : station)
        name += (std::isalnum((unsigned char)c) || c == '-' || c == '.') ? c : '_';
    return base + "/vtl-station/" + name + ".spool.jsonl";
}

StationDb::StationDb(const DbConfig &config, Notice notice)
    : config_(config), notice_(std::move(notice)) {}

// The flag is set under mutex_, so it cannot slip in between the loop's test of it and its wait,
// where the notify would be lost. The thread is joined before the spool is closed, because it may
// still be replaying kept results.
StationDb::~StationDb() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (reconnector_.joinable()) reconnector_.join();
    if (spoolFd_ >= 0) ::close(spoolFd_);  // also releases the lock
}

// Locks the spool, connects, opens the serial space, replays the spool, closes stale attempts,
// fills the pool and starts the reconnect thread, in that order. An unreachable database ends the
// start here; spooling covers losses after it.
std::unique_ptr<StationDb> StationDb::open(const DbConfig &config, const SerialConfig *serial,
                                           uint64_t formatLast, size_t bays, Notice notice) {
    linedb::DbUrl url;
    try {
        url = linedb::parseDbUrl(config.url);
    } catch (const linedb::UrlError &error) {
        throw UsageError(std::string("--db: ") + error.what());
    }
    std::unique_ptr<StationDb> db(new StationDb(config, std::move(notice)));
    if (db->config_.spoolPath.empty()) db->config_.spoolPath = defaultSpoolPath(config.station);
    const std::string &spoolPath = db->config_.spoolPath;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(spoolPath).parent_path(), ignored);
    db->spoolFd_ = ::open(spoolPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (db->spoolFd_ < 0) throw UsageError("--db-spool " + spoolPath + ": " + errnoText());
    // Taken before the database work: a second station of the same name would otherwise replay the
    // same spool, and its closeOpen() would close the first one's running attempts.
    if (::flock(db->spoolFd_, LOCK_EX | LOCK_NB) != 0)
        throw UsageError("--db-spool " + spoolPath + ": in use by another station named '" +
                         config.station + "' on this host (give each station its own --station)");
    for (char c : readAll(db->spoolFd_)) db->spooled_ += c == '\n';

    const std::string where = "database " + linedb::displayUrl(url);
    linedb::SessionOptions options;
    options.connectTimeoutSeconds = config.connectTimeoutSeconds;
    options.applicationName = "vtl-station " + config.station;
    try {
        db->store_ = linedb::LineStore::connect(url, options);
        if (db->store_->init())
            db->notice_("made the line schema (version " + std::to_string(linedb::kSchemaVersion) +
                        ") in " + where);
        if (serial) {
            linedb::SpaceSpec spec;
            spec.name = serial->space;
            if (serial->firstGiven) spec.first = serial->first;
            spec.last = serial->last;
            spec.defaultFirst = serial->first;
            spec.defaultLast = formatLast;
            const linedb::SpaceInfo info = db->store_->openSpace(spec, config.station);
            // An existing space may reach further than this format can hold, so the check uses the
            // range the store returned, not the one asked for.
            if (info.last > formatLast)
                throw UsageError("serial space '" + info.name + "' runs up to " +
                                 std::to_string(info.last) +
                                 ", beyond what the serial format holds (" +
                                 std::to_string(formatLast) + "): give --serial-format ascii");
            db->space_ = info.name;
            if (info.created)
                db->notice_("made serial space '" + info.name + "': " + std::to_string(info.first) +
                            " to " + std::to_string(info.last));
        }
        std::lock_guard lock(db->mutex_);
        const size_t kept = db->spooled_;
        if (!db->flushSpool())
            throw UsageError(where + ": unreachable while writing the results kept in " +
                             spoolPath);
        if (kept) db->notice_("wrote " + std::to_string(kept) + " results kept in " + spoolPath);
        // Has to follow the replay: an attempt whose end was still in the spool looks open in the
        // database and would be closed as interrupted although it had finished.
        const size_t closed = db->store_->closeOpen(config.station, vtlrecord::utcNow());
        if (closed)
            db->notice_("closed " + std::to_string(closed) + " attempt" + (closed == 1 ? "" : "s") +
                        " of station '" + config.station +
                        "' left open by an earlier run as interrupted");
    } catch (const DbError &error) {
        if (error.fault() == DbFault::kUnreachable)
            throw UsageError(where + " is unreachable: " + error.what());
        throw UsageError(where + ": " + error.what());
    }
    // PostgreSQL commits of several bays at once share the server's disk
    // flushes; a SQLite file has one writer at a time anyway.
    db->poolSize_ = url.engine == linedb::Engine::kPostgres ? kPostgresConnections : 1;
    try {
        std::vector<std::unique_ptr<linedb::LineStore>> made;
        // The connections are held in made until the loop ends; giving each back at once would let
        // the next call take the same one. The min() matters too: with 8 bays and a pool of 1, a
        // second call would wait forever, as none comes back meanwhile.
        for (size_t i = 0; i < std::min(bays, db->poolSize_); ++i) {
            uint64_t generation = 0;
            made.push_back(db->takeConnection(generation));
        }
        for (auto &store : made) db->giveConnection(std::move(store), 0);
    } catch (const DbError &error) {
        throw UsageError(where + " is unreachable: " + error.what());
    }
    // Started last, so nothing above runs beside the thread. The raw pointer stays valid because
    // the destructor joins the thread.
    db->reconnector_ = std::thread([raw = db.get()] { raw->reconnectLoop(); });
    return db;
}

// Fills in what is known at the start and leaves the unit, image and outcome to the caller. The
// key joins station, bay, start time and a random tag, so two attempts of one bay with the same
// time text still get different keys; a tag of 255 ends the key in 00000000000000ff.
linedb::Attempt StationDb::newAttempt(const std::string &bay, int attempt) const {
    // One generator serves all callers and is not thread-safe, hence its own lock.
    static std::mutex randomMutex;
    static std::mt19937_64 random{std::random_device{}()};
    uint64_t tag;
    {
        std::lock_guard lock(randomMutex);
        tag = random();
    }
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)tag);
    Attempt a;
    a.startedAt = vtlrecord::utcNow();
    a.key = config_.station + "/" + bay + "/" + a.startedAt + "/" + hex;
    a.station = config_.station;
    a.bay = bay;
    a.operatorName = config_.operatorName;
    a.workOrder = config_.workOrder;
    a.space = space_;
    a.attempt = attempt;
    return a;
}

size_t StationDb::closeOwnOpen() {
    std::lock_guard lock(mutex_);
    // With results still in the spool, the database shows finished attempts as open, and closing
    // them now would put them down as interrupted.
    if (!connected_ || spooled_ > 0) return 0;
    try {
        return store_->closeOpen(config_.station, vtlrecord::utcNow());
    } catch (const DbError &error) {
        lostConnection(error);
        return 0;
    }
}

std::vector<double> StationDb::attemptTimes() const {
    std::lock_guard lock(timeMutex_);
    return attemptTimes_;
}

size_t StationDb::spooled() const {
    std::lock_guard lock(mutex_);
    return spooled_;
}

// Callers hold mutex_. When several bays fail at once, the first switches the state and the others
// return here, so one outage gives one notice. Waking the loop saves waiting out its one-second
// pause.
void StationDb::lostConnection(const DbError &error) {
    if (!connected_) return;
    connected_ = false;
    dropConnections();
    if (notice_)
        notice_("database unreachable (" + std::string(error.what()) +
                "): no new unit starts; results are kept in " + config_.spoolPath +
                " until it is back");
    wake_.notify_all();
}

// Callers hold mutex_. The count goes up after the fsync, so it covers entries that are on disk.
bool StationDb::spool(const std::string &line) {
    if (!writeAll(spoolFd_, line + "\n") || ::fsync(spoolFd_) != 0) {
        if (notice_) notice_("result not kept: " + config_.spoolPath + ": " + errnoText());
        return false;
    }
    ++spooled_;
    return true;
}

// Callers hold mutex_. Replays the file from the top and empties it at the end, so after a
// connection lost halfway the earlier entries are sent again: with five entries and a loss at the
// third, the first two go twice. The store calls have to accept such repeats.
bool StationDb::flushSpool() {
    if (spooled_ == 0) return true;
    const std::string text = readAll(spoolFd_);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut short by a crash: never acknowledged
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        try {
            const json entry = json::parse(line);
            const Attempt a = attemptFrom(entry.at("attempt"));
            if (entry.at("op") == "start") {
                store_->attemptStarted(a);
            } else {
                std::optional<SerialMark> mark;
                if (entry.contains("mark"))
                    mark = SerialMark{entry["mark"].at("space"), entry["mark"].at("serial"),
                                      entry["mark"].at("unit_id"), entry["mark"].at("good")};
                store_->attemptEnded(a, mark);
            }
        } catch (const DbError &error) {
            // An unreachable database stops the replay and leaves the file whole. A refused or
            // unreadable entry is reported and passed over, so that it does not hold up the
            // entries behind it.
            if (error.fault() == DbFault::kUnreachable) {
                lostConnection(error);
                return false;
            }
            if (notice_)
                notice_("a kept result was refused by the database: " + std::string(error.what()));
        } catch (const json::exception &error) {
            if (notice_)
                notice_(config_.spoolPath + ": an entry that does not read: " + error.what());
        }
    }
    if (::ftruncate(spoolFd_, 0) != 0 || ::fsync(spoolFd_) != 0) {
        if (notice_) notice_(config_.spoolPath + ": cannot empty: " + errnoText());
        return false;
    }
    spooled_ = 0;
    return true;
}

// Writes kept results first, then pings at most once a second; within that second the last good
// answer stands, which saves a round trip.
bool StationDb::ready() {
    std::lock_guard lock(mutex_);
    if (!connected_) return false;
    if (spooled_ > 0 && !flushSpool()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPing_ < std::chrono::seconds(1)) return true;
    try {
        store_->session().query("SELECT 1");
        lastPing_ = now;
        return true;
    } catch (const DbError &error) {
        lostConnection(error);
        return false;
    }
}

// Sums the database time of one unit until its attempt ends: 0.02 s for the start, 0.01 s for the
// number and 0.03 s for the end become one entry of 0.06 s. Erasing the sum lets the unit's next
// attempt start from zero.
void StationDb::addTime(const std::string &unitId, double seconds, bool attemptEnds) {
    std::lock_guard lock(timeMutex_);
    double &pending = pendingTime_[unitId];
    pending += seconds;
    if (!attemptEnds) return;
    attemptTimes_.push_back(pending);
    pendingTime_.erase(unitId);
}

// Hands out an idle connection or opens a new one, and waits while poolSize_ are in use.
// generation lets giveConnection() tell whether an outage has passed since.
std::unique_ptr<linedb::LineStore> StationDb::takeConnection(uint64_t &generation) {
    std::unique_lock lock(poolMutex_);
    poolFree_.wait(lock, [&] { return !idle_.empty() || open_ < poolSize_; });
    generation = generation_;
    if (!idle_.empty()) {
        auto store = std::move(idle_.back());
        idle_.pop_back();
        return store;
    }
    // The place is counted before the lock is let go, so other threads cannot exceed the pool size
    // during the slow connect.
    ++open_;
    lock.unlock();
    try {
        linedb::SessionOptions options;
        options.connectTimeoutSeconds = config_.connectTimeoutSeconds;
        options.applicationName = "vtl-station " + config_.station;
        return linedb::LineStore::connect(linedb::parseDbUrl(config_.url), options);
    } catch (...) {
        // Gives the place back and wakes a waiter; without it, failed connects would use up the
        // pool and later calls would block.
        giveConnection(nullptr, generation);
        throw;
    }
}

void StationDb::giveConnection(std::unique_ptr<linedb::LineStore> store, uint64_t generation) {
    {
        std::lock_guard lock(poolMutex_);
        if (store && generation == generation_)
            idle_.push_back(std::move(store));
        else
            --open_;
    }
    poolFree_.notify_one();
}

// Closes the idle connections and leaves the borrowed ones counted until they come back: with 3
// open and 2 idle, open_ falls to 1, then to 0 when the last one returns with its old generation
// and is closed instead of reused.
void StationDb::dropConnections() {
    std::lock_guard lock(poolMutex_);
    ++generation_;
    open_ -= idle_.size();
    idle_.clear();
}

// Runs one call on a pooled connection without holding mutex_, so bays can write at the same time.
// After a refused statement the connection goes back to the pool; a lost one is dropped and
// switches the station to spooling. Either way the DbError goes on to the caller.
template <class Call>
bool StationDb::direct(Call call, std::string &error) {
    uint64_t generation = 0;
    std::unique_ptr<linedb::LineStore> store;
    try {
        store = takeConnection(generation);
        call(*store);
        giveConnection(std::move(store), generation);
        return true;
    } catch (const DbError &e) {
        error = e.what();
        const bool lost = e.fault() == DbFault::kUnreachable;
        giveConnection(lost ? nullptr : std::move(store), generation);
        if (lost) {
            std::lock_guard lock(mutex_);
            lostConnection(e);
        }
        throw;
    }
}

std::optional<uint64_t> StationDb::issue(const std::string &unitId, const std::string &bay,
                                         bool reuseFailed, std::string &error) {
    const auto begun = std::chrono::steady_clock::now();
    // The destructor charges the time on each way out, errors included. The attempt goes on after
    // this, so the last argument is false.
    struct Account {
        StationDb &db;
        const std::string &unit;
        std::chrono::steady_clock::time_point begun;
        ~Account() {
            db.addTime(
                unit,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(),
                false);
        }
    } account{*this, unitId, begun};
    {
        std::lock_guard lock(mutex_);
        if (!connected_) {
            error = "the database is unreachable: no number without it";
            return std::nullopt;
        }
    }
    std::optional<uint64_t> number;
    try {
        direct(
            [&](linedb::LineStore &store) {
                number = store.issue(space_, unitId, config_.station, bay, reuseFailed);
            },
            error);
        return number;
    } catch (const DbError &e) {
        error = e.fault() == DbFault::kUnreachable
                    ? "the database is unreachable: no number without it (" +
                          std::string(e.what()) + ")"
                    : std::string(e.what());
        return std::nullopt;
    }
}

// A start or an end: written at once while the database answers and the
// spool is empty, else (or when the write finds it gone) spooled.
void StationDb::write(const std::string &unitId, bool attemptEnds, const std::string &what,
                      const std::function<void(linedb::LineStore &)> &call,
                      const std::function<std::string()> &entry) {
    const auto begun = std::chrono::steady_clock::now();
    struct Account {
        StationDb &db;
        const std::string &unit;
        bool ends;
        std::chrono::steady_clock::time_point begun;
        ~Account() {
            db.addTime(
                unit,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(),
                ends);
        }
    } account{*this, unitId, attemptEnds, begun};
    {
        std::unique_lock lock(mutex_);
        // While older entries wait, new ones queue behind them even if the database is back, so
        // that an end cannot overtake its own start. entry is a function so that the JSON is built
        // only when it is spooled.
        if (!connected_ || spooled_ > 0) {
            spool(entry());
            return;
        }
    }
    std::string error;
    try {
        direct(call, error);
    } catch (const DbError &e) {
        // A refused entry is reported and not spooled, since a replay would send the same data
        // again; one that met an unreachable database is kept for later.
        if (e.fault() != DbFault::kUnreachable) {
            if (notice_) notice_(what + " not written: " + std::string(e.what()));
            return;
        }
        std::lock_guard lock(mutex_);
        spool(entry());
    }
}

void StationDb::started(const Attempt &attempt) {
    write(
        attempt.unitId, false, "attempt start",
        [&](linedb::LineStore &store) { store.attemptStarted(attempt); },
        [&] {
            return json{{"op", "start"}, {"attempt", attemptJson(attempt)}}.dump();
        });
}

void StationDb::ended(const Attempt &attempt, const std::optional<SerialMark> &mark) {
    write(
        attempt.unitId, true, "attempt result",
        [&](linedb::LineStore &store) { store.attemptEnded(attempt, mark); },
        [&] {
            json entry = {{"op", "end"}, {"attempt", attemptJson(attempt)}};
            if (mark)
                entry["mark"] = {{"space", mark->space},
                                 {"serial", mark->serial},
                                 {"unit_id", mark->unitId},
                                 {"good", mark->good}};
            return entry.dump();
        });
}

// A serial number is first turned into a unit: the last attempt found under it names the unit, and
// the second query returns that unit's attempts, with or without the number. A serial with no
// attempts gives an empty list.
std::vector<Attempt> StationDb::history(const std::string &unitId, std::optional<uint64_t> serial) {
    std::lock_guard lock(mutex_);
    if (!connected_) throw DbError(DbFault::kUnreachable, "the database is unreachable");
    try {
        linedb::AttemptQuery q;
        q.unitId = unitId;
        if (serial) {
            q.serial = serial;
            const auto bySerial = store_->attempts(q);
            if (bySerial.empty()) return {};
            q.serial.reset();
            q.unitId = bySerial.back().unitId;
        }
        return store_->attempts(q);
    } catch (const DbError &error) {
        if (error.fault() == DbFault::kUnreachable) lostConnection(error);
        throw;
    }
}

void StationDb::reconnectLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (stopping_) break;
        if (connected_ && spooled_ == 0) continue;
        if (!connected_) {
            // Connect without the lock: the workers' calls spool meanwhile
            // instead of waiting for the connect time-out.
            lock.unlock();
            std::unique_ptr<linedb::LineStore> fresh;
            try {
                linedb::SessionOptions options;
                options.connectTimeoutSeconds = config_.connectTimeoutSeconds;
                options.applicationName = "vtl-station " + config_.station;
                fresh = linedb::LineStore::connect(linedb::parseDbUrl(config_.url), options);
                fresh->session().query("SELECT 1");
            } catch (const DbError &) {
                fresh.reset();
            }
            lock.lock();
            if (!fresh || stopping_) continue;
            store_ = std::move(fresh);
            connected_ = true;
            lastPing_ = std::chrono::steady_clock::now();
        }
        const size_t kept = spooled_;
        // Still under the lock, so the kept results go out before a worker can add a new one. If
        // the connection is lost again here, connected_ is false and the next round starts over.
        if (flushSpool() && notice_)
            notice_("database back" +
                    (kept ? ": wrote the " + std::to_string(kept) + " results kept meanwhile"
                          : std::string()));
    }
}

}  // namespace station
