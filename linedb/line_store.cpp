// The line database's rules over either engine.
#include "line_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace linedb {

namespace {

// The key PostgreSQL's advisory lock takes while a schema is made or moved
// on, so two stations meeting an empty database do not both make it.
constexpr const char *kSchemaLockKey = "7423117";

// The order is a contract: attemptValues() binds its values in it, and attemptFrom() reads rows in
// it after a leading id. A new column changes all three and the count of 21 given to
// placeholders().
const char *const kAttemptColumns =
    "attempt_key, unit_id, space, serial, station, bay, port, operator, work_order, image, "
    "image_sha256, attempt, retries, status, failed_step, message, started_at, ended_at, "
    "seconds, bytes, record";

std::string number(uint64_t value) {
    return std::to_string(value);
}
// Empty text is stored as NULL, and text() below turns NULL back into empty text.
Value orNull(const std::string &text) {
    return text.empty() ? Value() : Value(text);
}
Value orNull(const std::optional<uint64_t> &value) {
    return value ? Value(number(*value)) : Value();
}
std::string text(const Value &value) {
    return value ? *value : std::string();
}
// NULL reads as 0, so a caller who must tell the two apart tests the value first. Text that is not
// a number makes stoull throw.
uint64_t toU64(const Value &value) {
    return value ? std::stoull(*value) : 0;
}

// The current time in UTC with milliseconds. The fields are padded to a fixed width, so comparing
// two such texts as strings also orders them by time.
std::string now() {
    using namespace std::chrono;
    const auto t = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(t);
    const int millis = int(duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return out;
}

// The 21 values in the order of kAttemptColumns. While endedAt is empty the attempt is open, and
// its end, seconds and bytes go in as NULL instead of a misleading zero.
std::vector<Value> attemptValues(const Attempt &a) {
    return {a.key,
            a.unitId,
            orNull(a.space),
            orNull(a.serial),
            a.station,
            a.bay,
            a.port,
            a.operatorName,
            a.workOrder,
            a.image,
            a.imageSha256,
            std::to_string(a.attempt),
            std::to_string(a.retries),
            a.status,
            a.failedStep,
            a.message,
            a.startedAt,
            orNull(a.endedAt),
            a.endedAt.empty() ? Value() : Value(std::to_string(a.seconds)),
            a.endedAt.empty() ? Value() : Value(number(a.bytes)),
            orNull(a.record)};
}

// Reads a row of id followed by kAttemptColumns. Each step moves i by one column, also where a
// value is NULL, or all later fields would shift.
Attempt attemptFrom(const Row &r) {
    Attempt a;
    size_t i = 0;
    a.id = std::stoll(text(r[i++]));
    a.key = text(r[i++]);
    a.unitId = text(r[i++]);
    a.space = text(r[i++]);
    // Left unset for NULL, so an attempt without a number differs from one with number 0.
    if (r[i]) a.serial = toU64(r[i]);
    ++i;
    a.station = text(r[i++]);
    a.bay = text(r[i++]);
    a.port = text(r[i++]);
    a.operatorName = text(r[i++]);
    a.workOrder = text(r[i++]);
    a.image = text(r[i++]);
    a.imageSha256 = text(r[i++]);
    a.attempt = std::stoi(text(r[i++]));
    a.retries = std::stoi(text(r[i++]));
    a.status = text(r[i++]);
    a.failedStep = text(r[i++]);
    a.message = text(r[i++]);
    a.startedAt = text(r[i++]);
    a.endedAt = text(r[i++]);
    a.seconds = r[i] ? std::stod(*r[i]) : 0;
    ++i;
    a.bytes = toU64(r[i++]);
    a.record = text(r[i++]);
    return a;
}

// The numbered parameters of a statement: placeholders(3, 2) gives "$3, $4".
std::string placeholders(size_t from, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? ", $" : "$") + std::to_string(from + i);
    return out;
}

}  // namespace

bool validSpaceName(const std::string &name) {
    // The limit of 24 also keeps sequenceName() short: 11 characters of prefix and 48 hex digits
    // make 59, below PostgreSQL's usual limit of 63, past which names are cut and could coincide.
    if (name.empty() || name.size() > 24) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// Writes each byte as two hex digits, so "A-1" gives vtl_serial_412d31. Different spaces get
// different sequences, also when they differ only in case, and the result holds nothing that needs
// escaping inside quotes.
std::string sequenceName(const std::string &space) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "vtl_serial_";
    for (unsigned char c : space) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string schemaSection(Engine engine, int version) {
    const std::string all = schemaText(engine);
    // The newline belongs to the marker: without it, a search for version 1 would also match
    // version 10.
    const std::string marker = "-- version " + std::to_string(version) + "\n";
    const size_t start = all.find(marker);
    if (start == std::string::npos) return {};
    // The section runs up to the next marker, or to the end of the text for the last version.
    const size_t end = all.find("-- version ", start + marker.size());
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Chooses the engine from the URL. The schema is not looked at here; that is left to init(),
// migrate() or checkVersion().
std::unique_ptr<LineStore> LineStore::connect(const DbUrl &url, const SessionOptions &options) {
    return std::make_unique<LineStore>(url.engine == Engine::kSqlite
                                           ? connectSqlite(url.path, options)
                                           : connectPostgres(url.path, options));
}

LineStore::LineStore(std::unique_ptr<SqlSession> session) : session_(std::move(session)) {}

// Gives 0 when there is no schema. The table is looked for first because selecting from a missing
// one is an error, and inside init()'s or migrate()'s transaction PostgreSQL would then refuse
// every further statement.
int LineStore::schemaVersion() {
    const auto exists =
        engine() == Engine::kSqlite
            ? session_->query(
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vtl_schema'")
            : session_->query(
                  "SELECT CASE WHEN to_regclass('vtl_schema') IS NULL THEN 0 ELSE 1 "
                  "END");
    if (exists.empty() || text(exists[0][0]) == "0") return 0;
    const auto rows = session_->query("SELECT version FROM vtl_schema");
    if (rows.empty() || !rows[0][0]) throw DbError(DbFault::kSchema, "the schema has no version");
    return std::stoi(*rows[0][0]);
}

// Runs the sections after `from` in order: from 0 that is version 1 up to kSchemaVersion, and from
// the current version it is none. It opens no transaction, so the caller's makes the steps succeed
// or fail together.
void LineStore::runSections(int from) {
    for (int v = from + 1; v <= kSchemaVersion; ++v) session_->script(schemaSection(engine(), v));
}

// Makes the schema in an empty database and returns true, or returns false when the current one is
// there already. Another version is refused by checkVersion(), never upgraded here.
bool LineStore::init() {
    Transaction t(*session_, true);
    if (engine() == Engine::kPostgres)
        session_->query(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
    // Read after the lock is held; read before it, the answer could be out of date by the time the
    // sections run.
    const int version = schemaVersion();
    if (version == kSchemaVersion) return false;
    if (version != 0) checkVersion();  // throws with the way out
    runSections(0);
    t.commit();
    return true;
}

// Returns the version found, not the one reached. An empty database counts as version 0 and gets
// all sections; a current one gets none.
int LineStore::migrate() {
    Transaction t(*session_, true);
    if (engine() == Engine::kPostgres)
        session_->query(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
    const int version = schemaVersion();
    if (version > kSchemaVersion)
        throw DbError(DbFault::kSchema,
                      "the database's schema is version " + std::to_string(version) +
                          ", newer than this program's (" + std::to_string(kSchemaVersion) +
                          "): use a newer vtl-db and vtl-station");
    runSections(version);
    t.commit();
    return version;
}

// Returns only when the versions are equal. The three other cases throw kSchema with a different
// remedy each.
void LineStore::checkVersion() {
    const int version = schemaVersion();
    if (version == kSchemaVersion) return;
    if (version == 0)
        throw DbError(DbFault::kSchema, "the database has no line schema: run vtl-db init");
    if (version < kSchemaVersion)
        throw DbError(DbFault::kSchema,
                      "the database's schema is version " + std::to_string(version) +
                          ", older than this program's (" + std::to_string(kSchemaVersion) +
                          "): run vtl-db migrate");
    throw DbError(DbFault::kSchema, "the database's schema is version " + std::to_string(version) +
                                        ", newer than this program's (" +
                                        std::to_string(kSchemaVersion) +
                                        "): install the vtl-station and vtl-db that made it");
}

// Makes the space if it is new, otherwise takes the range on record. Numbers the station was given
// explicitly must agree with that range; its defaults need not.
SpaceInfo LineStore::openSpace(const SpaceSpec &spec, const std::string &station) {
    if (!validSpaceName(spec.name))
        throw DbError(DbFault::kOther, "serial space '" + spec.name +
                                           "': use 1 to 24 letters, digits, '-', '_' or '.'");
    SpaceInfo info;
    info.name = spec.name;
    const uint64_t first = spec.first.value_or(spec.defaultFirst);
    // A default end never lies below the start: a first number of 5000 with a default last of 999
    // gives 5000 to 5000. An explicit last is kept as given and checked below.
    const uint64_t last = spec.last.value_or(std::max(spec.defaultLast, first));
    if (last < first)
        throw DbError(DbFault::kOther, "serial space '" + spec.name + "': the last number (" +
                                           number(last) + ") is below the first (" + number(first) +
                                           ")");
    Transaction t(*session_, true);
    // $2 fills both first_serial and next_serial, so issuing starts at the first number. RETURNING
    // yields a row only if this call inserted it, which tells the maker from a station that found
    // the space there.
    const auto made = session_->query(
        "INSERT INTO serial_spaces (name, first_serial, last_serial, next_serial, created_at, "
        "created_by) VALUES ($1, $2, $3, $2, $4, $5) ON CONFLICT (name) DO NOTHING RETURNING name",
        {spec.name, number(first), number(last), now(), station});
    info.created = !made.empty();
    // Made in the same transaction as the row, so neither exists without the other. SQLite needs
    // no sequence; it counts in next_serial.
    if (info.created && engine() == Engine::kPostgres)
        session_->script("CREATE SEQUENCE \"" + sequenceName(spec.name) + "\" MINVALUE " +
                         number(first) + " MAXVALUE " + number(last) + " START " + number(first) +
                         " NO CYCLE");
    // Read back because an existing row wins over the range asked for.
    const auto rows = session_->query(
        "SELECT first_serial, last_serial FROM serial_spaces WHERE name = $1", {spec.name});
    t.commit();
    info.first = toU64(rows.at(0)[0]);
    info.last = toU64(rows.at(0)[1]);
    // A space made just now holds exactly the numbers asked for, so a difference can arise only
    // with one that was there before.
    std::string differs;
    if (spec.first && *spec.first != info.first) differs = "--serial-first " + number(*spec.first);
    if (spec.last && *spec.last != info.last)
        differs += (differs.empty() ? "" : " and ") + ("--serial-last " + number(*spec.last));
    if (!differs.empty())
        throw DbError(DbFault::kSchema,
                      "serial space '" + spec.name + "' runs from " + number(info.first) + " to " +
                          number(info.last) + " in the database, but this station was given " +
                          differs +
                          " (leave them out to use the space as it is, or name another "
                          "space with --serial-space)");
    return info;
}

std::optional<uint64_t> LineStore::numberOf(const std::string &space, const std::string &unitId) {
    const auto rows = session_->query(
        "SELECT serial FROM serials WHERE space = $1 AND unit_id = $2", {space, unitId});
    if (rows.empty()) return std::nullopt;
    return toU64(rows[0][0]);
}

// Gives the lowest failed number to this unit, or nothing if there is none. Call it inside a
// transaction: on PostgreSQL the row lock must last until the update commits, and SKIP LOCKED lets
// a second station pass on to another number instead of waiting. On SQLite the write lock taken by
// issueSqlite() does that work.
std::optional<uint64_t> LineStore::reuseFailed(const std::string &space, const std::string &unitId,
                                               const std::string &station, const std::string &bay) {
    const auto rows = session_->query(
        engine() == Engine::kPostgres
            ? "SELECT serial FROM serials WHERE space = $1 AND state = 'failed' ORDER BY serial "
              "LIMIT 1 FOR UPDATE SKIP LOCKED"
            : "SELECT serial FROM serials WHERE space = $1 AND state = 'failed' ORDER BY serial "
              "LIMIT 1",
        {space});
    if (rows.empty()) return std::nullopt;
    const uint64_t serial = toU64(rows[0][0]);
    // Overwrites the earlier unit's id, so numberOf() no longer finds a number for that unit.
    session_->query(
        "UPDATE serials SET unit_id = $3, state = 'issued', station = $4, bay = $5, issued_at = "
        "$6, "
        "updated_at = $6 WHERE space = $1 AND serial = $2",
        {space, number(serial), unitId, station, bay, now()});
    return serial;
}

uint64_t LineStore::issue(const std::string &space, const std::string &unitId,
                          const std::string &station, const std::string &bay, bool reuse) {
    // The id is how numberOf() recognises a unit that already has a number; without one, units
    // could not be told apart.
    if (unitId.empty())
        throw DbError(DbFault::kOther, "the unit reports no id, so it cannot be given a number");
    return engine() == Engine::kSqlite ? issueSqlite(space, unitId, station, bay, reuse)
                                       : issuePostgres(space, unitId, station, bay, reuse);
}

uint64_t LineStore::issueSqlite(const std::string &space, const std::string &unitId,
                                const std::string &station, const std::string &bay, bool reuse) {
    // The write lock is taken first, so nobody else reads next_serial until
    // this number is committed.
    Transaction t(*session_, true);
    // The unit's own number comes first, so asking again, after a restart for example, returns the
    // same number and uses up no new one.
    if (auto own = numberOf(space, unitId)) {
        t.commit();
        return *own;
    }
    if (reuse) {
        if (auto again = reuseFailed(space, unitId, station, bay)) {
            t.commit();
            return *again;
        }
    }
    const auto rows = session_->query(
        "SELECT next_serial, last_serial FROM serial_spaces WHERE name = $1", {space});
    if (rows.empty()) throw DbError(DbFault::kOther, "no serial space '" + space + "'");
    const uint64_t next = toU64(rows[0][0]), last = toU64(rows[0][1]);
    // next_serial may stand one past the end: with a last number of 100, issuing 100 leaves 101,
    // and the next call stops here.
    if (next > last)
        throw DbError(
            DbFault::kExhausted,
            "serial space '" + space + "' has no numbers left (the last is " + number(last) + ")");
    const std::string when = now();
    session_->query(
        "INSERT INTO serials (space, serial, unit_id, state, station, bay, issued_at, "
        "updated_at) VALUES ($1, $2, $3, 'issued', $4, $5, $6, $6)",
        {space, number(next), unitId, station, bay, when});
    // Committed together with the row above; either one alone would let a number be issued twice
    // or skipped.
    session_->query("UPDATE serial_spaces SET next_serial = $2 WHERE name = $1",
                    {space, number(next + 1)});
    t.commit();
    return next;
}

// Draws from a sequence, so stations need not wait for each other. A sequence does not go back
// when a transaction fails, hence the handling of drawn numbers below.
uint64_t LineStore::issuePostgres(const std::string &space, const std::string &unitId,
                                  const std::string &station, const std::string &bay, bool reuse) {
    const std::string sequence = sequenceName(space);
    // Rounds 0 to 3 make at most four tries; a conflict in the last one is passed on to the
    // caller.
    for (int round = 0;; ++round) {
        // Declared outside the try block so that the handler still knows which number was drawn;
        // empty means the failure came before the draw.
        std::optional<uint64_t> drawn;
        try {
            Transaction t(*session_, true);
            if (auto own = numberOf(space, unitId)) {
                t.commit();
                return *own;
            }
            if (reuse) {
                if (auto again = reuseFailed(space, unitId, station, bay)) {
                    t.commit();
                    return *again;
                }
            }
            const auto rows =
                session_->query("SELECT nextval($1::regclass)", {"\"" + sequence + "\""});
            // Noted before the insert, which is the step that can fail with the number already
            // used up.
            drawn = toU64(rows.at(0)[0]);
            session_->query(
                "INSERT INTO serials (space, serial, unit_id, state, station, bay, "
                "issued_at, updated_at) VALUES ($1, $2, $3, 'issued', $4, $5, $6, $6)",
                {space, number(*drawn), unitId, station, bay, now()});
            t.commit();
            return *drawn;
        } catch (const DbError &error) {
            if (error.fault() == DbFault::kExhausted) {
                // Asked once the failed transaction is rolled back.
                const auto range = session_->query(
                    "SELECT last_serial FROM serial_spaces WHERE name = $1", {space});
                throw DbError(DbFault::kExhausted,
                              "serial space '" + space + "' has no numbers left (the last is " +
                                  (range.empty() ? std::string("?") : text(range[0][0])) + ")");
            }
            // Another station gave this unit a number at the same moment:
            // the drawn number is burnt (put on record as such), and the
            // next round finds the unit's own.
            if (error.fault() != DbFault::kConflict || !drawn || round >= 3) throw;
            // The row has no unit and state 'void', which explains the gap in the numbers. If the
            // number itself is on record already, ON CONFLICT leaves that row as it is.
            session_->query(
                "INSERT INTO serials (space, serial, unit_id, state, station, bay, "
                "issued_at, updated_at) VALUES ($1, $2, NULL, 'void', $3, $4, $5, $5) "
                "ON CONFLICT DO NOTHING",
                {space, number(*drawn), station, bay, now()});
        }
    }
}

// Writes one row per attempt_key. A start does nothing if the key exists, so it cannot reopen an
// ended attempt; an end inserts the full row or completes the one there.
void LineStore::writeAttempt(const Attempt &a, bool ended) {
    std::string sql = std::string("INSERT INTO attempts (") + kAttemptColumns + ") VALUES (" +
                      placeholders(1, 21) + ") ON CONFLICT (attempt_key) DO ";
    // The columns not named here, such as station, bay, image and started_at, keep what the first
    // write stored.
    sql += ended
               ? "UPDATE SET unit_id = excluded.unit_id, space = excluded.space, serial = "
                 "excluded.serial, status = excluded.status, failed_step = "
                 "excluded.failed_step, message = excluded.message, ended_at = "
                 "excluded.ended_at, seconds = excluded.seconds, bytes = excluded.bytes, record = "
                 "excluded.record"
               : "NOTHING";
    session_->query(sql, attemptValues(a));
}

void LineStore::attemptStarted(const Attempt &attempt) {
    // Works on a copy forced into the open state; the empty endedAt makes attemptValues() store
    // NULL for the seconds and bytes as well.
    Attempt a = attempt;
    a.status = "started";
    a.endedAt.clear();
    a.record.clear();
    // The start is committed without waiting for the disk: lost only if
    // the machine (SQLite) or the server (PostgreSQL) itself fails before
    // the next commit that waits, and then the attempt's end (which waits,
    // as numbers do) writes it whole.
    if (engine() == Engine::kSqlite) {
        // SQLite does not let this setting change inside a transaction, so none is opened and the
        // single insert commits by itself.
        session_->script("PRAGMA synchronous=NORMAL");
        try {
            writeAttempt(a, false);
        } catch (...) {
            // Restored on failure too, because the setting belongs to the connection and would
            // otherwise weaken the commits of numbers that follow.
            session_->script("PRAGMA synchronous=FULL");
            throw;
        }
        session_->script("PRAGMA synchronous=FULL");
        return;
    }
    Transaction t(*session_, true);
    // LOCAL ends with the transaction, so nothing has to be set back afterwards.
    session_->script("SET LOCAL synchronous_commit TO off");
    writeAttempt(a, false);
    t.commit();
}

// Stores the result and the number's new state in one transaction, so a number is not marked good
// or failed without the attempt that says so.
void LineStore::attemptEnded(const Attempt &attempt, const std::optional<SerialMark> &mark) {
    Transaction t(*session_, true);
    writeAttempt(attempt, true);
    if (mark)
        session_->query(
            "UPDATE serials SET state = $4, updated_at = $5 WHERE space = $1 AND serial = $2 AND "
            "unit_id = $3",
            {mark->space, number(mark->serial), mark->unitId, mark->good ? "good" : "failed",
             now()});
    t.commit();
}

// Ends the attempts this station left open and returns how many there were. Other stations' open
// attempts may still be running and are not touched.
size_t LineStore::closeOpen(const std::string &station, const std::string &endedAt) {
    const auto rows = session_->query(
        "UPDATE attempts SET status = 'interrupted', ended_at = $2, message = 'the station "
        "stopped before the attempt ended' WHERE station = $1 AND status = 'started' RETURNING id",
        {station, endedAt});
    return rows.size();
}

// Joins the filters that are set with AND; with none set, every attempt is returned, in the order
// of the ids.
std::vector<Attempt> LineStore::attempts(const AttemptQuery &q) {
    std::string sql = std::string("SELECT id, ") + kAttemptColumns + " FROM attempts";
    std::vector<Value> params;
    std::vector<std::string> where;
    auto add = [&](const std::string &condition, const Value &value) {
        // Pushed before the condition is built, so the new size is the parameter's number: a
        // serial and a station give "serial = $1 AND station = $2".
        params.push_back(value);
        where.push_back(condition + " $" + std::to_string(params.size()));
    };
    if (!q.unitId.empty()) add("unit_id =", q.unitId);
    if (q.serial) add("serial =", number(*q.serial));
    if (!q.station.empty()) add("station =", q.station);
    if (!q.since.empty()) add("started_at >=", q.since);
    if (q.openOnly) where.push_back("status = 'started'");
    for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
    sql += " ORDER BY id";
    std::vector<Attempt> out;
    for (const Row &row : session_->query(sql, params)) out.push_back(attemptFrom(row));
    return out;
}

// An empty space name lists the numbers of all spaces.
std::vector<SerialRow> LineStore::serials(const std::string &space) {
    std::string sql =
        "SELECT space, serial, unit_id, state, station, bay, issued_at, updated_at FROM serials";
    std::vector<Value> params;
    if (!space.empty()) {
        sql += " WHERE space = $1";
        params.push_back(space);
    }
    sql += " ORDER BY space, serial";
    std::vector<SerialRow> out;
    for (const Row &r : session_->query(sql, params))
        out.push_back({text(r[0]), toU64(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5]),
                       text(r[6]), text(r[7])});
    return out;
}

std::vector<SpaceInfo> LineStore::spaces() {
    std::vector<SpaceInfo> out;
    for (const Row &r :
         session_->query("SELECT name, first_serial, last_serial FROM serial_spaces ORDER BY name"))
        out.push_back({text(r[0]), toU64(r[1]), toU64(r[2]), false});
    return out;
}

// Takes over a number issued elsewhere. A contradiction with the database returns false with the
// reason in clash, so the caller can go on with other rows; an unknown space throws. The returns
// before the commit have written nothing.
bool LineStore::importSerial(const SerialRow &row, std::string &clash) {
    Transaction t(*session_, true);
    const auto range = session_->query(
        "SELECT first_serial, last_serial FROM serial_spaces WHERE name = $1", {row.space});
    if (range.empty()) throw DbError(DbFault::kOther, "no serial space '" + row.space + "'");
    if (row.serial < toU64(range[0][0]) || row.serial > toU64(range[0][1])) {
        clash = "number " + number(row.serial) + " is outside serial space '" + row.space + "' (" +
                text(range[0][0]) + " to " + text(range[0][1]) + ")";
        return false;
    }
    const auto bySerial =
        session_->query("SELECT unit_id, state FROM serials WHERE space = $1 AND serial = $2",
                        {row.space, number(row.serial)});
    const auto byUnit = numberOf(row.space, row.unitId);
    // A void number has no unit, so it clashes with a row that names one and is shown as "(none)".
    if (!bySerial.empty() && text(bySerial[0][0]) != row.unitId) {
        clash = "number " + number(row.serial) + " is unit " +
                (bySerial[0][0] ? *bySerial[0][0] : std::string("(none)")) +
                "'s in the database, not unit " + row.unitId + "'s";
        return false;
    }
    // The opposite check: the number may be free while the unit already holds another.
    if (byUnit && *byUnit != row.serial) {
        clash = "unit " + row.unitId + " has number " + number(*byUnit) + " in the database, not " +
                number(row.serial);
        return false;
    }
    if (bySerial.empty()) {
        session_->query(
            "INSERT INTO serials (space, serial, unit_id, state, station, bay, "
            "issued_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {row.space, number(row.serial), row.unitId, row.state, row.station, row.bay,
             row.issuedAt, row.updatedAt.empty() ? row.issuedAt : row.updatedAt});
    } else if (row.state != "issued") {
        // Reached when the same unit already has this number. An imported 'issued' is left out, so
        // it cannot set a good or failed number back.
        session_->query(
            "UPDATE serials SET state = $3, updated_at = $4 WHERE space = $1 AND serial = $2",
            {row.space, number(row.serial), row.state, row.updatedAt});
    }
    // Numbers on record are never drawn again.
    if (engine() == Engine::kSqlite) {
        // Moves the counter forward only: importing 105 with next_serial at 100 gives 106, while
        // importing 98 changes nothing.
        session_->query(
            "UPDATE serial_spaces SET next_serial = $2 WHERE name = $1 AND "
            "next_serial <= $3",
            {row.space, number(row.serial + 1), number(row.serial)});
    } else {
        const std::string seq = "\"" + sequenceName(row.space) + "\"";
        // The same rule for a sequence. A fresh one starting at 100 has last_value 100 and
        // is_called false, so the limit is 99 and importing 100 makes the next draw 101. Once 105
        // has been drawn, importing 100 selects no row and setval() does not run.
        session_->query("SELECT setval($1::regclass, $2, true) FROM " + seq +
                            " WHERE $2 >= CASE WHEN is_called THEN last_value ELSE last_value - 1 "
                            "END",
                        {seq, number(row.serial)});
    }
    t.commit();
    return true;
}

// Returns false when the key is on record, leaving that row unchanged, so the same records can be
// imported twice.
bool LineStore::importAttempt(const Attempt &a) {
    const auto rows = session_->query(std::string("INSERT INTO attempts (") + kAttemptColumns +
                                          ") VALUES (" + placeholders(1, 21) +
                                          ") ON CONFLICT (attempt_key) DO NOTHING RETURNING id",
                                      attemptValues(a));
    return !rows.empty();
}

}  // namespace linedb
