// The station's side of the line database (--db): the store behind a
// mutex, and a spool file for what could not be written while the database
// was away.
//
//  - open() connects (a clear error within the connect time-out when the
//    database cannot be reached), makes the schema in an empty database or
//    checks its version, opens the serial space, writes what an earlier run
//    left in the spool, and closes this station's attempts still open as
//    'interrupted'.
//  - issue() commits a number to a unit in the database, or fails: a
//    number is never made up while the database is away.
//  - started() and ended() write an attempt's row; while the database is
//    away (or the spool still holds older entries) they go to the spool
//    (each entry synced to disk before the call returns), and a thread of
//    the object's own writes the spool, in order, once the database is back.
//  - ready() is asked before a new unit starts: false while the database is
//    away (the bay then waits).
//
// The bays' starts, numbers and ends go through a few connections of their
// own (PostgreSQL: up to kPostgresConnections), so one bay's commit does not
// wait for another's; the spool and the reconnecting use the store.
//
// Ownership: owns the store, the bays' connections, the spool file (locked while open, so two
// stations of one name on a host cannot share it) and the reconnect thread
// (stopped when the object goes). Thread-safety: every member may be called
// from any thread; one mutex orders the store's use and the spool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "line_store.h"

namespace station {

class StationDb {
  public:
    using Notice = std::function<void(const std::string &)>;

    // `bays`: how many units may be in flight at once (the connections for
    // them are made here, not by the first units). Throws UsageError (the
    // program exits with status 2).
    static std::unique_ptr<StationDb> open(const DbConfig &config, const SerialConfig *serial,
                                           uint64_t formatLast, size_t bays, Notice notice);
    ~StationDb();
    StationDb(const StationDb &) = delete;
    StationDb &operator=(const StationDb &) = delete;

    const DbConfig &config() const { return config_; }
    const std::string &space() const { return space_; }

    // Whether a new unit may start: the database answers (asked at most
    // once a second) and the spool is empty.
    bool ready();
    // The unit's number, committed to it; nothing with `error` set when the
    // database is away or the space has no numbers left.
    std::optional<uint64_t> issue(const std::string &unitId, const std::string &bay,
                                  bool reuseFailed, std::string &error);
    void started(const linedb::Attempt &attempt);
    void ended(const linedb::Attempt &attempt, const std::optional<linedb::SerialMark> &mark);
    // One unit's attempts (by unit id, or by serial number: the unit it is
    // on); throws linedb::DbError when the database is away.
    std::vector<linedb::Attempt> history(const std::string &unitId, std::optional<uint64_t> serial);

    // Closes this station's open rows as 'interrupted' when the database
    // answers now (a stop at once); how many.
    size_t closeOwnOpen();
    // A new attempt's row with what this station puts on every attempt.
    linedb::Attempt newAttempt(const std::string &bay, int attempt) const;
    // Entries in the spool now.
    size_t spooled() const;
    // What the database added to each attempt that ended (its start, its
    // number and its end, waits for the connection included), in seconds.
    std::vector<double> attemptTimes() const;

    // Connections a station keeps to PostgreSQL for its bays' writes (made
    // as needed), besides the one for its own bookkeeping.
    static constexpr size_t kPostgresConnections = 16;

  private:
    StationDb(const DbConfig &config, Notice notice);
    void addTime(const std::string &unitId, double seconds, bool attemptEnds);
    // A connection for one call (waiting for one, or making one); throws
    // DbError when one cannot be made.
    std::unique_ptr<linedb::LineStore> takeConnection(uint64_t &generation);
    void giveConnection(std::unique_ptr<linedb::LineStore> store, uint64_t generation);
    void dropConnections();  // after a loss: the idle ones are dead too
    // Runs `call` on a pooled connection; a lost connection is noticed
    // (lostConnection) and the DbError thrown on.
    template <class Call>
    bool direct(Call call, std::string &error);
    void write(const std::string &unitId, bool attemptEnds, const std::string &what,
               const std::function<void(linedb::LineStore &)> &call,
               const std::function<std::string()> &entry);
    void lostConnection(const linedb::DbError &error);  // with mutex_ held
    bool spool(const std::string &line);                // with mutex_ held
    bool flushSpool();                                  // with mutex_ held; true when empty
    void reconnectLoop();

    DbConfig config_;
    Notice notice_;
    std::string space_;
    int spoolFd_ = -1;
    mutable std::mutex mutex_;
    std::unique_ptr<linedb::LineStore> store_;
    bool connected_ = true;
    size_t spooled_ = 0;
    std::chrono::steady_clock::time_point lastPing_{};
    // The bays' connections: idle ones, how many are open, and a generation
    // that a loss moves on (connections of an older one are dropped).
    std::mutex poolMutex_;
    std::condition_variable poolFree_;
    std::vector<std::unique_ptr<linedb::LineStore>> idle_;
    size_t open_ = 0, poolSize_ = 1;
    uint64_t generation_ = 0;
    // Time spent for attempts not yet ended, by unit id; then per attempt.
    mutable std::mutex timeMutex_;
    std::map<std::string, double> pendingTime_;
    std::vector<double> attemptTimes_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread reconnector_;
};

// The spool's default file: $XDG_STATE_HOME (or ~/.local/state)
// /vtl-station/NAME.spool.jsonl.
std::string defaultSpoolPath(const std::string &station);

}  // namespace station
