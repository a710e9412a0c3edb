// The line database: the serial spaces, which number went to which unit,
// and every attempt at a unit, shared by the stations of a line. The same
// rules hold on SQLite and PostgreSQL:
//  - a number is committed to one unit id (its transaction done) before
//    issue() returns it, so a number on a unit is always on record;
//  - the same unit keeps its number, whichever station flashes it again;
//  - a failed unit's number is not given to another unit unless the caller
//    asks to reuse failed numbers (the lowest goes first; the failed unit
//    loses it);
//  - two stations never get one number, at any concurrency: SQLite takes a
//    space's next number under its write lock; PostgreSQL draws it from the
//    space's sequence and commits it with a unique key on (space, serial)
//    and on (space, unit id);
//  - every attempt is a row written when it starts and completed when it
//    ends; a station's rows still open when it starts again are closed as
//    'interrupted'.
//
// Ownership: a store owns its session. Thread-safety: one thread at a time
// (a station puts a mutex in front).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_url.h"
#include "sql_session.h"

namespace linedb {

// The version of the schema this program reads and writes.
constexpr int kSchemaVersion = 2;

struct SpaceSpec {
    std::string name = "default";
    std::optional<uint64_t> first;  // given by the station (--serial-first)
    std::optional<uint64_t> last;   // given by the station (--serial-last)
    uint64_t defaultFirst = 1;
    uint64_t defaultLast = 0xFFFFFFFFull;
};

struct SpaceInfo {
    std::string name;
    uint64_t first = 0, last = 0;
    bool created = false;  // by this call
};

// One attempt at a unit, as a row.
struct Attempt {
    std::string key;  // the station's own name for it (unique)
    std::string unitId;
    std::string space;
    std::optional<uint64_t> serial;
    std::string station, bay, port, operatorName, workOrder;
    std::string image, imageSha256;
    int attempt = 1, retries = 0;
    std::string status = "started";  // started, ok, failed, interrupted
    std::string failedStep, message;
    std::string startedAt;
    std::string endedAt;  // empty while open
    double seconds = 0;
    uint64_t bytes = 0;
    std::string record;  // the station's JSON record of it, when ended
    int64_t id = 0;      // the database's order (read back only)
};

// How a serial number ended with its unit, written with the attempt's end.
struct SerialMark {
    std::string space;
    uint64_t serial = 0;
    std::string unitId;
    bool good = false;
};

struct SerialRow {
    std::string space;
    uint64_t serial = 0;
    std::string unitId;  // empty for a 'void' number
    std::string state;   // issued, good, failed, void
    std::string station, bay, issuedAt, updatedAt;
};

struct AttemptQuery {
    std::string unitId;
    std::optional<uint64_t> serial;
    std::string station;
    std::string since;  // ISO 8601 text: started at or after
    bool openOnly = false;
};

class LineStore {
  public:
    // Connects; touches no table. Throws DbError.
    static std::unique_ptr<LineStore> connect(const DbUrl &url, const SessionOptions &options = {});
    explicit LineStore(std::unique_ptr<SqlSession> session);

    Engine engine() const { return session_->engine(); }
    // Makes the connection anew. Throws DbError.
    void reconnect() { session_->reconnect(); }

    // The schema's version: 0 for a database without it.
    int schemaVersion();
    // Creates the schema in an empty database (true), or leaves one of this
    // version as it is (false); safe when several do it at once. Throws
    // DbError kSchema when the database holds another version.
    bool init();
    // Brings an older schema up to this program's; the version found (0
    // for an empty database, which gets the whole schema). Throws DbError
    // kSchema for a newer one.
    int migrate();
    // Throws DbError kSchema, naming the command to run, unless the schema
    // is this program's version.
    void checkVersion();

    // Creates the space when it is new (with the range `spec` gives, or the
    // defaults); checks a given range against an existing space. Throws
    // DbError kSchema with the difference when they disagree.
    SpaceInfo openSpace(const SpaceSpec &spec, const std::string &station);

    // The unit's number in `space`: its own, or a new one committed to it.
    // Throws DbError (kExhausted when the space has no numbers left).
    uint64_t issue(const std::string &space, const std::string &unitId, const std::string &station,
                   const std::string &bay, bool reuseFailed);
    std::optional<uint64_t> numberOf(const std::string &space, const std::string &unitId);

    // Writes the attempt's start (a second write of one key changes
    // nothing). Its commit does not wait for the disk flush.
    void attemptStarted(const Attempt &attempt);
    // Completes the attempt (writing it whole when its start never was),
    // with its serial number's outcome, in one transaction.
    void attemptEnded(const Attempt &attempt, const std::optional<SerialMark> &mark);
    // Closes the station's open attempts as 'interrupted'; how many.
    size_t closeOpen(const std::string &station, const std::string &endedAt);

    std::vector<Attempt> attempts(const AttemptQuery &query);
    std::vector<SerialRow> serials(const std::string &space = "");
    std::vector<SpaceInfo> spaces();

    // Puts a number on record for a unit as another record (a station's
    // journal) has it; false with `clash` set when the number or the unit
    // is on record otherwise (nothing is changed then).
    bool importSerial(const SerialRow &row, std::string &clash);
    // Writes an attempt read from a station's records; false when its key
    // is on record already.
    bool importAttempt(const Attempt &attempt);

    SqlSession &session() { return *session_; }

  private:
    void runSections(int from);
    uint64_t issueSqlite(const std::string &space, const std::string &unitId,
                         const std::string &station, const std::string &bay, bool reuseFailed);
    uint64_t issuePostgres(const std::string &space, const std::string &unitId,
                           const std::string &station, const std::string &bay, bool reuseFailed);
    std::optional<uint64_t> reuseFailed(const std::string &space, const std::string &unitId,
                                        const std::string &station, const std::string &bay);
    void writeAttempt(const Attempt &attempt, bool ended);

    std::unique_ptr<SqlSession> session_;
};

// The SQL name of a space's PostgreSQL sequence.
std::string sequenceName(const std::string &space);
// Whether `name` will do as a space's name (letters, digits, '-', '_', '.';
// 1 to 24 of them).
bool validSpaceName(const std::string &name);

// The schema file of an engine, as built into the program.
const char *schemaText(Engine engine);
// The SQL of the schema's section `version` (empty when there is none).
std::string schemaSection(Engine engine, int version);

}  // namespace linedb
