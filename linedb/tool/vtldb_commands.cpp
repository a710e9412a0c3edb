// vtl-db's commands.
#include "vtldb_commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "attempt_json.h"
#include "unit_record.h"

namespace vtldb {

namespace {

using linedb::Attempt;
using linedb::AttemptQuery;
using linedb::LineStore;
using nlohmann::json;

// Reads a whole unsigned number for both options and command arguments, with `what` naming the
// culprit in the message. Failures come out as std::invalid_argument, which runCommand turns into
// exit status 2.
uint64_t parseU64(const std::string &text, const std::string &what) {
    // std::all_of is true for an empty string, so emptiness is tested by itself. The digit test
    // has to come before std::stoull, which would accept leading blanks, a sign or trailing text:
    // "-1" would wrap to a huge number and "12x" would read as 12.
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit))
        throw std::invalid_argument(what + ": '" + text + "' is not a number");
    try {
        return std::stoull(text);
    } catch (const std::exception &) {
        // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold.
        // std::stoull's own exception is replaced so that callers have one type to catch.
        throw std::invalid_argument(what + ": " + text + " is out of range");
    }
}

// Formats a time at fixed width with leading zeros, so that comparing two such texts as strings
// also orders them in time. Zero seconds gives 1970-01-01T00:00:00.000Z; the milliseconds are
// constant because the input has whole seconds.
std::string utcText(std::time_t seconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char out[64];
    // struct tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// A CSV field, quoted when it must be.
std::string csvField(const std::string &text) {
    // A comma, quote or line break would be taken for CSV structure; text without them goes out as
    // it is.
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    // A quote inside a quoted field is written twice, so a"b becomes "a""b".
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Turns a JSON value into the bare text of a CSV cell. Strings are unwrapped because dump() would
// put JSON quotes around them, and null becomes an empty cell; numbers and nested values keep
// their JSON spelling.
std::string jsonText(const json &value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// Rows of JSON objects as CSV with the given columns.
void writeCsv(std::ostream &out, const std::vector<std::string> &columns,
              const std::vector<json> &rows) {
    for (size_t i = 0; i < columns.size(); ++i) out << (i ? "," : "") << csvField(columns[i]);
    out << "\n";
    for (const json &row : rows) {
        // The column list decides both order and content: a key that is not listed is dropped, and
        // a listed key the row lacks gives an empty cell, so the cells stay under their headings.
        // The contains() test must come first, since operator[] on a const json object requires
        // the key to exist.
        for (size_t i = 0; i < columns.size(); ++i)
            out << (i ? "," : "")
                << csvField(row.contains(columns[i]) ? jsonText(row[columns[i]]) : "");
        out << "\n";
    }
}

// These are the keys looked up in what linedb::recordJson returns, and also the heading line. A
// name that matches no key raises no error; its column is just empty. Changing the order changes
// the layout of the records and export output.
const std::vector<std::string> kRecordColumns = {
    "start",  "end",          "station",     "bay",     "operator",        "work_order", "unit_id",
    "serial", "result",       "failed_step", "attempt", "retries_allowed", "seconds",    "bytes",
    "image",  "image_sha256", "port",        "message", "boot_line"};

// Tests for presence, not for value, so a serial of 0 prints as "0" and a missing one as "-".
std::string serialText(const std::optional<uint64_t> &serial) {
    return serial ? std::to_string(*serial) : "-";
}

// Text columns padded to their widest cell.
void writeTable(std::ostream &out, const std::vector<std::vector<std::string>> &rows) {
    // Two passes are needed: the widths must be known from all rows before the first one can be
    // printed. The heading is an ordinary row here and counts towards the widths.
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length; the width list grows as longer ones turn up.
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The gap is the unused width plus two blanks: in a column 7 wide, a cell of 1 gets 8
            // blanks. The width is at least the cell's size, so the unsigned subtraction cannot
            // wrap. The last cell gets no padding, which keeps trailing blanks out of the output.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out << line << "\n";
    }
}

// Carries over the four options that narrow a list of attempts. Fields left alone, such as
// openOnly, keep AttemptQuery's defaults, and the serial space is not part of the query.
AttemptQuery queryOf(const Options &o) {
    AttemptQuery q;
    q.unitId = o.unit;
    q.serial = o.serial;
    q.station = o.station;
    q.since = o.since;
    return q;
}

// Finding the schema already there is reported but still returns 0, so a setup script can run the
// command again.
int cmdInit(LineStore &store, std::ostream &out) {
    if (store.init())
        out << "made the line schema (version " << linedb::kSchemaVersion << ")\n";
    else
        out << "the line schema is there already (version " << linedb::kSchemaVersion << ")\n";
    return 0;
}

int cmdMigrate(LineStore &store, std::ostream &out) {
    // migrate() returns the version it found, not the one it leaves behind; 0 stands for a
    // database that had no schema, and gets the same message as a fresh init.
    const int found = store.migrate();
    if (found == linedb::kSchemaVersion)
        out << "the schema is version " << found << " already: nothing to do\n";
    else if (found == 0)
        out << "made the line schema (version " << linedb::kSchemaVersion << ")\n";
    else
        out << "brought the schema from version " << found << " to " << linedb::kSchemaVersion
            << "\n";
    return 0;
}

int cmdOpen(const Options &o, LineStore &store, std::ostream &out) {
    AttemptQuery q = queryOf(o);
    q.openOnly = true;
    const auto rows = store.attempts(q);
    // JSON is handled before the empty check: a program reading the lines gets no output when
    // nothing is open, while a person gets the word "none".
    if (o.format == Format::kJson) {
        for (const Attempt &a : rows) out << linedb::recordJson(a).dump() << "\n";
        return 0;
    }
    if (rows.empty()) {
        out << "none\n";
        return 0;
    }
    std::vector<std::vector<std::string>> table = {
        {"STARTED", "STATION", "BAY", "UNIT", "SERIAL", "ATTEMPT"}};
    for (const Attempt &a : rows)
        table.push_back({a.startedAt, a.station, a.bay, a.unitId, serialText(a.serial),
                         std::to_string(a.attempt)});
    writeTable(out, table);
    return 0;
}

// Serves both `records` and `export`; parseOptions has already made sure that export comes with
// the CSV format. Text and JSON formats give the same output here, one object per line.
int cmdRecords(const Options &o, LineStore &store, std::ostream &out) {
    std::vector<json> rows;
    for (const Attempt &a : store.attempts(queryOf(o))) rows.push_back(linedb::recordJson(a));
    if (o.format == Format::kCsv) {
        writeCsv(out, kRecordColumns, rows);
    } else {
        for (const json &r : rows) out << r.dump() << "\n";
    }
    return 0;
}

// The last attempt of each unit, in the order units were last seen.
std::vector<json> unitRows(const std::vector<Attempt> &attempts) {
    // Holds pointers into `attempts`, so that vector must outlive this function's work. The rows
    // returned are copies and do not depend on it.
    std::map<std::string, const Attempt *> last;
    std::map<std::string, std::optional<uint64_t>> serial;
    for (const Attempt &a : attempts) {
        // An attempt that has no unit id belongs to no unit and would otherwise gather under an
        // empty name.
        if (a.unitId.empty()) continue;
        // Later entries overwrite earlier ones, so the result is right only if the attempts arrive
        // oldest first.
        last[a.unitId] = &a;
        // The serial is tracked apart from the last attempt, because that attempt may lack one. If
        // U1 got 7 on its first attempt and none is noted on its second, the row shows the second
        // attempt's result with serial 7.
        if (a.serial) serial[a.unitId] = a.serial;
    }
    std::vector<const Attempt *> order;
    for (const auto &[unit, a] : last) order.push_back(a);
    // The map runs in order of unit id; sorting by the attempt's id puts the unit seen most
    // recently at the end.
    std::sort(order.begin(), order.end(),
              [](const Attempt *x, const Attempt *y) { return x->id < y->id; });
    std::vector<json> rows;
    for (const Attempt *a : order) {
        const auto &s = serial[a->unitId];
        // A unit without a serial gets an explicit null, so the key is present in each row. The
        // time is when the attempt ended, or when it started if it has no end yet.
        rows.push_back({{"unit_id", a->unitId},
                        {"serial", s ? json(*s) : json(nullptr)},
                        {"result", a->status},
                        {"station", a->station},
                        {"bay", a->bay},
                        {"image_sha256", a->imageSha256},
                        {"time", a->endedAt.empty() ? a->startedAt : a->endedAt}});
    }
    return rows;
}

int cmdUnits(const Options &o, LineStore &store, std::ostream &out) {
    const auto rows = unitRows(store.attempts(queryOf(o)));
    if (o.format == Format::kCsv) {
        writeCsv(out, {"unit_id", "serial", "result", "station", "bay", "image_sha256", "time"},
                 rows);
    } else {
        for (const json &r : rows) out << r.dump() << "\n";
    }
    return 0;
}

// One unit's history: its number and every attempt at it.
int cmdHistory(const Options &o, LineStore &store, std::ostream &out, std::ostream &err) {
    AttemptQuery q;
    std::string unit;
    // Both commands come down to a unit id: `unit` is given it, `serial` has to find it. From
    // there on they share the same path.
    if (o.command == "unit") {
        unit = o.arguments.at(0);
    } else {
        const uint64_t serial = parseU64(o.arguments.at(0), "serial");
        // The unit the number is on now, or the attempts that wrote it.
        for (const linedb::SerialRow &r : store.serials(o.space))
            if (r.serial == serial) unit = r.unitId;
        // No unit holds the number at present, so the attempts are searched for it, and the last
        // one found names the unit.
        if (unit.empty()) {
            q.serial = serial;
            const auto rows = store.attempts(q);
            if (!rows.empty()) unit = rows.back().unitId;
        }
        if (unit.empty()) {
            err << "vtl-db: no unit has serial " << serial << " in space '" << o.space << "'\n";
            return 1;
        }
        // The serial was needed only to find the unit. Left in the query, it would hide the unit's
        // attempts that carry another number or none.
        q.serial.reset();
    }
    q.unitId = unit;
    const auto attempts = store.attempts(q);
    std::optional<linedb::SerialRow> number;
    // A unit can have numbers in several spaces. The first row found is kept until one from the
    // requested space replaces it: with rows in spaces a and b and b requested, b wins whichever
    // comes first.
    for (const linedb::SerialRow &r : store.serials())
        if (r.unitId == unit && (!number || r.space == o.space)) number = r;
    // A number without attempts is still a history, as is an attempt without a number; the unit
    // counts as unknown only when both are lacking.
    if (attempts.empty() && !number) {
        err << "vtl-db: unit " << unit << " is not in the database\n";
        return 1;
    }
    if (o.format == Format::kJson) {
        json history = {{"unit_id", unit}, {"attempts", json::array()}};
        history["serial"] = number ? json(number->serial) : json(nullptr);
        // The space and state keys are left out when there is no number, whereas "serial" is then
        // present as null.
        if (number) {
            history["serial_space"] = number->space;
            history["serial_state"] = number->state;
        }
        for (const Attempt &a : attempts) history["attempts"].push_back(linedb::recordJson(a));
        out << history.dump() << "\n";
        return 0;
    }
    out << "unit " << unit;
    if (number)
        out << ": serial " << number->serial << " (space " << number->space << ", " << number->state
            << ", issued " << number->issuedAt << " by " << number->station << " " << number->bay
            << ")";
    else
        out << ": no serial number";
    out << "\n";
    std::vector<std::vector<std::string>> table = {
        {"STARTED", "STATION", "BAY", "OPERATOR", "RESULT", "STEP", "SECONDS", "IMAGE"}};
    for (const Attempt &a : attempts) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", a.seconds);
        // An attempt with no end shows "-" in place of its seconds. The image column holds the
        // first 12 characters of the hash, or fewer if the text is shorter; the JSON form above
        // goes through recordJson instead.
        table.push_back({a.startedAt, a.station, a.bay,
                         a.operatorName.empty() ? "-" : a.operatorName, a.status,
                         a.failedStep.empty() ? "-" : a.failedStep,
                         a.endedAt.empty() ? "-" : seconds, a.imageSha256.substr(0, 12)});
    }
    writeTable(out, table);
    return 0;
}

// What cmdStats gathers for one line of its output. Units are told apart within a group only, so a
// unit tried at two stations counts once under each when grouping by station.
struct Group {
    std::set<std::string> units;
    std::map<std::string, std::string> firstResult;  // unit -> result of its first attempt
    // Overwritten by each later finished attempt, so it ends as the unit's standing result.
    std::map<std::string, std::string> lastResult;
    std::map<std::string, uint64_t> failuresByStep;  // failed attempts
    // Counts rows, including those still running and those without a unit id, so it can exceed the
    // sum of the unit results.
    uint64_t attempts = 0;
};

int cmdStats(const Options &o, LineStore &store, std::ostream &out) {
    std::map<std::string, Group> groups;
    for (const Attempt &a : store.attempts(queryOf(o))) {
        // Without --by, one group named "all" takes everything. By hour, the first 13 characters
        // of the start time are kept: 2026-12-31T05:42:10.000Z falls under 2026-12-31T05:00.
        std::string key = "all";
        if (o.by == "station") key = a.station;
        if (o.by == "hour") key = a.startedAt.substr(0, 13) + ":00";
        if (o.by == "image") key = a.imageSha256.substr(0, 12) + " " + a.image;
        Group &g = groups[key];
        ++g.attempts;
        // Counted before the unit id is looked at, so a failure that came before the unit was
        // identified still shows up under its step. A failure that names no step goes under "?".
        if (a.status == "failed") ++g.failuresByStep[a.failedStep.empty() ? "?" : a.failedStep];
        if (a.unitId.empty()) continue;
        g.units.insert(a.unitId);
        // A running attempt makes its unit count in `units` but gives no result yet, so `units`
        // can be larger than good plus failed.
        if (a.status != "started") {
            // emplace does nothing if the unit has an entry, which keeps the earliest result,
            // while the assignment below keeps the latest. Both depend on attempts being oldest
            // first.
            g.firstResult.emplace(a.unitId, a.status);
            g.lastResult[a.unitId] = a.status;
        }
    }
    json all = json::array();
    for (const auto &[key, g] : groups) {
        uint64_t firstPass = 0, good = 0, failed = 0;
        // Takes the yield over units, not attempts. If A fails and then passes and B passes at
        // once, firstPass is 1 of 2, a yield of 0.5, while good is 2 and failed is 0. Any finished
        // result other than "ok" counts as failed.
        for (const auto &[unit, result] : g.firstResult) firstPass += result == "ok";
        for (const auto &[unit, result] : g.lastResult) {
            good += result == "ok";
            failed += result != "ok";
        }
        json row = {
            {"group", key},
            {"units", g.units.size()},
            {"attempts", g.attempts},
            {"good", good},
            {"failed", failed},
            {"first_pass_yield",
             g.firstResult.empty() ? 0.0 : double(firstPass) / double(g.firstResult.size())},
            {"failures_by_step", g.failuresByStep}};
        // With no grouping there is nothing to name; the table code below checks for the key and
        // prints "all" instead.
        if (o.by.empty()) row.erase("group");
        all.push_back(row);
    }
    if (o.format == Format::kJson) {
        // Without --by the output is a single object, with --by an array, even for one group. If
        // there were no attempts, it is an empty array in both cases.
        out << (o.by.empty() && !all.empty() ? all[0] : all).dump() << "\n";
        return 0;
    }
    if (groups.empty()) {
        out << "no attempts\n";
        return 0;
    }
    std::vector<std::vector<std::string>> table;
    table.push_back({o.by.empty() ? "" : "BY " + o.by, "UNITS", "GOOD", "FAILED", "ATTEMPTS",
                     "FIRST-PASS YIELD", "FAILURES BY STEP"});
    for (const json &row : all) {
        char yield[32];
        // The yield is kept as a fraction in the JSON and turned into a percentage here: 0.5
        // prints as 50.0%.
        std::snprintf(yield, sizeof yield, "%.1f%%", 100.0 * row["first_pass_yield"].get<double>());
        std::string steps;
        for (const auto &[step, count] : row["failures_by_step"].items())
            steps += (steps.empty() ? "" : "; ") + step + ": " + count.dump();
        table.push_back({row.contains("group") ? row["group"].get<std::string>() : "all",
                         row["units"].dump(), row["good"].dump(), row["failed"].dump(),
                         row["attempts"].dump(), yield, steps.empty() ? "-" : steps});
    }
    writeTable(out, table);
    return 0;
}

// Works in two stages: the journal is first replayed in memory to find how each number ended up,
// then one row per number goes to the store. Nothing is imported until the whole journal has been
// read.
int cmdImportJournal(const Options &o, LineStore &store, std::ostream &out, std::ostream &err) {
    const std::string path = o.arguments.at(0);
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("import-journal: cannot read " + path);
    linedb::SpaceSpec spec;
    spec.name = o.space;
    spec.first = o.first;
    spec.last = o.last;
    // The space is opened before the numbers that refer to it are imported, with the range limits
    // passed on only as far as the user gave them.
    store.openSpace(spec, "vtl-db");
    // The journal's last word on each number: issued, then good or failed.
    std::map<uint64_t, linedb::SerialRow> numbers;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty()) continue;
        // With exceptions turned off, a line that does not parse yields a discarded value. That is
        // not an object, so the next test catches broken JSON and incomplete entries alike, and
        // reading goes on.
        json j = json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("op") || !j.contains("serial") || !j.contains("unit")) {
            err << "vtl-db: " << path << ":" << lineNumber << ": not a journal entry, left out\n";
            continue;
        }
        const std::string op = j["op"].get<std::string>();
        const uint64_t serial = j["serial"].get<uint64_t>();
        // operator[] makes a blank row for a number not met before, whatever the operation is.
        // Such a row stays without a unit id unless an "issue" entry fills it.
        linedb::SerialRow &row = numbers[serial];
        const std::string time = j.value("time", "");
        if (op == "issue") {
            // An issue entry replaces the whole row, so a number issued again starts afresh. For
            // issue 7 followed by good 7, the row keeps the unit and issue time of the first line
            // and takes its state and update time from the second.
            row = {o.space,
                   serial,
                   j["unit"].get<std::string>(),
                   "issued",
                   "journal " + path,
                   j.value("channel", ""),
                   time,
                   time};
        } else if (op == "good" || op == "failed") {
            row.state = op;
            row.updatedAt = time;
        }
    }
    size_t taken = 0, clashes = 0;
    for (const auto &[serial, row] : numbers) {
        // The number had a result or some other entry but no issue that names a unit, so there is
        // nothing to tie it to.
        if (row.unitId.empty()) continue;
        std::string clash;
        // The map hands the numbers over in ascending order. One clash does not stop the rest; it
        // is reported, counted and reflected in exit status 1.
        if (store.importSerial(row, clash)) {
            ++taken;
        } else {
            ++clashes;
            err << "vtl-db: clash: " << clash << " (left as the database has it)\n";
        }
    }
    out << "imported " << taken << " numbers into space '" << o.space << "'";
    if (clashes) out << "; " << clashes << " clashes left as the database has them";
    out << "\n";
    return clashes ? 1 : 0;
}

// Imports line by line, so good records before and after a bad line are still taken. Bad lines
// make the exit status 1; records that are already known do not.
int cmdImportRecords(const Options &o, LineStore &store, std::ostream &out, std::ostream &err) {
    const std::string path = o.arguments.at(0);
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("import-records: cannot read " + path);
    std::string line;
    int lineNumber = 0;
    size_t taken = 0, known = 0, bad = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty()) continue;
        vtlrecord::UnitRecord r;
        json j;
        // One handler covers both a line that is not JSON and JSON whose fields raise a json
        // exception in fromJson. `j` is kept outside the block because the operator and work order
        // are read from it later.
        try {
            j = json::parse(line);
            r = vtlrecord::fromJson(j);
        } catch (const json::exception &error) {
            ++bad;
            err << "vtl-db: " << path << ":" << lineNumber << ": not a record (" << error.what()
                << "), left out\n";
            continue;
        }
        Attempt a;
        // The key is built from the record's own fields, so the same line yields the same key on a
        // second import and importAttempt can report it as known. Changing the parts or their
        // order would make records imported earlier look new.
        a.key = "import:" + r.host + ":" + r.channel + ":" + r.start + ":" + r.unitId + ":" +
                std::to_string(r.attempt);
        a.unitId = r.unitId;
        a.serial = r.serial;
        // The space gives a number its meaning, so it is set only along with one.
        if (r.serial) a.space = o.space;
        // A station given on the command line overrides the host name in the record, for the whole
        // file. The key above still uses the host, so importing again under another station does
        // not change it.
        a.station = o.station.empty() ? r.host : o.station;
        a.bay = r.channel;
        a.port = r.port;
        a.operatorName = j.value("operator", "");
        a.workOrder = j.value("work_order", "");
        a.image = r.image;
        a.imageSha256 = r.imageSha256;
        a.attempt = r.attempt;
        a.retries = r.retriesAllowed;
        a.status = r.result;
        a.failedStep = r.failedStep;
        a.message = r.message;
        a.startedAt = r.start;
        // A record without an end time is given its start, because an empty endedAt is how the
        // listings above recognise an attempt that has not ended.
        a.endedAt = r.end.empty() ? r.start : r.end;
        a.seconds = r.seconds;
        a.bytes = r.bytes;
        // The line is stored as it was read, which also preserves fields that have no place in
        // Attempt.
        a.record = line;
        if (store.importAttempt(a))
            ++taken;
        else
            ++known;
    }
    out << "imported " << taken << " records";
    if (known) out << "; " << known << " were in the database already";
    out << "\n";
    return bad ? 1 : 0;
}

}  // namespace

// Returns a string literal, so the caller has nothing to free. The commands and options listed
// here are kept by hand and must follow parseOptions and its argument table.
const char *usageText() {
    return "usage: vtl-db [--db URL] [--json | --csv] COMMAND [options]\n"
           "  URL: sqlite:PATH or postgresql://user@host:port/dbname[?sslmode=...]\n"
           "       (default: $VTL_DB; passwords go in ~/.pgpass, PGPASSFILE or PGPASSWORD)\n"
           "commands:\n"
           "  init                         make the line schema in an empty database\n"
           "  migrate                      bring an older schema up to this version\n"
           "  open                         attempts still open (or: none)\n"
           "  units [--station S] [--since T]         one JSON line per unit\n"
           "  records [--unit ID] [--serial N] [--station S] [--since T]\n"
           "                               every attempt, one JSON line each\n"
           "  unit ID | serial N [--serial-space NAME]  the history of one unit\n"
           "  stats [--by station|hour|image] [--station S] [--since T]\n"
           "                               units, first-pass yield, failures by step\n"
           "  import-journal FILE [--serial-space NAME] [--serial-first N] [--serial-last N]\n"
           "  import-records FILE [--serial-space NAME] [--station S]\n"
           "  export --csv                 every attempt as CSV\n"
           "  T: 2026-12-31, 2026-12-31T05:00, or back from now: 90m, 8h, 2d\n"
           "See vtl-db(1).\n";
}

std::string sinceText(const std::string &text) {
    // A time back from now is digits and one unit letter. The length test comes first because
    // end() - 1 needs a non-empty string, and a lone letter would otherwise pass as having nothing
    // but digits before it.
    if (text.size() >= 2 && std::all_of(text.begin(), text.end() - 1, ::isdigit) &&
        std::string("smhd").find(text.back()) != std::string::npos) {
        const uint64_t n = parseU64(text.substr(0, text.size() - 1), "--since");
        // Days need no test of their own, since the letter is already known to be one of the four.
        // For 90m this gives 90 times 60, so 5400 seconds are taken off the current time.
        const uint64_t unit = text.back() == 's'   ? 1
                              : text.back() == 'm' ? 60
                              : text.back() == 'h' ? 3600
                                                   : 86400;
        return utcText(std::time(nullptr) - std::time_t(n * unit));
    }
    // The length is tested first so that positions 4 and 7 exist.
    const bool looksLikeDate = text.size() >= 10 && std::isdigit((unsigned char)text[0]) &&
                               text[4] == '-' && text[7] == '-';
    if (!looksLikeDate)
        throw std::invalid_argument("--since: '" + text +
                                    "' is not a date (2026-12-31, 2026-12-31T05:00) or a time back "
                                    "from now (90m, 8h, 2d)");
    // A date is passed on as typed. As text, 2026-12-31 sorts before 2026-12-31T00:00:00.000Z, so
    // a plain date takes in that day from its start.
    return text;
}

Options parseOptions(const std::vector<std::string> &args, const char *envDb) {
    Options o;
    // Set before the arguments are read, so that --db overrides the environment.
    if (envDb) o.db = envDb;
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as the option's value and moves `i` past it, so the loop does
        // not read it again. It takes that argument even if it begins with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs an argument");
            return args[++i];
        };
        // Help and version return at once, ahead of the checks below, so they work without a
        // command or a database. runCommand has no branch for these two names; the caller has to
        // answer them itself.
        if (a == "--help" || a == "-h") {
            o.command = "help";
            return o;
        }
        if (a == "--version") {
            o.command = "version";
            return o;
        }
        if (a == "--db")
            o.db = value();
        else if (a == "--json")
            o.format = Format::kJson;
        else if (a == "--csv")
            o.format = Format::kCsv;
        else if (a == "--unit")
            o.unit = value();
        else if (a == "--serial")
            o.serial = parseU64(value(), "--serial");
        else if (a == "--station")
            o.station = value();
        else if (a == "--since")
            o.since = sinceText(value());
        else if (a == "--by")
            o.by = value();
        else if (a == "--serial-space")
            o.space = value();
        else if (a == "--serial-first")
            o.first = parseU64(value(), "--serial-first");
        else if (a == "--serial-last")
            o.last = parseU64(value(), "--serial-last");
        else if (a.size() > 1 && a[0] == '-')
            throw std::invalid_argument("unknown option " + a);
        else
            positional.push_back(a);
    }
    if (positional.empty()) throw std::invalid_argument("no command");
    o.command = positional[0];
    o.arguments.assign(positional.begin() + 1, positional.end());
    // Maps each command to the exact number of arguments it takes. A new command needs an entry
    // here as well as a branch in runCommand, or it is refused as unknown before it gets there.
    static const std::map<std::string, size_t> kArguments = {
        {"init", 0},           {"migrate", 0},        {"open", 0},   {"units", 0},
        {"records", 0},        {"unit", 1},           {"serial", 1}, {"stats", 0},
        {"import-journal", 1}, {"import-records", 1}, {"export", 0}};
    const auto known = kArguments.find(o.command);
    if (known == kArguments.end())
        throw std::invalid_argument("unknown command '" + o.command + "'");
    // This check is what lets the commands read arguments.at(0) without testing for it: `unit`
    // with no id stops here with "unit takes 1 argument".
    if (o.arguments.size() != known->second)
        throw std::invalid_argument(o.command + " takes " + std::to_string(known->second) +
                                    " argument" + (known->second == 1 ? "" : "s"));
    if (!o.by.empty() && o.by != "station" && o.by != "hour" && o.by != "image")
        throw std::invalid_argument("--by: '" + o.by + "' is not one of station, hour, image");
    if (!o.by.empty() && o.command != "stats") throw std::invalid_argument("--by is for stats");
    // The format is asked for explicitly, and checked after the loop, so --csv may stand before or
    // after the command.
    if (o.command == "export" && o.format != Format::kCsv)
        throw std::invalid_argument("export needs --csv");
    if (o.format == Format::kCsv && o.command != "export" && o.command != "units" &&
        o.command != "records")
        throw std::invalid_argument("--csv is for units, records and export");
    if (o.db.empty()) throw std::invalid_argument("no database: give --db URL or set VTL_DB");
    return o;
}

int runCommand(const Options &o, LineStore &store, std::ostream &out, std::ostream &err) {
    try {
        // init and migrate must come before checkVersion(), since they are meant for databases
        // whose schema is absent or older.
        if (o.command == "init") return cmdInit(store, out);
        if (o.command == "migrate") return cmdMigrate(store, out);
        store.checkVersion();
        if (o.command == "open") return cmdOpen(o, store, out);
        if (o.command == "units") return cmdUnits(o, store, out);
        if (o.command == "records" || o.command == "export") return cmdRecords(o, store, out);
        if (o.command == "unit" || o.command == "serial") return cmdHistory(o, store, out, err);
        if (o.command == "stats") return cmdStats(o, store, out);
        if (o.command == "import-journal") return cmdImportJournal(o, store, out, err);
        if (o.command == "import-records") return cmdImportRecords(o, store, out, err);
    } catch (const std::invalid_argument &error) {
        err << "vtl-db: " << error.what() << "\n";
        return 2;
    }
    err << "vtl-db: unknown command '" << o.command << "'\n";
    return 2;
}

}  // namespace vtldb
