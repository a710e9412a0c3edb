// The station's word about each bay, end to end: the built program in loop
// mode against emulated units that are pulled, swapped and put back as a
// line lead does, judged by the records, the serial journal, the API and
// the live event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::ChildProcess;
using vtlrecord::UnitRecord;

const std::string kToken = "bay-token-0123456789";

class BayE2e : public ::testing::Test {
  protected:
    // The dashboard's token file, private as the station wants it.
    std::string privateTokenFile() {
        const std::string path = scratch_.write("token", {kToken.begin(), kToken.end()});
        ::chmod(path.c_str(), 0600);
        return path;
    }

    // An image of a boot and an app section; a large app makes a unit take
    // a few seconds on a line that keeps its speed (--line-timing).
    std::string image(uint32_t appSize = 150000) {
        const std::string name = "fw" + std::to_string(appSize) + ".img";
        const auto boot = scratch_.write(name + ".boot", firmwareBytes(4000, 1));
        const auto app = scratch_.write(name + ".app", firmwareBytes(appSize, 2));
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path(name), "--ota",
                            "0x200000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                            "--section", "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }

    // A unit with id `uid` on the bay whose port is `bay`, its flash a file
    // of its own.
    std::unique_ptr<Emulator> unit(const std::string &bay, const std::string &uid,
                                   std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--uid", uid});
        auto d =
            std::make_unique<Emulator>(scratch_.path(bay), scratch_.path(uid + ".flash"), extra);
        EXPECT_TRUE(d->ready()) << d->log();
        return d;
    }

    std::unique_ptr<ChildProcess> station(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtl-station"));
        return std::make_unique<ChildProcess>(args);
    }

    // The station's dashboard port, from its standard error.
    static int dashboardPort(ChildProcess &st) {
        for (auto until = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            std::smatch m;
            const std::string err = st.standardError();
            if (std::regex_search(err, m, std::regex(R"(dashboard on http://127\.0\.0\.1:(\d+)/)")))
                return std::stoi(m[1]);
            if (!st.running()) break;
        }
        return 0;
    }

    std::vector<UnitRecord> records(const std::string &path) {
        std::vector<UnitRecord> out;
        std::istringstream lines(testsupport::readText(path));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(vtlrecord::fromJson(nlohmann::json::parse(line)));
        return out;
    }
    std::vector<UnitRecord> waitForRecords(const std::string &path, size_t count,
                                           std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::filesystem::exists(path) ? records(path).size() < count : true) {
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(50ms);
        }
        return std::filesystem::exists(path) ? records(path) : std::vector<UnitRecord>{};
    }

    // The serial journal's "issue" entries: number to unit id.
    static std::map<uint64_t, std::string> issued(const std::string &journal) {
        std::map<uint64_t, std::string> out;
        std::istringstream lines(testsupport::readText(journal));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j["op"] == "issue") out[j["serial"]] = j["unit"];
        }
        return out;
    }

    // Waits until the unit is well into its flash: the image's second 64 KiB
    // block has begun to be on it.
    static bool underWay(const Emulator &d, const std::string &img) {
        const auto bytes = readFile(img);
        const std::vector<uint8_t> second(bytes.begin() + 0x10000, bytes.begin() + 0x11000);
        for (int i = 0; i < 1500; ++i) {
            if (d.flash(0x10000, 0x1000) == second) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The channel named `name` in /api/channels, once `ready` says it is
    // as expected (or the last one seen after `limit`).
    static nlohmann::json channelWhen(httplib::Client &c, const std::string &name,
                                      const std::function<bool(const nlohmann::json &)> &ready,
                                      std::chrono::seconds limit = 60s) {
        nlohmann::json last;
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            auto res = c.Get("/api/channels", {{"Authorization", "Bearer " + kToken}});
            if (!res || res->status != 200) continue;
            for (const nlohmann::json &ch : nlohmann::json::parse(res->body))
                if (ch["name"] == name) last = ch;
            if (!last.is_null() && ready(last)) break;
        }
        return last;
    }

    static std::string urlEncoded(const std::string &text) {
        std::string out;
        for (unsigned char ch : text) {
            if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
                out += char(ch);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", ch);
                out += hex;
            }
        }
        return out;
    }

    TempDir scratch_{"vtl-bay-e2e"};
};

// A unit pulled in the middle of its flash. Put back (the same id): an
// ordinary retry, attempt 2. Swapped at once for another, or gone for good
// and another put on later: the pulled unit's attempt ends "unit removed"
// on its own record, and the new unit is attempt 1 with a record and a
// serial number of its own.
TEST_F(BayE2e, RetryNeverCrossesUnits) {
    const std::string img = image(600000);
    const struct {
        const char *name;
        const char *next;    // the id put on the bay after the pull
        bool afterRecord;    // the bay stays empty until the pulled unit's record is written
        const char *record;  // the pulled unit's last record: failed step, or "ok"
        const char *message;
    } cases[] = {
        {"put back", "aa", false, "ok", ""},
        {"swapped at once", "bb", false, "unit removed", "unit bb answered on the bay instead"},
        {"gone, another later", "bb", true, "unit removed",
         "the unit's port went away and stayed gone"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bay = "bay" + std::to_string(n);
        const std::string rec = scratch_.path(bay + ".jsonl");
        const std::string journal = scratch_.path(bay + ".serials");
        std::filesystem::remove(scratch_.path("aa.flash"));
        std::filesystem::remove(scratch_.path("bb.flash"));
        ++n;
        auto a = unit(bay, "aa", {"--line-timing"});
        auto st = station({"--image", img, "--loop", "--units", "1", "--retries", "1", "--plain",
                           "--record", rec, "--serial-at", "0x3f0000", "--serial-journal", journal,
                           "--port", scratch_.path(bay)});
        ASSERT_TRUE(underWay(*a, img)) << st->standardError();
        a->stop();
        a.reset();
        if (c.afterRecord) {
            ASSERT_EQ(waitForRecords(rec, 1).size(), 1u) << st->standardError();
        }
        auto next = unit(bay, c.next);
        const auto status = st->waitForExit(90s);
        ASSERT_TRUE(status) << "no unit ended good: " << st->standardError();
        const auto recs = records(rec);
        ASSERT_EQ(recs.size(), 2u) << st->standardError();
        EXPECT_EQ(recs[0].unitId, "aa");
        EXPECT_EQ(recs[0].attempt, 1);
        EXPECT_EQ(recs[0].retriesAllowed, 1);
        EXPECT_EQ(recs[0].result, "failed");
        EXPECT_FALSE(recs[0].serial) << "the pull came before the serial number";
        EXPECT_EQ(recs[1].result, "ok") << recs[1].failedStep << ": " << recs[1].message;
        EXPECT_EQ(recs[1].unitId, c.next);
        EXPECT_EQ(recs[1].serial, 1u);
        if (std::string(c.record) == "ok") {
            EXPECT_NE(recs[0].failedStep, "unit removed");
            EXPECT_EQ(recs[1].attempt, 2) << "the same unit again is its retry";
            EXPECT_EQ(testsupport::exitCode(*status), 0) << st->standardError();
        } else {
            EXPECT_EQ(recs[0].failedStep, c.record);
            EXPECT_THAT(recs[0].message, HasSubstr(c.message));
            EXPECT_EQ(recs[1].attempt, 1) << "another unit starts at attempt 1";
            EXPECT_EQ(testsupport::exitCode(*status), 1) << "a unit failed";
        }
        EXPECT_TRUE(next->flash(0, uint32_t(readFile(img).size())) == readFile(img));
        // The journal gave the number to the unit that holds it, and to no other.
        EXPECT_EQ(issued(journal), (std::map<uint64_t, std::string>{{1, c.next}}));
    }
}

// Two bays through the API: a good one and one whose units keep failing.
// Each tells its last unit; the failing one blocks after --max-failures
// units in a row, flashes nothing while blocked, and is resumed by its name
// (a port path, slashes and all) through POST /api/channels/NAME/resume.
TEST_F(BayE2e, LastResultsBlockingAndResumeThroughTheApi) {
    const std::string img = image();
    const std::string rec = scratch_.path("rec.jsonl");
    const std::string tokenFile = privateTokenFile();
    const std::vector<std::string> failing = {"--fault", "write@0x10000:6"};
    auto good = unit("good", "11");
    auto bad = unit("bad", "21", failing);
    const std::string badName = scratch_.path("bad");
    auto st = station({"--image",
                       img,
                       "--loop",
                       "--retries",
                       "0",
                       "--max-failures",
                       "2",
                       "--plain",
                       "--record",
                       rec,
                       "--serial-at",
                       "0x3f0000",
                       "--serial-journal",
                       scratch_.path("serials"),
                       "--http",
                       "127.0.0.1:0",
                       "--http-token",
                       tokenFile,
                       "--port",
                       scratch_.path("good"),
                       "--port",
                       badName});
    const int port = dashboardPort(*st);
    ASSERT_NE(port, 0) << st->standardError();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};

    auto ended = [](const nlohmann::json &ch) { return ch["state"] == "remove"; };
    const nlohmann::json g = channelWhen(c, scratch_.path("good"), ended);
    EXPECT_EQ(g["state_text"], "GOOD - remove");
    EXPECT_EQ(g["last_result"], "ok");
    EXPECT_EQ(g["last_unit_id"], "11");
    EXPECT_TRUE(g["last_serial"].is_number());
    EXPECT_TRUE(g["last_failed_step"].is_null());
    nlohmann::json b = channelWhen(c, badName, ended);
    EXPECT_EQ(b["state_text"], "FAILED - remove");
    EXPECT_EQ(b["last_result"], "failed");
    EXPECT_EQ(b["last_unit_id"], "21");
    EXPECT_TRUE(b["last_serial"].is_null());
    EXPECT_THAT(b["last_failed_step"].get<std::string>(), HasSubstr("main image block 1"));
    EXPECT_FALSE(b["last_message"].get<std::string>().empty());

    // Another failing unit in its place: the second failure in a row blocks.
    bad.reset();  // a unit is taken off, another put on
    bad = unit("bad", "22", failing);
    b = channelWhen(c, badName, [](const nlohmann::json &ch) { return ch["state"] == "blocked"; });
    EXPECT_THAT(b["state_text"].get<std::string>(),
                HasSubstr("BLOCKED - 2 failures in a row: main image block 1"));
    EXPECT_EQ(b["last_unit_id"], "22");
    auto metrics = c.Get("/metrics", bearer);
    ASSERT_TRUE(metrics);
    EXPECT_THAT(metrics->body, HasSubstr("vtl_station_channel_state{channel=\"" + badName +
                                         "\",state=\"blocked\"} 1"));
    EXPECT_THAT(metrics->body, HasSubstr("vtl_station_units_total{channel=\"" + badName +
                                         "\",result=\"failed\"} 2"));

    // A good unit put on the blocked bay is not touched until a person says so.
    bad.reset();
    bad = unit("bad", "23");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(records(rec).size(), 3u) << "a blocked bay flashed a unit";
    const std::string resume = "/api/channels/" + urlEncoded(badName) + "/resume";
    auto res = c.Post(resume, std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << "resuming needs the token";
    res = c.Post(resume, bearer, std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    b = channelWhen(c, badName, [](const nlohmann::json &ch) { return ch["last_result"] == "ok"; });
    EXPECT_EQ(b["state_text"], "GOOD - remove");
    EXPECT_EQ(b["last_unit_id"], "23");
    EXPECT_EQ(b["failed_in_a_row"], 0);
    EXPECT_TRUE(b["last_failed_step"].is_null()) << "the last error does not linger";
    EXPECT_EQ(b["last_error"], "");

    res = c.Post("/api/stop", bearer, std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    ASSERT_TRUE(st->waitForExit(30s));
    std::multiset<std::string> units;
    for (const UnitRecord &r : records(rec)) units.insert(r.unitId + ":" + r.result);
    EXPECT_EQ(units, (std::multiset<std::string>{"11:ok", "21:failed", "22:failed", "23:ok"}));
}

// The line's failure rate blocks every bay, also one whose unit waits for
// the one --jobs slot while another bay's unit fails: it starts nothing
// until it is resumed.
TEST_F(BayE2e, FailureRateBlocksTheQueuedBays) {
    const std::string img = image();
    const std::string rec = scratch_.path("rec.jsonl");
    const std::string tokenFile = privateTokenFile();
    auto failing = unit("first", "31", {"--fault", "write@0x10000:6"});
    auto st = station({"--image",
                       img,
                       "--loop",
                       "--jobs",
                       "1",
                       "--retries",
                       "0",
                       "--max-failure-rate",
                       "0/1",
                       "--plain",
                       "--record",
                       rec,
                       "--http",
                       "127.0.0.1:0",
                       "--http-token",
                       tokenFile,
                       "--port",
                       scratch_.path("first"),
                       "--port",
                       scratch_.path("second")});
    const int port = dashboardPort(*st);
    ASSERT_NE(port, 0) << st->standardError();
    httplib::Client c("127.0.0.1", port);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
    ASSERT_EQ(
        channelWhen(c, scratch_.path("first"),
                    [](const nlohmann::json &ch) { return ch["state"] == "flashing"; })["state"],
        "flashing");
    auto queued = unit("second", "32");  // waits for the slot the failing unit holds
    const nlohmann::json second =
        channelWhen(c, scratch_.path("second"),
                    [](const nlohmann::json &ch) { return ch["state"] == "blocked"; });
    EXPECT_EQ(second["state_text"], "BLOCKED - line: 1 of the last 1 units failed");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(records(rec).size(), 1u) << "the blocked bay started a unit";
    auto res = c.Post("/api/channels/" + urlEncoded(scratch_.path("second")) + "/resume", bearer,
                      std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const nlohmann::json done =
        channelWhen(c, scratch_.path("second"),
                    [](const nlohmann::json &ch) { return ch["last_result"] == "ok"; });
    EXPECT_EQ(done["last_unit_id"], "32");
    res = c.Post("/api/stop", bearer, std::string(), "text/plain");
    ASSERT_TRUE(res);
    ASSERT_TRUE(st->waitForExit(30s)) << st->standardError();
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].unitId, "31");
    EXPECT_EQ(recs[1].unitId, "32");
    EXPECT_EQ(recs[1].result, "ok");
}

// The live page's stream gets the run's final state (finished, each bay's
// last state) before the station goes, on the first signal (the unit in
// flight finishes) and on the second (it is interrupted) alike.
TEST_F(BayE2e, FinalEventReachesTheStreamOnEitherSignal) {
    const std::string img = image();
    for (int signals : {1, 2}) {
        SCOPED_TRACE(std::to_string(signals) + " signals");
        const std::string bay = "slow" + std::to_string(signals);
        auto d =
            unit(bay, "5" + std::to_string(signals), {"--line-timing", "--uart-rate", "12000"});
        auto st = station(
            {"--image", img, "--plain", "--http", "127.0.0.1:0", "--port", scratch_.path(bay)});
        const int port = dashboardPort(*st);
        ASSERT_NE(port, 0) << st->standardError();
        std::vector<nlohmann::json> events;
        std::atomic<bool> flashing{false};
        std::atomic<bool> finishing{false};  // the station has taken the first signal
        std::thread reader([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            std::string buffer;
            c.Get("/events", [&](const char *data, size_t size) {
                buffer.append(data, size);
                for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    const std::string event = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    const size_t at = event.find("data: ");
                    if (at == std::string::npos) continue;
                    events.push_back(nlohmann::json::parse(event.substr(at + 6)));
                    if (events.back()["channels"][0]["state"] == "flashing") flashing = true;
                    if (events.back()["stop"] == "finish") finishing = true;
                }
                return true;
            });
        });
        for (int i = 0; i < 600 && !flashing; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(flashing) << st->standardError();
        st->signal(SIGINT);
        if (signals == 2) {
            // Two signals pending at once are one: on a busy machine the
            // station's signal thread may not have taken the first when a
            // second comes 300 ms later. The second goes once the stream
            // says the first was taken.
            for (int i = 0; i < 600 && !finishing; ++i) std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(finishing) << st->standardError();
            st->signal(SIGINT);
        }
        ASSERT_TRUE(st->waitForExit(60s));
        reader.join();  // the server ended the stream
        ASSERT_FALSE(events.empty());
        const nlohmann::json &last = events.back();
        EXPECT_TRUE(last["finished"]) << last.dump();
        EXPECT_EQ(last["stop"], signals == 1 ? "finish" : "now");
        const nlohmann::json &ch = last["channels"][0];
        EXPECT_EQ(ch["state"], signals == 1 ? "done" : "stopped");
        EXPECT_EQ(ch["last_result"], signals == 1 ? "ok" : "interrupted");
        EXPECT_EQ(last["totals"][signals == 1 ? "ok" : "interrupted"], 1);
    }
}

// A station killed (SIGKILL) between issuing a unit's serial number and
// writing its record: the next start records the number as interrupted and
// says so; a start after that adds nothing. Every number is on records of
// its own unit only.
TEST_F(BayE2e, KilledStationsNumbersAreReconciledOnce) {
    const std::string img = image();
    const std::string rec = scratch_.path("rec.jsonl");
    const std::string journal = scratch_.path("serials.jsonl");
    auto args = [&](const std::string &bay) {
        return std::vector<std::string>{
            "--image",          img,        "--record",       rec,
            "--serial-at",      "0x3f0000", "--serial-first", "500",
            "--serial-journal", journal,    "--port",         scratch_.path(bay)};
    };
    // The kill has to land after the number is issued (the last step before
    // completion) and before the record: the unit is frozen the moment its
    // number is in the journal. A busy machine may let the record through
    // first; then the next unit tries again.
    std::optional<std::pair<uint64_t, std::string>> unrecorded;
    std::vector<std::unique_ptr<Emulator>> units;
    for (int round = 0; round < 5 && !unrecorded; ++round) {
        const std::string uid = "c" + std::to_string(round);
        units.push_back(unit("bay" + uid, uid, {"--line-timing", "--flash-timing"}));
        auto st = station(args("bay" + uid));
        auto numberOf = [&]() -> std::optional<uint64_t> {
            for (const auto &[serial, holder] : issued(journal))
                if (holder == uid) return serial;
            return std::nullopt;
        };
        for (int i = 0; i < 30000 && !numberOf() && st->running(); ++i)
            std::this_thread::sleep_for(1ms);
        units.back()->freeze(true);
        st->signal(SIGKILL);
        ASSERT_TRUE(st->waitForExit(10s));
        units.back()->freeze(false);
        const auto serial = numberOf();
        if (!serial) continue;
        bool onRecord = false;
        for (const UnitRecord &r : records(rec)) onRecord |= r.serial == *serial;
        if (!onRecord) unrecorded = {{*serial, uid}};
    }
    ASSERT_TRUE(unrecorded) << "no kill landed between the number and the record";
    const auto [serial, uid] = *unrecorded;

    const RunResult again = run([&] {
        auto a = args("bay" + uid);
        a.insert(a.begin(), binPath("vtl-station"));
        return a;
    }());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err,
                HasSubstr("serial " + std::to_string(serial) + " of unit " + uid + " (issued 20"));
    EXPECT_THAT(again.err, HasSubstr("had no record: recorded as interrupted"));
    const RunResult third = run([&] {
        auto a = args("bay" + uid);
        a.insert(a.begin(), binPath("vtl-station"));
        return a;
    }());
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_THAT(third.err, testing::Not(HasSubstr("had no record")));

    int interrupted = 0;
    std::map<uint64_t, std::set<std::string>> unitsOf;
    for (const UnitRecord &r : records(rec)) {
        if (r.serial) unitsOf[*r.serial].insert(r.unitId);
        if (r.result != "interrupted") continue;
        ++interrupted;
        EXPECT_EQ(r.serial, serial);
        EXPECT_EQ(r.unitId, uid);
        EXPECT_FALSE(r.start.empty()) << "the time the number was issued";
    }
    EXPECT_EQ(interrupted, 1) << "recorded once, not at every start";
    for (const auto &[number, holders] : unitsOf)
        EXPECT_EQ(holders.size(), 1u) << "serial " << number << " on two units";
    EXPECT_EQ(unitsOf[serial], std::set<std::string>{uid});
}

// A bay whose port does not exist (an unplugged hub) says so while it
// waits, and flashes the unit once the port is there.
TEST_F(BayE2e, MissingPortIsShownWhileWaiting) {
    const std::string img = image();
    const std::string rec = scratch_.path("rec.jsonl");
    const std::string path = scratch_.path("hub1-port3");
    auto st = station({"--image", img, "--loop", "--units", "1", "--plain", "--record", rec,
                       "--http", "127.0.0.1:0", "--port", path});
    const int port = dashboardPort(*st);
    ASSERT_NE(port, 0) << st->standardError();
    httplib::Client c("127.0.0.1", port);
    const nlohmann::json waiting = channelWhen(
        c, path, [](const nlohmann::json &ch) { return ch["wait_note"] != ""; }, 20s);
    EXPECT_EQ(waiting["state"], "waiting");
    EXPECT_EQ(waiting["state_text"], "waiting - no such port");
    auto d = unit("hub1-port3", "77");
    const auto status = st->waitForExit(60s);
    ASSERT_TRUE(status) << st->standardError();
    EXPECT_EQ(testsupport::exitCode(*status), 0) << st->standardError();
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].unitId, "77");
}

}  // namespace
