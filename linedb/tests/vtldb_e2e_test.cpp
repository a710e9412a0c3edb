// vtl-db as a user runs it, over a line database filled through the store:
// JSON Lines where lines are asked for, text for people, CSV for a
// spreadsheet, imports that report clashes and overwrite nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "line_store.h"
#include "postgres_server.h"
#include "temp_dir.h"

namespace {

using namespace linedb;
using testing::HasSubstr;
using testsupport::run;
using testsupport::RunResult;

// The server is constructed at the first call, which only a PostgreSQL case makes, so a run
// filtered to SQLite starts none. Later cases share it, each with a database of its own.
testsupport::PostgresServer &server() {
    static testsupport::PostgresServer instance;
    return instance;
}

// parse throws on a line that is not JSON, so stray text among the output fails the test. Empty
// output gives an empty vector, which the filter that matches nothing relies on.
std::vector<nlohmann::json> jsonLines(const std::string &text) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Each test starts from a fresh database with the same four attempts of three units. SetUp fills
// it directly through LineStore, then db() runs the program as a child process on the same URL, so
// the tests check what another process reads from the stored rows.
class VtlDbTest : public testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        // PostgreSQL cases share one server, so each needs a new name, such as vtldb4242_0 and
        // then vtldb4242_1. A SQLite file lies in the fixture's own directory and can keep one
        // name.
        url_ = GetParam() == Engine::kSqlite
                   ? "sqlite:" + scratch_.path("line.db")
                   : server().createDatabase("vtldb" + std::to_string(::getpid()) + "_" +
                                             std::to_string(counter_++));
        auto s = LineStore::connect(parseDbUrl(url_));
        s->init();
        s->openSpace({"default", 7000, std::nullopt}, "st1");
        // Unit u1: failed at a write on st1, good on st2; u2: good at once;
        // u3: open (its station was killed).
        add(*s, "k1", "u1", "st1", "failed", "main image block 1, write", std::nullopt,
            "2026-12-31T04:10:00.000Z");
        // The number is drawn while the arguments are evaluated, before the attempt is written.
        // The order of these calls matters: u1 takes 7000, the first of the space, and u2 then
        // takes 7001, and the tests name both.
        add(*s, "k2", "u1", "st2", "ok", "", s->issue("default", "u1", "st2", "bay2", false),
            "2026-12-31T05:10:00.000Z");
        add(*s, "k3", "u2", "st1", "ok", "", s->issue("default", "u2", "st1", "bay1", false),
            "2026-12-31T05:20:00.000Z");
        // No attemptEnded follows, so this row stays open and shows up with the result "started".
        Attempt open = attempt("k4", "u3", "st1", "2026-12-31T05:30:00.000Z");
        s->attemptStarted(open);
    }
    static Attempt attempt(const std::string &key, const std::string &unit,
                           const std::string &station, const std::string &start) {
        Attempt a;
        a.key = key;
        a.unitId = unit;
        a.station = station;
        a.bay = "bay1";
        a.port = "/dev/ttyUSB0";
        a.operatorName = "ann";
        // The comma and the quotes are there for the CSV test, which needs a field that must be
        // quoted and escaped.
        a.workOrder = "WO-1, rev \"B\"";
        a.image = "fw.img";
        // 12 characters and 52 more make 64, the length of a SHA-256 in hex.
        a.imageSha256 = "0123456789ab" + std::string(52, 'f');
        a.startedAt = start;
        return a;
    }
    static void add(LineStore &s, const std::string &key, const std::string &unit,
                    const std::string &station, const std::string &result, const std::string &step,
                    std::optional<uint64_t> serial, const std::string &start) {
        Attempt a = attempt(key, unit, station, start);
        a.status = result;
        a.failedStep = step;
        a.serial = serial;
        a.space = "default";
        // The first 17 characters run up to the seconds: "2026-12-31T04:10:" becomes
        // "2026-12-31T04:10:30.000Z". This agrees with the 30 seconds below only for starts on a
        // full minute.
        a.endedAt = start.substr(0, 17) + "30.000Z";
        a.seconds = 30;
        a.bytes = 150000;
        s.attemptStarted(a);
        // Without a serial there is no number to mark, so the store gets no SerialMark. With one,
        // the mark is good only if the attempt ended "ok".
        s.attemptEnded(a, serial ? std::optional<SerialMark>(
                                       SerialMark{"default", *serial, unit, result == "ok"})
                                 : std::nullopt);
    }
    // The URL goes in through VTL_DB, so a test passes just the command. A --db among the
    // arguments takes precedence, as the usage cases show.
    RunResult db(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::binPath("vtl-db"));
        return run(args, {{"VTL_DB", url_}});
    }

    testsupport::TempDir scratch_{"vtl-db-test"};
    std::string url_;
    // Static because googletest makes a new fixture object for each test; an ordinary member would
    // start at 0 each time and repeat the database name.
    static inline int counter_ = 0;
};

TEST_P(VtlDbTest, RecordsAndUnitsAreJsonLines) {
    const RunResult all = db({"records"});
    ASSERT_EQ(all.status, 0) << all.err;
    const auto records = jsonLines(all.out);
    ASSERT_EQ(records.size(), 4u);
    for (const char *key : {"unit_id", "serial", "result", "failed_step", "attempt", "start", "end",
                            "image_sha256", "station", "operator", "work_order"})
        EXPECT_TRUE(records[0].contains(key)) << key;
    // Records come in order of their start, so the indexes 0 to 3 stand for k1 to k4.
    EXPECT_EQ(records[0]["result"], "failed");
    EXPECT_EQ(records[0]["failed_step"], "main image block 1, write");
    EXPECT_EQ(records[1]["serial"], 7000);
    EXPECT_EQ(records[3]["result"], "started");

    const struct {
        std::vector<std::string> args;
        size_t count;
    } filters[] = {
        {{"records", "--unit", "u1"}, 2},          {{"records", "--serial", "7001"}, 1},
        {{"records", "--station", "st2"}, 1},      {{"records", "--since", "2026-12-31T05:15"}, 2},
        {{"records", "--since", "2027-01-01"}, 0},
    };
    // The time 05:15 lets through k3 (05:20) and k4 (05:30). A filter that matches nothing still
    // exits with 0 and prints no lines.
    for (const auto &f : filters) {
        const RunResult r = db(f.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(jsonLines(r.out).size(), f.count) << f.args.back();
    }
    const auto units = jsonLines(db({"units"}).out);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0]["unit_id"], "u1");
    EXPECT_EQ(units[0]["serial"], 7000);
    // The unit's line shows its latest attempt: u1 failed on st1 and then went well on st2.
    EXPECT_EQ(units[0]["result"], "ok");
    EXPECT_EQ(units[0]["station"], "st2");
    EXPECT_EQ(units[2]["result"], "started");
    EXPECT_EQ(jsonLines(db({"units", "--station", "st1"}).out).size(), 3u)
        << "u1's attempt on st1 counts as st1's";
}

TEST_P(VtlDbTest, TextForPeopleJsonForScripts) {
    const RunResult unit = db({"unit", "u1"});
    EXPECT_EQ(unit.status, 0);
    EXPECT_THAT(unit.out, HasSubstr("unit u1: serial 7000 (space default, good"));
    EXPECT_THAT(unit.out, HasSubstr("main image block 1, write"));
    EXPECT_EQ(db({"serial", "7001"}).out.substr(0, 22), "unit u2: serial 7001 (");
    // A number that is not found exits with 1, apart from the 2 of usage errors, so a script can
    // tell them apart.
    const RunResult missing = db({"serial", "9999"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no unit has serial 9999"));
    const auto history = nlohmann::json::parse(db({"--json", "unit", "u1"}).out);
    EXPECT_EQ(history["serial"], 7000);
    EXPECT_EQ(history["attempts"].size(), 2u);

    const RunResult open = db({"open"});
    EXPECT_THAT(open.out, HasSubstr("u3"));
    EXPECT_THAT(open.out, HasSubstr("STATION"));

    const auto stats = nlohmann::json::parse(db({"--json", "stats"}).out);
    EXPECT_EQ(stats["units"], 3);
    // Only units with a finished attempt count: u1 failed its first, u2 passed, and u3 is still
    // open, which gives 1 of 2.
    EXPECT_DOUBLE_EQ(stats["first_pass_yield"].get<double>(), 0.5) << "u2 of u1 and u2";
    EXPECT_EQ(stats["failures_by_step"]["main image block 1, write"], 1);
    const auto byStation = nlohmann::json::parse(db({"--json", "stats", "--by", "station"}).out);
    ASSERT_EQ(byStation.size(), 2u);
    EXPECT_EQ(byStation[0]["group"], "st1");
    EXPECT_EQ(byStation[0]["failed"], 1);
    // The group is the start cut down to its hour: k1 began at 04:10 and falls under 04:00.
    EXPECT_THAT(db({"stats", "--by", "hour"}).out, HasSubstr("2026-12-31T04:00"));

    const RunResult csv = db({"export", "--csv"});
    std::istringstream lines(csv.out);
    std::string header, first;
    std::getline(lines, header);
    std::getline(lines, first);
    EXPECT_THAT(header, HasSubstr("start,end,station,bay,operator,work_order,unit_id,serial"));
    // Inside a quoted CSV field each quote is doubled, so rev "B" is written as rev ""B"".
    EXPECT_THAT(first, HasSubstr("\"WO-1, rev \"\"B\"\"\""));
    EXPECT_THAT(first, HasSubstr("\"main image block 1, write\""));
    // One header and four records, each ending in a newline; no field holds a newline of its own.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 5);
}

// A station's journal and records brought in: numbers stay with their
// units; a clash is reported and changes nothing.
TEST_P(VtlDbTest, ImportsReportClashesAndOverwriteNothing) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(scratch_.path("journal.jsonl"))
        << R"({"op":"issue","serial":7100,"unit":"j1","channel":"bay1","time":"t1"})"
           "\n"
        << R"({"op":"good","serial":7100,"unit":"j1","channel":"bay1","time":"t2"})"
           "\n"
        << R"({"op":"issue","serial":7000,"unit":"j2","channel":"bay2","time":"t3"})"
           "\n";
    const RunResult journal = db({"import-journal", scratch_.path("journal.jsonl")});
    // The clash over 7000 makes the exit status 1, yet 7100 is still imported. Its "issue" and
    // "good" lines count as one number.
    EXPECT_EQ(journal.status, 1);
    EXPECT_THAT(journal.out, HasSubstr("imported 1 numbers"));
    EXPECT_THAT(journal.err,
                HasSubstr("clash: number 7000 is unit u1's in the database, not unit j2's"));
    EXPECT_THAT(db({"unit", "j1"}).out, HasSubstr("serial 7100 (space default, good"));
    EXPECT_THAT(db({"unit", "u1"}).out, HasSubstr("serial 7000"));

    const std::string record =
        R"({"start":"2026-12-30T10:00:00.000Z","end":"2026-12-30T10:00:20.000Z","host":"old-host",)"
        R"("channel":"bay3","port":"/dev/ttyUSB3","unit_id":"j1","jedec_id":"","flash_size":0,)"
        R"("image":"fw.img","image_sha256":"ab","bytes":1,"serial":7100,"result":"ok",)"
        R"("failed_step":"","attempt":1,"retries":1,"seconds":20,"rate":1,"message":""})";
    // The same record twice and then a broken line: the first is imported, the second is found to
    // be there already, and the third turns the status to 1 without undoing the first.
    std::ofstream(scratch_.path("rec.jsonl")) << record << "\n" << record << "\nnot json\n";
    const RunResult records = db({"import-records", scratch_.path("rec.jsonl")});
    EXPECT_EQ(records.status, 1) << "a line that is not a record";
    EXPECT_THAT(records.out, HasSubstr("imported 1 records; 1 were in the database already"));
    const auto j1 = jsonLines(db({"records", "--unit", "j1"}).out);
    ASSERT_EQ(j1.size(), 1u);
    // The record has no station field; its "host" becomes the station.
    EXPECT_EQ(j1[0]["station"], "old-host");
    EXPECT_EQ(j1[0]["serial"], 7100);
}

TEST_P(VtlDbTest, UsageAndSchemaErrorsExitTwo) {
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"frobnicate"}, "unknown command"},
        {{"stats", "--by", "week"}, "not one of station, hour, image"},
        {{"records", "--since", "yesterday"}, "is not a date"},
        {{"export"}, "export needs --csv"},
        {{"--db", "postgresql://u:pw@h/db", "open"}, "PGPASSWORD"},
        {{"--db", "sqlite:/nonexistent/line.db", "open"}, "no such database file"},
    };
    for (const auto &c : cases) {
        const RunResult r = db(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.args[0];
    }
    auto s = LineStore::connect(parseDbUrl(url_));
    // Only the stored version number goes back to 1; the tables stay as init made them, so the
    // migration has to succeed over them.
    s->session().query("UPDATE vtl_schema SET version = 1");
    const RunResult old = db({"units"});
    EXPECT_EQ(old.status, 2);
    EXPECT_THAT(old.err, HasSubstr("run vtl-db migrate"));
    const RunResult migrate = db({"migrate"});
    EXPECT_EQ(migrate.status, 0) << migrate.err;
    EXPECT_THAT(migrate.out, HasSubstr("from version 1 to 2"));
}

INSTANTIATE_TEST_SUITE_P(Engines, VtlDbTest, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto &info) {
                             return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
