// The station's web front end: the live page, the JSON API, Server-Sent
// Events and Prometheus metrics over the station's state, served with
// cpp-httplib.
//
// Routes (fixed; no request names a file or runs anything):
//   GET  /                        the page (with /dashboard.css, /dashboard.js)
//   GET  /events                  live state, one SSE "state" event per change
//   GET  /api/state               the state as the events send it
//   GET  /api/channels            the channels
//   GET  /api/records?since=N     records from index N on
//   GET  /api/history?unit=ID     one unit's attempts from the line database
//   GET  /api/history?serial=N    (with --db; 404 without, 503 while it is away)
//   GET  /metrics                 Prometheus text
//   POST /api/stop                finish the units in flight, then stop (token only)
//   POST /api/channels/NAME/resume  a blocked channel flashes again (token only)
//
// Access: with a token, every request must carry it (Authorization: Bearer,
// or Basic with the token as password) or gets 401. Without one the server
// must listen on loopback and takes only requests whose Host is a loopback
// name.
//
// The flashing never waits for the web side: handlers only copy the state
// (StationState's rules) and wait on it for news. Connections are bounded:
// a fixed pool of threads serves them, at most `maxStreams` of them event
// streams, and while every thread is busy and `maxPending` connections wait,
// the server stops accepting (they wait in the kernel's queue).
//
// Lifetime: the server refers to the state, which must outlive it. start()
// once; stop() (or the destructor) ends the streams and joins the threads.
// Thread-safety: start() and stop() from one thread; port() from any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "access.h"
#include "render.h"
#include "station_state.h"

namespace httplib {
class Server;
}

namespace station::web {

// One unit's history from the line database, by unit id or serial number:
// {"unit_id", "serial", "attempts": [records]}, or null when nothing is
// known. Throws std::runtime_error when the database does not answer.
using HistoryLookup =
    std::function<nlohmann::json(const std::string &unitId, std::optional<uint64_t> serial)>;

struct DashboardOptions {
    ListenAddress listen;
    std::optional<std::string> token;  // required unless listen.host is loopback
    std::string version;               // the program's, for vtl_station_info
    size_t threads = 24;               // connections served at once
    size_t maxStreams = 16;            // of those, event streams
    size_t maxPending = 32;            // accepted connections waiting for a thread
    // Shortest time between two events of one stream: progress changes many
    // times a second, a person reads a few.
    std::chrono::milliseconds eventInterval{200};
    // A comment line on a quiet stream this often, so a dead client is found.
    std::chrono::milliseconds keepAlive{15000};
    HistoryLookup history;  // empty: the station has no line database
};

class DashboardServer {
  public:
    DashboardServer(StationState &state, DashboardOptions options);
    ~DashboardServer();
    DashboardServer(const DashboardServer &) = delete;
    DashboardServer &operator=(const DashboardServer &) = delete;

    // Binds and starts serving. Throws AccessError when a non-loopback
    // address has no token, std::runtime_error when the address cannot be
    // bound.
    void start();
    // The port it listens on (the one picked when asked for port 0).
    int port() const { return port_; }
    // "http://HOST:PORT/", for people.
    std::string url() const;
    // Ends every stream (each gets the current state last) and stops.
    void stop();

  private:
    void routes();
    bool allowed(const std::string &host, const std::string &authorization) const;
    bool waitStopping(std::chrono::milliseconds limit);

    StationState &state_;
    DashboardOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    std::atomic<int> port_{0};
    std::atomic<size_t> streams_{0};
    // Set by stop(); streams wake on stopWake_ and end.
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopping_ = false;
    // The tally of the records seen so far, for /metrics.
    std::mutex tallyMutex_;
    RecordTally tally_;
};

}  // namespace station::web
