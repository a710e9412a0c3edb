// The store's rules on both engines: a real SQLite file and a real
// PostgreSQL server started for the test run.
#include "line_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "postgres_server.h"
#include "temp_dir.h"

namespace {

using namespace linedb;
using testing::HasSubstr;

// One server for the whole test program, stopped when it exits.
testsupport::PostgresServer &server() {
    static testsupport::PostgresServer instance;
    return instance;
}

std::string faultText(const std::function<void()> &body, DbFault expected) {
    try {
        body();
    } catch (const DbError &error) {
        EXPECT_EQ(int(error.fault()), int(expected)) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

AttemptQuery openOnly() {
    AttemptQuery q;
    q.openOnly = true;
    return q;
}
AttemptQuery where_unitId(const std::string &unit) {
    AttemptQuery q;
    q.unitId = unit;
    return q;
}
AttemptQuery where_serial(std::optional<uint64_t> serial) {
    AttemptQuery q;
    q.serial = serial;
    return q;
}
AttemptQuery where_station(const std::string &station) {
    AttemptQuery q;
    q.station = station;
    return q;
}
AttemptQuery where_since(const std::string &since) {
    AttemptQuery q;
    q.since = since;
    return q;
}

class LineStoreTest : public testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        if (GetParam() == Engine::kSqlite) {
            url_ = parseDbUrl("sqlite:" + scratch_.path("line.db"));
        } else {
            static std::atomic<int> counter{0};
            const std::string name =
                "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
            url_ = parseDbUrl(server().createDatabase(name));
        }
    }
    std::unique_ptr<LineStore> store(bool initialised = true) {
        auto s = LineStore::connect(url_);
        if (initialised) s->init();
        return s;
    }
    Attempt attempt(const std::string &key, const std::string &unit, const std::string &station) {
        Attempt a;
        a.key = key;
        a.unitId = unit;
        a.station = station;
        a.bay = "bay1";
        a.port = "/dev/ttyUSB0";
        a.image = "fw.img";
        a.imageSha256 = std::string(64, 'a');
        a.startedAt = "2026-12-31T05:00:00.000Z";
        return a;
    }

    testsupport::TempDir scratch_{"vtl-linedb"};
    DbUrl url_;
};

// The journal's rules: a unit keeps its number, failed numbers stay with
// their units, --reuse-failed hands the lowest failed one on, and a space
// that ran out says so.
TEST_P(LineStoreTest, NumbersFollowTheJournalsRules) {
    auto s = store();
    s->openSpace({"small", 10, 13}, "st1");
    EXPECT_EQ(s->issue("small", "aa", "st1", "b1", false), 10u);
    EXPECT_EQ(s->issue("small", "bb", "st1", "b2", false), 11u);
    EXPECT_EQ(s->issue("small", "aa", "st2", "b9", false), 10u) << "the same unit, another station";
    Attempt failed = attempt("k1", "bb", "st1");
    failed.status = "failed";
    failed.endedAt = "2026-12-31T05:00:01.000Z";
    s->attemptEnded(failed, SerialMark{"small", 11, "bb", false});
    EXPECT_EQ(s->issue("small", "cc", "st1", "b1", false), 12u) << "a failed number is not reused";
    EXPECT_EQ(s->issue("small", "dd", "st1", "b1", true), 11u) << "unless asked to";
    EXPECT_FALSE(s->numberOf("small", "bb")) << "the failed unit lost it";
    EXPECT_EQ(s->issue("small", "ee", "st1", "b1", true), 13u);
    EXPECT_THAT(
        faultText([&] { s->issue("small", "ff", "st1", "b1", false); }, DbFault::kExhausted),
        HasSubstr("no numbers left (the last is 13)"));
    // Nothing was drawn for the refused unit, and every number has its unit.
    std::map<uint64_t, std::string> onRecord;
    for (const SerialRow &r : s->serials("small")) onRecord[r.serial] = r.unitId;
    EXPECT_EQ(onRecord,
              (std::map<uint64_t, std::string>{{10, "aa"}, {11, "dd"}, {12, "cc"}, {13, "ee"}}));
}

// Several stations (each its own connection) drawing numbers at once never
// get one number twice, leave no gap, and a unit asked for by all of them
// at once still gets one number.
TEST_P(LineStoreTest, StationsDrawingAtOnceNeverShareANumber) {
    store()->openSpace({"default", 1000, std::nullopt}, "setup");
    constexpr int kStations = 8, kUnits = 60;
    std::mutex mutex;
    std::vector<uint64_t> all;
    std::map<std::string, std::set<uint64_t>> shared;  // the unit all stations flash
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int st = 0; st < kStations; ++st)
        threads.emplace_back([&, st] {
            try {
                auto s = store(false);
                for (int u = 0; u < kUnits; ++u) {
                    const std::string unit = "s" + std::to_string(st) + "u" + std::to_string(u);
                    const uint64_t n =
                        s->issue("default", unit, "st" + std::to_string(st), "b", false);
                    const uint64_t common = s->issue("default", "common" + std::to_string(u % 5),
                                                     "st" + std::to_string(st), "b", false);
                    std::lock_guard lock(mutex);
                    all.push_back(n);
                    shared["common" + std::to_string(u % 5)].insert(common);
                }
            } catch (const DbError &error) {
                ++errors;
                ADD_FAILURE() << error.what();
            }
        });
    for (auto &t : threads) t.join();
    ASSERT_EQ(errors.load(), 0);
    for (const auto &[unit, numbers] : shared) EXPECT_EQ(numbers.size(), 1u) << unit;
    std::set<uint64_t> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "a number went to two units";
    // Every number from the first on is on record: with a unit, or burnt
    // by a race for a shared unit (PostgreSQL only).
    const auto rows = store(false)->serials("default");
    std::set<uint64_t> recorded;
    size_t burnt = 0;
    for (const SerialRow &r : rows) {
        recorded.insert(r.serial);
        if (r.state == "void") ++burnt;
    }
    EXPECT_EQ(rows.size(), size_t(kStations * kUnits + 5) + burnt);
    EXPECT_EQ(*recorded.begin(), 1000u);
    EXPECT_EQ(*recorded.rbegin(), 1000u + rows.size() - 1) << "a gap nobody recorded";
    if (GetParam() == Engine::kSqlite) {
        EXPECT_EQ(burnt, 0u);
    }
}

// A space keeps the range it was made with; a station given another is
// told so, with both ranges.
TEST_P(LineStoreTest, ASpaceKeepsItsRange) {
    auto s = store();
    const SpaceInfo made = s->openSpace({"line2", 5000, 5999}, "st1");
    EXPECT_TRUE(made.created);
    const SpaceInfo same = s->openSpace({"line2", std::nullopt, std::nullopt}, "st2");
    EXPECT_FALSE(same.created);
    EXPECT_EQ(same.first, 5000u);
    EXPECT_EQ(same.last, 5999u);
    EXPECT_NO_THROW(s->openSpace({"line2", 5000, 5999}, "st3"));
    EXPECT_THAT(faultText(
                    [&] {
                        s->openSpace({"line2", 6000, std::nullopt}, "st4");
                    },
                    DbFault::kSchema),
                HasSubstr("runs from 5000 to 5999 in the database, but this station was given "
                          "--serial-first 6000"));
    EXPECT_THAT(faultText(
                    [&] {
                        s->openSpace({"bad name", 1, 2}, "st4");
                    },
                    DbFault::kOther),
                HasSubstr("letters, digits"));
}

// The schema's version: an empty database, an older and a newer one each
// say which command to run; migrate brings the older one up; init run by
// several at once makes the schema once.
TEST_P(LineStoreTest, SchemaVersionRule) {
    {
        auto s = store(false);
        EXPECT_THAT(faultText([&] { s->checkVersion(); }, DbFault::kSchema),
                    HasSubstr("run vtl-db init"));
        // Version 1 as an older program left it.
        s->session().script(schemaSection(GetParam(), 1));
        EXPECT_EQ(s->schemaVersion(), 1);
        EXPECT_THAT(faultText([&] { s->checkVersion(); }, DbFault::kSchema),
                    HasSubstr("older than this program's (2): run vtl-db migrate"));
        EXPECT_THAT(faultText([&] { s->init(); }, DbFault::kSchema), HasSubstr("vtl-db migrate"));
        EXPECT_EQ(s->migrate(), 1);
        EXPECT_NO_THROW(s->checkVersion());
        EXPECT_EQ(s->migrate(), 2) << "nothing to do the second time";
        s->session().query("UPDATE vtl_schema SET version = 3");
        EXPECT_THAT(faultText([&] { s->checkVersion(); }, DbFault::kSchema),
                    HasSubstr("version 3, newer than this program's (2)"));
        EXPECT_THAT(faultText([&] { s->migrate(); }, DbFault::kSchema), HasSubstr("newer"));
    }
}

TEST_P(LineStoreTest, StationsMeetingAnEmptyDatabaseMakeTheSchemaOnce) {
    std::atomic<int> made{0}, failed{0}, waiting{0};
    std::vector<std::thread> threads;
    constexpr int kStations = 16;
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&] {
            // All connect at one moment: a new SQLite file's journal mode is
            // set while the others open it.
            ++waiting;
            while (waiting < kStations) std::this_thread::yield();
            try {
                if (LineStore::connect(url_)->init()) ++made;
            } catch (const DbError &error) {
                ++failed;
                ADD_FAILURE() << error.what();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(store(false)->schemaVersion(), kSchemaVersion);
}

// Attempts: written when they start, completed when they end (also when
// the start never reached the database, and twice without harm); a
// station's open rows are closed as interrupted, nobody else's.
TEST_P(LineStoreTest, AttemptsOpenCloseAndAreFound) {
    auto s = store();
    s->openSpace({"default", 1, std::nullopt}, "st1");
    s->attemptStarted(attempt("a1", "u1", "st1"));
    s->attemptStarted(attempt("a1", "u1", "st1"));  // sent again after a lost answer
    s->attemptStarted(attempt("a2", "u2", "st1"));
    s->attemptStarted(attempt("b1", "u3", "st2"));
    Attempt done = attempt("a1", "u1", "st1");
    done.status = "ok";
    done.serial = s->issue("default", "u1", "st1", "bay1", false);
    done.space = "default";
    done.endedAt = "2026-12-31T05:00:09.000Z";
    done.seconds = 9.5;
    done.bytes = 150000;
    done.record = "{\"result\":\"ok\"}";
    s->attemptEnded(done, SerialMark{"default", *done.serial, "u1", true});
    s->attemptEnded(done, SerialMark{"default", *done.serial, "u1", true});
    Attempt never = attempt("c1", "u4", "st1");
    never.status = "failed";
    never.failedStep = "connection";
    never.endedAt = "2026-12-31T05:00:02.000Z";
    s->attemptEnded(never, std::nullopt);

    EXPECT_EQ(s->attempts({}).size(), 4u);
    EXPECT_EQ(s->closeOpen("st1", "2026-12-31T06:00:00.000Z"), 1u) << "a2 only";
    EXPECT_EQ(s->closeOpen("st1", "2026-12-31T06:00:00.000Z"), 0u);
    const auto open = s->attempts(openOnly());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].key, "b1") << "another station's row stays open";
    const auto u1 = s->attempts(where_unitId("u1"));
    ASSERT_EQ(u1.size(), 1u);
    EXPECT_EQ(u1[0].status, "ok");
    EXPECT_EQ(u1[0].serial, done.serial);
    EXPECT_DOUBLE_EQ(u1[0].seconds, 9.5);
    EXPECT_EQ(u1[0].bytes, 150000u);
    EXPECT_EQ(u1[0].record, done.record);
    EXPECT_EQ(s->attempts(where_serial(done.serial)).at(0).key, "a1");
    EXPECT_EQ(s->attempts(where_unitId("u2")).at(0).status, "interrupted");
    EXPECT_EQ(s->attempts(where_unitId("u4")).at(0).failedStep, "connection");
    EXPECT_EQ(s->attempts(where_station("st2")).size(), 1u);
    EXPECT_EQ(s->attempts(where_since("2026-12-31T05:00:00.001Z")).size(), 0u);
    EXPECT_EQ(s->serials().at(0).state, "good");
}

// A journal's numbers brought in stay with their units; a clash changes
// nothing, and imported numbers are never drawn again.
TEST_P(LineStoreTest, ImportedNumbersStayWithTheirUnits) {
    auto s = store();
    s->openSpace({"default", 100, 199}, "st1");
    EXPECT_EQ(s->issue("default", "here", "st1", "b", false), 100u);
    const struct {
        SerialRow row;
        bool taken;
        const char *clash;
    } cases[] = {
        {{"default", 105, "j1", "good", "old", "bay1", "t", "t"}, true, ""},
        {{"default", 105, "j1", "good", "old", "bay1", "t", "t"}, true, ""},  // again: no change
        {{"default", 100, "j2", "issued", "old", "bay1", "t", "t"}, false, "unit here's"},
        {{"default", 106, "here", "issued", "old", "bay1", "t", "t"}, false, "has number 100"},
        {{"default", 250, "j3", "issued", "old", "bay1", "t", "t"}, false, "outside"},
    };
    for (const auto &c : cases) {
        std::string clash;
        EXPECT_EQ(s->importSerial(c.row, clash), c.taken) << c.row.serial;
        EXPECT_THAT(clash, HasSubstr(c.clash));
    }
    EXPECT_EQ(s->numberOf("default", "j1"), 105u);
    EXPECT_EQ(s->issue("default", "new", "st1", "b", false), 106u) << "above the imported number";
}

INSTANTIATE_TEST_SUITE_P(Engines, LineStoreTest,
                         testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto &info) {
                             return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

// A server that is not there: the error within the connect time-out; one
// that goes away mid-session: the next statement says it is unreachable,
// and the connection is made anew once it is back.
TEST(LineStorePostgres, ServerAwayAndBack) {
    const std::string url = server().createDatabase("away");
    {
        const auto start = std::chrono::steady_clock::now();
        const std::string nowhere = "postgresql://postgres@127.0.0.1:1/line";
        SessionOptions options;
        options.connectTimeoutSeconds = 2;
        faultText([&] { LineStore::connect(parseDbUrl(nowhere), options); }, DbFault::kUnreachable);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    auto s = LineStore::connect(parseDbUrl(url));
    s->init();
    s->openSpace({}, "st1");
    EXPECT_EQ(s->issue("default", "u1", "st1", "b", false), 1u);
    server().stop();
    EXPECT_THAT(
        faultText([&] { s->issue("default", "u2", "st1", "b", false); }, DbFault::kUnreachable),
        HasSubstr("postgresql"));
    faultText([&] { s->reconnect(); }, DbFault::kUnreachable);
    server().start();
    s->reconnect();
    EXPECT_EQ(s->issue("default", "u2", "st1", "b", false), 2u);
}

}  // namespace
