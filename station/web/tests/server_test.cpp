// The server over a state object: who gets in, what the API and the live
// events carry, stopping from the web, and the bound on event streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "dashboard_server.h"
#include "metrics_parse.h"
#include "station_dashboard.h"
#include "station_options.h"
#include "temp_dir.h"

namespace station::web {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok-0123456789abcdef";

std::vector<ChannelConfig> channels() {
    return {{"bay1", "/dev/ttyUSB0", {}, 0}, {"bay2", "/dev/ttyUSB1", {}, 0}};
}

vtlrecord::UnitRecord record(const std::string &channel, const std::string &result,
                             uint64_t serial) {
    vtlrecord::UnitRecord r;
    r.channel = channel;
    r.result = result;
    r.serial = serial;
    r.seconds = 1.25;
    r.bytes = 4096;
    r.unitId = "00aa";
    r.message = result == "ok" ? "" : "no answer \xff";  // not UTF-8: must not break the JSON
    return r;
}

struct Served {
    explicit Served(std::optional<std::string> token = std::nullopt, size_t maxStreams = 4)
        : state(channels(), "host", "fw.vimg", "abc") {
        DashboardOptions o;
        o.listen = {"127.0.0.1", 0};
        o.token = token;
        o.version = "9.9.9";
        o.maxStreams = maxStreams;
        o.eventInterval = 10ms;
        server = std::make_unique<DashboardServer>(state, o);
        server->start();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    StationState state;
    std::unique_ptr<DashboardServer> server;
};

// Reads /events until `done` says so about an event's state (or the stream
// ends); the states seen.
std::vector<nlohmann::json> readEvents(httplib::Client &c, const httplib::Headers &headers,
                                       const std::function<bool(const nlohmann::json &)> &done,
                                       int *status = nullptr) {
    std::vector<nlohmann::json> states;
    std::string buffer;
    auto res = c.Get("/events", headers, [&](const char *data, size_t size) {
        buffer.append(data, size);
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            const size_t at = event.find("data: ");
            if (at == std::string::npos) continue;
            states.push_back(nlohmann::json::parse(event.substr(at + 6)));
            if (done(states.back())) return false;
        }
        return true;
    });
    if (status) *status = res ? res->status : -1;
    return states;
}

TEST(DashboardServer, TokenIsCheckedOnEveryRoute) {
    Served s(kToken);
    auto c = s.client();
    // "lead:" + kToken
    const std::string basic = "Basic bGVhZDp0b2stMDEyMzQ1Njc4OWFiY2RlZg==";
    struct Case {
        const char *authorization;
        int status;
    };
    const Case cases[] = {
        {nullptr, 401},
        {"Bearer tok-0123456789abcdeF", 401},
        {"Basic bGVhZDp3cm9uZw==", 401},  // lead:wrong
        {"Bearer tok-0123456789abcdef", 200},
        {basic.c_str(), 200},
    };
    for (const char *path : {"/", "/dashboard.js", "/api/state", "/api/channels", "/api/records",
                             "/metrics", "/events"}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(path) + " " + (k.authorization ? k.authorization : "(none)"));
            httplib::Headers headers;
            if (k.authorization) headers.emplace("Authorization", k.authorization);
            int status = 0;
            if (std::string(path) == "/events") {
                const auto states = readEvents(
                    c, headers, [](const nlohmann::json &) { return true; }, &status);
                // Let in: one state event (then the client hangs up); else none.
                EXPECT_EQ(states.size(), k.status == 200 ? 1u : 0u);
                if (k.status != 200) {
                    EXPECT_EQ(status, k.status);
                }
                continue;
            }
            auto res = c.Get(path, headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, k.status);
            if (k.status == 401) {
                EXPECT_NE(res->get_header_value("WWW-Authenticate").find("Basic"),
                          std::string::npos);
            }
        }
    }
}

TEST(DashboardServer, WithoutATokenOnlyLoopbackListenAndHostNames) {
    StationState state(channels(), "host", "fw.vimg", "abc");
    DashboardOptions o;
    o.listen = {"0.0.0.0", 0};
    DashboardServer open(state, o);
    EXPECT_THROW(open.start(), AccessError);

    Served s;
    auto c = s.client();
    auto res = c.Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = c.Get("/api/state", {{"Host", "rebound.example:8080"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST(DashboardServer, StopFromTheWebNeedsTheTokenAsBearer) {
    {
        Served s;  // no token: never
        auto c = s.client();
        auto res = c.Post("/api/stop");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(s.state.stopRequest(), StopRequest::kNone);
    }
    Served s(kToken);
    auto c = s.client();
    // Basic is what a browser adds on its own to a form another site posts.
    // "x:" + kToken
    auto res = c.Post("/api/stop",
                      httplib::Headers{{"Authorization", "Basic eDp0b2stMDEyMzQ1Njc4OWFiY2RlZg=="}},
                      std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(s.state.stopRequest(), StopRequest::kNone);
    res = c.Post("/api/stop", httplib::Headers{{"Authorization", "Bearer " + kToken}},
                 std::string(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(s.state.stopRequest(), StopRequest::kFinishInFlight);
    // Only the fixed routes: nothing names a file.
    res = c.Get("/../../etc/passwd", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

// The status line of a request written as `text` to the server (curl -X
// POST sends no Content-Length when there is no body).
std::string rawStatus(int port, const std::string &text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
        ::send(fd, text.data(), text.size(), 0) == ssize_t(text.size())) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[512];
        while (reply.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// A stop with no body, an empty one or one the server does not read is a
// plain stop.
TEST(DashboardServer, StopTakesAnyBody) {
    const std::string head =
        "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
        "\r\nConnection: close\r\n";
    for (const std::string &rest :
         {std::string("\r\n"), std::string("Content-Length: 0\r\n\r\n"),
          std::string("Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")}) {
        Served s(kToken);
        EXPECT_EQ(rawStatus(s.server->port(), head + rest), "HTTP/1.1 202 Accepted") << rest;
        EXPECT_EQ(s.state.stopRequest(), StopRequest::kFinishInFlight) << rest;
    }
}

// A blocked channel resumes through the API, by its name URL-encoded: a
// channel named by its port path has slashes in it.
TEST(DashboardServer, BlockedChannelResumesByItsName) {
    const std::vector<ChannelConfig> named = {
        {"/dev/serial/by-id/usb-0", "/dev/serial/by-id/usb-0", {}, 0},
        {"bay 2", "/dev/ttyUSB1", {}, 0}};
    BlockRules rules;
    rules.maxFailures = 1;
    StationState state(named, "host", "fw.vimg", "abc", std::chrono::steady_clock::now, rules);
    DashboardOptions o;
    o.listen = {"127.0.0.1", 0};
    o.token = kToken;
    DashboardServer server(state, o);
    server.start();
    for (size_t i : {0, 1}) state.addRecord(i, record(named[i].name, "failed", 0), true);
    ASSERT_TRUE(state.blocked(0) && state.blocked(1));
    httplib::Client c("127.0.0.1", server.port());
    const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
    const struct {
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"/api/channels/%2Fdev%2Fserial%2Fby-id%2Fusb-0/resume", {}, 401},
        {"/api/channels/%2Fdev%2Fserial%2Fby-id%2Fusb-0/resume",
         {{"Authorization", "Basic eDp0b2stMDEyMzQ1Njc4OWFiY2RlZg=="}},
         403},
        {"/api/channels/%2Fdev%2Fserial%2Fby-id%2Fusb-0/resume", bearer, 200},
        {"/api/channels/%2Fdev%2Fserial%2Fby-id%2Fusb-0/resume", bearer, 409},  // not blocked now
        {"/api/channels/bay%202/resume", bearer, 200},
        {"/api/channels/bay3/resume", bearer, 404},
    };
    for (const auto &k : cases) {
        auto res = c.Post(k.path, k.headers, std::string(), "text/plain");
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path << " " << res->body;
    }
    EXPECT_FALSE(state.blocked(0));
    EXPECT_FALSE(state.blocked(1));
    server.stop();
}

TEST(DashboardServer, RecordsFromAnIndexWithTheRecordsFileFields) {
    Served s;
    for (uint64_t i = 0; i < 5; ++i)
        s.state.addRecord(i % 2, record(i % 2 ? "bay2" : "bay1", i == 3 ? "failed" : "ok", 100 + i),
                          true);
    auto c = s.client();
    struct Case {
        const char *query;
        int status;
        size_t first, count;
    };
    const Case cases[] = {
        {"", 200, 0, 5},           {"?since=3", 200, 3, 2},         {"?since=5", 200, 5, 0},
        {"?since=99", 200, 99, 0}, {"?since=1&limit=2", 200, 1, 2}, {"?since=-1", 400, 0, 0},
        {"?since=abc", 400, 0, 0}, {"?limit=0", 400, 0, 0},
    };
    const std::vector<vtlrecord::UnitRecord> all = s.state.records();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query);
        auto res = c.Get(std::string("/api/records") + k.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, k.status);
        if (k.status != 200) continue;
        const nlohmann::json j = nlohmann::json::parse(res->body);
        ASSERT_EQ(j["records"].size(), k.count);
        EXPECT_EQ(j["next"], k.first + k.count);
        for (size_t i = 0; i < k.count; ++i) {
            // What the records file has, but with the bad byte replaced.
            nlohmann::json expected = vtlrecord::toJson(all[k.first + i]);
            expected["message"] = j["records"][i]["message"];
            EXPECT_EQ(j["records"][i], expected);
            EXPECT_EQ(j["records"][i]["serial"], 100 + k.first + i);
        }
    }
    const nlohmann::json channels = nlohmann::json::parse(c.Get("/api/channels")->body);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["ok"], 3);
    EXPECT_EQ(channels[1]["failed"], 1);
    EXPECT_EQ(channels[1]["ok"], 1);
}

TEST(DashboardServer, EventsStartWithTheCurrentStateFollowChangesAndEndWithTheRun) {
    Served s;
    s.state.updateChannel(0, [](ChannelStatus &c) { c.phase = ChannelPhase::kDone; });
    std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        s.state.updateChannel(1, [](ChannelStatus &c) {
            c.phase = ChannelPhase::kFlashing;
            c.percent = 40;
        });
        std::this_thread::sleep_for(50ms);
        s.state.addRecord(1, record("bay2", "ok", 7), true);
        s.state.updateChannel(1, [](ChannelStatus &c) { c.phase = ChannelPhase::kDone; });
        s.state.setFinished();
    });
    auto c = s.client();
    int status = 0;
    const auto states = readEvents(
        c, {}, [](const nlohmann::json &) { return false; }, &status);
    worker.join();
    EXPECT_EQ(status, 200);  // the server ended the stream
    ASSERT_GE(states.size(), 2u);
    // A page opened late sees at once what happened before it.
    EXPECT_EQ(states.front()["channels"][0]["state"], "done");
    const nlohmann::json &last = states.back();
    EXPECT_TRUE(last["finished"]);
    EXPECT_EQ(last["channels"][1]["state"], "done");
    EXPECT_EQ(last["records"].size(), 1u);
    EXPECT_EQ(last["records"][0]["serial"], 7);
    for (size_t i = 1; i < states.size(); ++i)
        EXPECT_GT(states[i]["version"], states[i - 1]["version"]);
}

TEST(DashboardServer, EventStreamsAreBoundedAndStopEndsThem) {
    Served s(std::nullopt, 2);
    std::atomic<int> open{0};
    std::vector<std::thread> readers;
    std::vector<int> statuses(2, 0);
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            auto c = s.client();
            readEvents(
                c, {},
                [&](const nlohmann::json &) {
                    ++open;
                    return false;
                },
                &statuses[size_t(i)]);
        });
    while (open < 2) std::this_thread::sleep_for(5ms);
    auto c = s.client();
    auto res = c.Get("/events");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(c.Get("/api/state")->status, 200);  // the rest still served

    const auto before = std::chrono::steady_clock::now();
    s.server->stop();
    for (std::thread &t : readers) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "stop waited for the streams";
    EXPECT_EQ(statuses, std::vector<int>({200, 200}));
}

TEST(DashboardServer, MetricsMatchTheState) {
    Served s;
    s.state.addRecord(0, record("bay1", "failed", 1), false);
    s.state.addRecord(0, record("bay1", "ok", 1), true);
    s.state.addRecord(1, record("bay2", "interrupted", 2), true);
    auto c = s.client();
    auto res = c.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    auto m = testing::parseMetrics(res->body);
    EXPECT_EQ(m["vtl_station_units_total{channel=\"bay1\",result=\"ok\"}"], 1);
    EXPECT_EQ(m["vtl_station_retries_total{channel=\"bay1\"}"], 1);
    EXPECT_EQ(m["vtl_station_units_total{channel=\"bay2\",result=\"interrupted\"}"], 1);
    EXPECT_EQ(m["vtl_station_unit_seconds_count"], 3);
    EXPECT_EQ(m["vtl_station_info{image_sha256=\"abc\",version=\"9.9.9\"}"], 1);
    // A second scrape counts each record once.
    s.state.addRecord(1, record("bay2", "ok", 3), true);
    m = testing::parseMetrics(c.Get("/metrics")->body);
    EXPECT_EQ(m["vtl_station_unit_seconds_count"], 4);
    EXPECT_EQ(m["vtl_station_units_total{channel=\"bay2\",result=\"ok\"}"], 1);
}

}  // namespace
}  // namespace station::web

namespace station::web {
namespace {

// The program's hook: what --http and --http-token may be, as usage errors.
TEST(StartDashboard, OptionsToAServerOrAUsageError) {
    testsupport::TempDir dir("vtl-web-start");
    const std::string good = dir.write("good", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                                'a', 'b', 'c', 'd', 'e', 'f', '\n'});
    const std::string weak = dir.write("weak", {'a', 'b', 'c', '\n'});
    for (const std::string &file : {good, weak}) ::chmod(file.c_str(), 0600);
    StationState state(channels(), "host", "fw.vimg", "abc");
    struct Case {
        std::string listen, tokenFile;
        const char *error;  // nullptr: a server (or none without --http)
    };
    const Case cases[] = {
        {"", "", nullptr},
        {"127.0.0.1:0", "", nullptr},
        {"0.0.0.0:0", good, nullptr},
        {"0.0.0.0:0", "", "needs --http-token"},
        {"127.0.0.1:0", weak, "too short"},
        {"127.0.0.1:0", dir.path("missing"), "cannot read"},
        {"127.0.0.1:0", "/etc/passwd", "--http-token /etc/passwd: "},
        {"127.0.0.1:x", "", "not a port number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen + " " + c.tokenFile);
        StationConfig config;
        config.httpListen = c.listen;
        config.httpTokenFile = c.tokenFile;
        if (c.error) {
            try {
                startDashboard(config, state, "1");
                ADD_FAILURE() << "no usage error";
            } catch (const UsageError &e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const auto server = startDashboard(config, state, "1");
        EXPECT_EQ(bool(server), !c.listen.empty());
        if (server) EXPECT_GT(server->port(), 0);
    }
}

}  // namespace
}  // namespace station::web

namespace station::web {
namespace {

// /api/history: what the lookup says, its questions checked first, and
// the line database's absence or silence told apart.
TEST(DashboardHistory, AsksTheLineDatabase) {
    StationState state(channels(), "host", "fw.vimg", "abc");
    std::vector<std::pair<std::string, std::optional<uint64_t>>> asked;
    bool away = false;
    DashboardOptions o;
    o.listen = {"127.0.0.1", 0};
    o.history = [&](const std::string &unit, std::optional<uint64_t> serial) -> nlohmann::json {
        asked.emplace_back(unit, serial);
        if (away) throw std::runtime_error("the database is unreachable");
        if (unit == "00bb" || serial == 7000u)
            return {{"unit_id", "00bb"}, {"serial", 7000}, {"attempts", {{{"result", "ok"}}}}};
        return nullptr;
    };
    DashboardServer server(state, o);
    server.start();
    httplib::Client c("127.0.0.1", server.port());
    const struct {
        const char *query;
        int status;
        const char *says;
    } cases[] = {
        {"unit=00bb", 200, "\"serial\":7000"}, {"serial=7000", 200, "\"unit_id\":\"00bb\""},
        {"unit=00cc", 404, "no such unit"},    {"unit=zz", 400, "hex"},
        {"serial=x1", 400, "not a number"},    {"", 400, "unit=ID or serial=N"},
    };
    for (const auto &k : cases) {
        auto res = c.Get(std::string("/api/history?") + k.query);
        ASSERT_TRUE(res) << k.query;
        EXPECT_EQ(res->status, k.status) << k.query;
        EXPECT_NE(res->body.find(k.says), std::string::npos) << k.query << ": " << res->body;
    }
    EXPECT_EQ(asked.size(), 3u) << "bad questions never reach the database";
    away = true;
    auto res = c.Get("/api/history?unit=00bb");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(res->body.find("unreachable"), std::string::npos);

    DashboardOptions without;
    without.listen = {"127.0.0.1", 0};
    DashboardServer plain(state, without);
    plain.start();
    httplib::Client p("127.0.0.1", plain.port());
    auto none = p.Get("/api/history?unit=00bb");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_NE(none->body.find("--db"), std::string::npos);
}

}  // namespace
}  // namespace station::web
