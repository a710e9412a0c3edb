// The front end of a real station run over emulated devices: the API and
// the metrics say what the records file says, and the page in a headless
// Chromium shows every channel through to its end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "metrics_parse.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

class DashboardE2e : public ::testing::Test {
  protected:
    std::string image() {
        const auto boot = scratch_.write("fw.boot", firmwareBytes(4000, 1));
        const auto app = scratch_.write("fw.app", firmwareBytes(150000, 2));
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path("fw.img"), "--ota",
                            "0x40000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                            "--section", "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path("fw.img");
    }

    // A device; `slowRate` (bytes per second) paces its line: 12000 makes a
    // unit take some 8 s, 8000 some 12 s.
    Emulator &device(const std::string &name, int slowRate, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--uid", "c0ffee" + std::to_string(devices_.size() + 10)});
        if (slowRate)
            extra.insert(extra.end(), {"--line-timing", "--uart-rate", std::to_string(slowRate)});
        devices_.push_back(
            std::make_unique<Emulator>(scratch_.path(name), scratch_.path(name + ".flash"), extra));
        EXPECT_TRUE(devices_.back()->ready()) << devices_.back()->log();
        return *devices_.back();
    }

    // Starts the station with a dashboard on a free port; its port.
    int startStation(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtl-station"));
        args.insert(args.end(), {"--http", "127.0.0.1:0", "--plain", "--record", records()});
        station_ = std::make_unique<ChildProcess>(args, testsupport::Environment{},
                                                  ChildProcess::Output::kMerged);
        const auto line = station_->waitForLine("dashboard on http://127.0.0.1:", 20s);
        EXPECT_TRUE(line) << station_->standardOutput();
        if (!line) return 0;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) << *line;
        return m.empty() ? 0 : std::stoi(m[1]);
    }

    std::string records() const { return scratch_.path("rec.jsonl"); }
    std::vector<nlohmann::json> recordLines() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(testsupport::readText(records()));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    TempDir scratch_{"vtl-dashboard-e2e"};
    std::vector<std::unique_ptr<Emulator>> devices_;
    std::unique_ptr<ChildProcess> station_;
};

// Two quick channels (one retried after a write fault) are done while a
// slow third still flashes: at that moment the API and the metrics hold
// exactly what the records file holds.
TEST_F(DashboardE2e, ApiAndMetricsMatchTheRecords) {
    const std::string img = image();
    Emulator &quick = device("quick", 0);
    Emulator &faulty = device("faulty", 0, {"--fault", "write@0x10000:6"});
    Emulator &slow = device("slow", 8000);
    const int port = startStation({"--image", img, "--retries", "1", "--port", quick.link(),
                                   "--port", faulty.link(), "--port", slow.link()});
    ASSERT_NE(port, 0);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);

    nlohmann::json api;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        auto res = c.Get("/api/records");
        ASSERT_TRUE(res) << station_->standardOutput();
        api = nlohmann::json::parse(res->body);
        if (api["records"].size() >= 3) break;
    }
    auto metricsRes = c.Get("/metrics");
    auto channelsRes = c.Get("/api/channels");
    ASSERT_TRUE(metricsRes && channelsRes);
    const auto metrics = station::web::testing::parseMetrics(metricsRes->body);
    const nlohmann::json channels = nlohmann::json::parse(channelsRes->body);
    const std::vector<nlohmann::json> file = recordLines();

    ASSERT_EQ(api["records"].size(), 3u) << station_->standardOutput();
    ASSERT_EQ(channels[2]["state"], "flashing") << "the slow unit ended too soon to judge";
    ASSERT_EQ(file.size(), 3u);
    std::map<std::string, double> bytes, good, retries;
    double seconds = 0;
    for (size_t i = 0; i < file.size(); ++i) {
        EXPECT_EQ(api["records"][i], file[i]) << i;
        const std::string ch = file[i]["channel"];
        bytes[ch] += file[i]["bytes"].get<double>();
        good[ch] += file[i]["result"] == "ok";
        retries[ch] += file[i]["result"] == "failed";
        seconds += file[i]["seconds"].get<double>();
    }
    EXPECT_EQ(retries[faulty.link()], 1) << "the fault makes one retry";
    for (const nlohmann::json &ch : channels) {
        const std::string name = ch["name"], label = "{channel=\"" + name + "\"";
        SCOPED_TRACE(name);
        EXPECT_EQ(metrics.at("vtl_station_units_total" + label + ",result=\"ok\"}"), good[name]);
        EXPECT_EQ(metrics.at("vtl_station_units_total" + label + ",result=\"failed\"}"), 0);
        EXPECT_EQ(metrics.at("vtl_station_bytes_total" + label + "}"), bytes[name]);
        EXPECT_EQ(metrics.at("vtl_station_retries_total" + label + "}"), retries[name]);
        EXPECT_EQ(metrics.at("vtl_station_channel_state" + label + ",state=\"" +
                             ch["state"].get<std::string>() + "\"}"),
                  1);
        EXPECT_EQ(ch["ok"], good[name]);
        EXPECT_EQ(ch["bytes"], bytes[name]);
    }
    EXPECT_EQ(metrics.at("vtl_station_unit_seconds_count"), 3);
    EXPECT_NEAR(metrics.at("vtl_station_unit_seconds_sum"), seconds, 1e-6);
    EXPECT_EQ(metrics.count("vtl_station_info{image_sha256=\"" +
                            file[0]["image_sha256"].get<std::string>() + "\",version=\"" +
                            VTL_PROJECT_VERSION + "\"}"),
              1u);

    const auto status = station_->waitForExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::exitCode(*status), 0) << station_->standardOutput();
}

// Headless Chromium opens the page early in a run and follows it to the
// end: every channel has its tile, each in the state its last record says.
// Keeps the page's DOM and a screenshot under the build folder.
TEST_F(DashboardE2e, PageInABrowserFollowsTheRunToItsEnd) {
    const char *chromium = nullptr;
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (std::filesystem::exists(path)) chromium = path;
    if (!chromium)
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium): "
                        "the page is not tried in a browser";
    const std::string img = image();
    std::vector<std::string> args = {"--image", img, "--retries", "0"};
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> extra;
        // Slow enough (some 25 s) for two browsers to start on a busy
        // machine; the third unit fails (no retries).
        if (i == 2) extra = {"--fault", "write@0x10000:6"};
        args.insert(args.end(),
                    {"--port", device("bay" + std::to_string(i), i != 2 ? 4000 : 0, extra).link()});
    }
    const int port = startStation(args);
    ASSERT_NE(port, 0);

    const std::string out = std::string(VTL_ARTIFACT_DIR);
    std::filesystem::create_directories(out);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Virtual time waits on the open event stream, so the DOM is taken
    // once the station has ended it with the run's last state.
    auto browser = [&](const std::vector<std::string> &what) {
        std::vector<std::string> argv = {
            chromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + scratch_.path("profile" + what[0].substr(2, 4)),
            "--window-size=1280,800",
            "--virtual-time-budget=90000"};
        argv.insert(argv.end(), what.begin(), what.end());
        argv.push_back(url);
        return run(argv, {}, 120s);
    };
    // The screenshot (for people) alongside, from a browser of its own: one
    // asked for both takes the DOM when it takes the picture.
    RunResult shot;
    std::thread photographer([&] {
        std::this_thread::sleep_for(3s);  // not both starting at once
        shot = browser({"--screenshot=" + out + "/dashboard.png", "--hide-scrollbars"});
    });
    const RunResult dom = browser({"--dump-dom"});
    photographer.join();
    EXPECT_EQ(shot.status, 0) << shot.err;
    ASSERT_EQ(dom.status, 0) << dom.err;
    ASSERT_FALSE(dom.out.empty()) << dom.err << station_->standardOutput();
    std::ofstream(out + "/dashboard.html") << dom.out;

    const auto status = station_->waitForExit(60s);
    ASSERT_TRUE(status);
    std::map<std::string, std::string> expected;  // how the tile looks after the last record
    for (const nlohmann::json &r : recordLines())
        expected[r["channel"]] = r["result"] == "ok" ? "good" : "failed";
    ASSERT_EQ(expected.size(), 4u) << station_->standardOutput();
    EXPECT_EQ(expected[devices_[2]->link()], "failed");

    std::map<std::string, std::string> shown;
    const std::regex tile(
        R"re(<article class="tile" data-channel="([^"]+)" data-state="done" data-look="([a-z]+)")re");
    for (std::sregex_iterator it(dom.out.begin(), dom.out.end(), tile), end; it != end; ++it)
        shown[(*it)[1]] = (*it)[2];
    EXPECT_EQ(shown, expected) << dom.out;
    EXPECT_NE(dom.out.find("data-link=\"ended\""), std::string::npos) << "the page saw the end";
    EXPECT_NE(dom.out.find("id=\"total-good\" class=\"value\">3<"), std::string::npos);
}

}  // namespace
