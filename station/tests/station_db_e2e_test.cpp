// vtl-station with the line database, end to end: the built program
// against emulated devices and a real SQLite file or PostgreSQL server,
// judged by the devices' flash, the database's rows and the records file.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "line_store.h"
#include "postgres_server.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using linedb::Engine;
using testing::HasSubstr;

constexpr uint32_t kSerialAt = 0x3F0000;

testsupport::PostgresServer &server() {
    static testsupport::PostgresServer instance;
    return instance;
}

class StationDbE2e : public ::testing::Test {
  protected:
    std::string image(const std::string &name, uint32_t appSize = 150000) {
        const auto boot = scratch_.write(name + ".boot", firmwareBytes(4000, 1));
        const auto app = scratch_.write(name + ".app", firmwareBytes(appSize, 2));
        const std::string ota = appSize > 200000 ? "0x200000,0x1000" : "0x40000,0x1000";
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path(name), "--ota",
                            ota, "--section", "boot=" + boot + ",sram=0x20000000", "--section",
                            "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }
    std::unique_ptr<Emulator> device(const std::string &name, const std::string &uid,
                                     std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--uid", uid});
        auto d =
            std::make_unique<Emulator>(scratch_.path(name), scratch_.path(name + ".flash"), extra);
        EXPECT_TRUE(d->ready()) << d->log();
        return d;
    }
    // vtl-station with the database and a serial number, plus `extra`.
    std::vector<std::string> station(const std::string &url, const std::string &name,
                                     std::vector<std::string> extra) {
        std::vector<std::string> args = {binPath("vtl-station"),
                                         "--db",
                                         url,
                                         "--station",
                                         name,
                                         "--db-spool",
                                         scratch_.path(name + ".spool"),
                                         "--serial-at",
                                         "0x3f0000",
                                         "--plain"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string newDatabase(Engine engine, const std::string &name) {
        if (engine == Engine::kSqlite) return "sqlite:" + scratch_.path(name + ".db");
        return server().createDatabase(name + std::to_string(::getpid()));
    }
    static std::unique_ptr<linedb::LineStore> open(const std::string &url) {
        return linedb::LineStore::connect(linedb::parseDbUrl(url));
    }
    static uint32_t serialOn(const Emulator &d) {
        const auto b = d.flash(kSerialAt, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    // unit id -> number, as the database has it.
    static std::map<std::string, uint64_t> numbers(linedb::LineStore &store) {
        std::map<std::string, uint64_t> out;
        for (const linedb::SerialRow &r : store.serials("default"))
            if (!r.unitId.empty()) out[r.unitId] = r.serial;
        return out;
    }

    TempDir scratch_{"vtl-station-db-e2e"};
};

class StationsOnOneDatabase : public StationDbE2e, public testing::WithParamInterface<Engine> {};

// Several stations on one database at once, each with its own units: every
// unit gets a number of its own, the numbers run without a gap, each unit
// holds the number the database gave it, and every attempt is a row with
// the station, operator and work order.
TEST_P(StationsOnOneDatabase, NeverOneNumberTwice) {
    const std::string url = newDatabase(GetParam(), "many");
    const std::string img = image("fw.img");
    const int stations = GetParam() == Engine::kPostgres ? 4 : 3, units = 3;
    std::vector<std::unique_ptr<Emulator>> devices;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> running;
    for (int s = 0; s < stations; ++s) {
        std::vector<std::string> args = {"--image",      img,          "--serial-first",
                                         "100",          "--operator", "op" + std::to_string(s),
                                         "--work-order", "WO-7"};
        for (int u = 0; u < units; ++u) {
            devices.push_back(device("d" + std::to_string(s) + std::to_string(u),
                                     "5" + std::to_string(s) + "0" + std::to_string(u)));
            args.insert(args.end(), {"--port", devices.back()->link()});
        }
        running.push_back(std::make_unique<testsupport::ChildProcess>(
            station(url, "st" + std::to_string(s), args)));
    }
    for (auto &p : running) {
        const auto status = p->waitForExit(120s);
        ASSERT_TRUE(status);
        EXPECT_EQ(testsupport::exitCode(*status), 0) << p->standardError();
    }
    auto store = open(url);
    const auto byUnit = numbers(*store);
    ASSERT_EQ(byUnit.size(), size_t(stations * units));
    std::set<uint64_t> distinct;
    for (const auto &[unit, serial] : byUnit) distinct.insert(serial);
    EXPECT_EQ(distinct.size(), byUnit.size()) << "a number on two units";
    EXPECT_EQ(*distinct.begin(), 100u);
    EXPECT_EQ(*distinct.rbegin(), 100u + byUnit.size() - 1) << "a gap";
    for (int s = 0; s < stations; ++s)
        for (int u = 0; u < units; ++u) {
            const std::string uid = "5" + std::to_string(s) + "0" + std::to_string(u);
            EXPECT_EQ(serialOn(*devices[size_t(s * units + u)]), byUnit.at(uid)) << uid;
        }
    const auto attempts = store->attempts({});
    ASSERT_EQ(attempts.size(), size_t(stations * units));
    for (const linedb::Attempt &a : attempts) {
        EXPECT_EQ(a.status, "ok");
        EXPECT_EQ(a.station, "st" + std::string(1, a.unitId[1]));
        EXPECT_EQ(a.operatorName, "op" + std::string(1, a.unitId[1]));
        EXPECT_EQ(a.workOrder, "WO-7");
        EXPECT_EQ(a.serial, byUnit.at(a.unitId));
        EXPECT_FALSE(a.endedAt.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StationsOnOneDatabase,
                         testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto &info) {
                             return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

// A station killed (SIGKILL) with units in flight, started again under its
// name: it closes the rows it left open as interrupted and says how many;
// then nothing is open, and every number is on its unit's record or on a
// unit with an interrupted attempt.
TEST_F(StationDbE2e, KilledStationClosesWhatItLeftOpen) {
    const std::string url = newDatabase(Engine::kPostgres, "killed");
    const std::string img = image("big.img", 900000);
    auto quick = device("quick", "a1");
    size_t leftOpen = 0;
    {
        auto slowB = device("b", "b2", {"--line-timing"});
        auto slowC = device("c", "c3", {"--line-timing"});
        testsupport::ChildProcess killed(station(url, "line1-st1",
                                                 {"--image", img, "--port", quick->link(), "--port",
                                                  slowB->link(), "--port", slowC->link()}));
        // Until the quick unit is done and both slow ones are under way.
        for (auto until = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            try {
                auto store = open(url);
                linedb::AttemptQuery q;
                size_t ok = 0, open = 0;
                for (const auto &a : store->attempts(q)) {
                    ok += a.status == "ok";
                    open += a.status == "started";
                }
                if (ok == 1 && open == 2) {
                    leftOpen = open;
                    break;
                }
            } catch (const linedb::DbError &) {
                // the schema is not made yet
            }
        }
        ASSERT_EQ(leftOpen, 2u) << killed.standardError();
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.waitForExit());
    }
    const uint32_t quickSerial = serialOn(*quick);
    auto b = device("b", "b2");
    auto c = device("c", "c3");
    const RunResult again = run(station(url, "line1-st1",
                                        {"--image", img, "--port", quick->link(), "--port",
                                         b->link(), "--port", c->link()}),
                                {}, 120s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("closed 2 attempts of station 'line1-st1' left open by an "
                                     "earlier run as interrupted"));
    EXPECT_EQ(serialOn(*quick), quickSerial) << "the same unit keeps its number";

    auto store = open(url);
    linedb::AttemptQuery openOnly;
    openOnly.openOnly = true;
    EXPECT_TRUE(store->attempts(openOnly).empty());
    std::map<std::string, std::set<std::string>> results;  // unit -> results of its attempts
    std::map<std::string, std::set<uint64_t>> okSerials;
    for (const auto &a : store->attempts({})) {
        results[a.unitId].insert(a.status);
        if (a.status == "ok" && a.serial) okSerials[a.unitId].insert(*a.serial);
    }
    EXPECT_EQ(results["b2"], (std::set<std::string>{"interrupted", "ok"}));
    EXPECT_EQ(results["c3"], (std::set<std::string>{"interrupted", "ok"}));
    for (const auto &[unit, serial] : numbers(*store))
        EXPECT_TRUE(okSerials[unit].count(serial) || results[unit].count("interrupted"))
            << unit << " " << serial;
    const auto byUnit = numbers(*store);
    EXPECT_EQ(serialOn(*b), byUnit.at("b2"));
    EXPECT_EQ(serialOn(*c), byUnit.at("c3"));
    EXPECT_EQ(byUnit.size(), 3u);
}

// The dashboard's port from the station's "dashboard on" line.
int dashboardPort(testsupport::ChildProcess &p) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        std::smatch m;
        const std::string err = p.standardError();
        if (std::regex_search(err, m, std::regex("dashboard on http://127\\.0\\.0\\.1:([0-9]+)/")))
            return std::stoi(m[1]);
        if (!p.running()) break;
    }
    return 0;
}

// PostgreSQL stopped while units are flashed one after another, and started
// again: the bays wait, saying why; no result is lost (every record of the
// records file is a row); no unit holds a number the database has not
// committed to it; the dashboard's history answers 503 while the database
// is away and the unit's history once it is back.
TEST_F(StationDbE2e, DatabaseStoppedAndStartedMidRun) {
    const std::string url = newDatabase(Engine::kPostgres, "away");
    const std::string img = image("fw.img");
    std::vector<std::unique_ptr<Emulator>> devices;
    std::vector<std::string> args = {
        "--image",   img,          "--jobs",   "1",
        "--retries", "2",          "--record", scratch_.path("rec.jsonl"),
        "--http",    "127.0.0.1:0"};
    for (int i = 0; i < 4; ++i) {
        devices.push_back(
            device("d" + std::to_string(i), "e" + std::to_string(i), {"--line-timing"}));
        args.insert(args.end(), {"--port", devices.back()->link()});
    }
    testsupport::ChildProcess st(station(url, "st-away", args));
    const int port = dashboardPort(st);
    ASSERT_NE(port, 0) << st.standardError();
    httplib::Client web("127.0.0.1", port);
    web.set_read_timeout(20, 0);
    std::string firstUnit;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         firstUnit.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
        for (const auto &a : open(url)->attempts({}))
            if (a.status == "ok") firstUnit = a.unitId;
    }
    ASSERT_FALSE(firstUnit.empty()) << st.standardError();
    server().stop();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until &&
         st.standardError().find("waiting - database unreachable") == std::string::npos;
         std::this_thread::sleep_for(100ms)) {
    }
    ASSERT_THAT(st.standardError(), HasSubstr("waiting - database unreachable"));
    auto away = web.Get("/api/history?unit=" + firstUnit);
    ASSERT_TRUE(away);
    EXPECT_EQ(away->status, 503);
    std::this_thread::sleep_for(2s);
    server().start();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until &&
         st.standardError().find("database back") == std::string::npos;
         std::this_thread::sleep_for(100ms)) {
    }
    auto back = web.Get("/api/history?unit=" + firstUnit);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
    EXPECT_EQ(nlohmann::json::parse(back->body)["attempts"][0]["result"], "ok");
    const auto status = st.waitForExit(120s);
    ASSERT_TRUE(status) << st.standardError();
    const std::string err = st.standardError();
    EXPECT_THAT(err, HasSubstr("database back"));

    auto store = open(url);
    std::map<std::string, linedb::Attempt> rows;  // by unit, start and attempt
    for (const auto &a : store->attempts({}))
        rows[a.unitId + " " + a.startedAt + " " + std::to_string(a.attempt)] = a;
    std::istringstream lines(testsupport::readText(scratch_.path("rec.jsonl")));
    size_t records = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto r = vtlrecord::fromJson(nlohmann::json::parse(line));
        ++records;
        const std::string key = r.unitId + " " + r.start + " " + std::to_string(r.attempt);
        ASSERT_TRUE(rows.count(key)) << "a result lost: " << line;
        EXPECT_EQ(rows[key].status, r.result) << line;
        EXPECT_EQ(rows[key].serial, r.serial) << line;
    }
    EXPECT_EQ(rows.size(), records) << "a row for every record, no other";
    const auto byUnit = numbers(*store);
    for (const auto &d : devices) {
        const uint32_t onUnit = serialOn(*d);
        if (onUnit == 0xFFFFFFFF) continue;  // never got one
        bool found = false;
        for (const auto &[unit, serial] : byUnit) found |= serial == onUnit;
        EXPECT_TRUE(found) << "number " << onUnit << " on a unit, not in the database";
    }
    EXPECT_EQ(testsupport::exitCode(*status) == 0, byUnit.size() == 4u) << err;
    EXPECT_EQ(std::filesystem::file_size(scratch_.path("st-away.spool")), 0u);
}

// What stops a station before any unit is touched (exit status 2): a
// password in the URL, a database that does not answer within the connect
// time-out, a schema older or newer than the station's, a serial range
// that is not the space's.
TEST_F(StationDbE2e, RefusedAtStart) {
    const std::string img = image("fw.img");
    auto d = device("d", "f1");
    const std::string sqlite = "sqlite:" + scratch_.path("line.db");
    // A server that takes the connection and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string silent =
        "postgresql://vtl@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/line?connect_timeout=2";

    run(station(sqlite, "st", {"--image", img, "--port", d->link()}));  // makes the schema
    auto store = open(sqlite);
    const struct {
        std::string url;
        std::string schemaVersion;  // set before the run ("" leaves it)
        std::vector<std::string> extra;
        const char *says;
    } cases[] = {
        {"postgresql://vtl:secret@127.0.0.1/line", "", {}, "PGPASSFILE"},
        {silent, "", {}, "is unreachable"},
        {sqlite, "", {"--serial-first", "9"}, "runs from 1 to 4294967295 in the database"},
        {sqlite, "1", {}, "older than this program's (2): run vtl-db migrate"},
        {sqlite, "3", {}, "newer than this program's (2)"},
    };
    for (const auto &c : cases) {
        if (!c.schemaVersion.empty())
            store->session().query("UPDATE vtl_schema SET version = " + c.schemaVersion);
        std::vector<std::string> extra = {"--image", img, "--port", d->link()};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = run(station(c.url, "st", extra), {}, 60s);
        EXPECT_EQ(r.status, 2) << c.url << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.url;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.url;
    }
    ::close(listener);
    EXPECT_EQ(open(sqlite)->attempts({}).size(), 1u) << "only the first run's unit";
}

}  // namespace
