// The web front end's routes, access checks, event streams and thread pool.
#include "dashboard_server.h"

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "assets.h"

namespace station::web {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a stop waits for live pages to get the final state.
constexpr auto kStreamsEndWithin = 2s;

// Handed to snapshot() by /api/state and the event stream; the routes that need no records from
// the snapshot pass 0.
constexpr size_t kLastRecords = 50;
constexpr size_t kRecordsPageDefault = 1000;
// A larger limit= is answered with 400, not cut down to this.
constexpr size_t kRecordsPageMax = 10000;

// The server's connections run here: `threads` workers and at most
// `pending` accepted connections waiting for one. When that many wait,
// enqueue() blocks the accepting thread, so further clients wait in the
// kernel's listen queue instead of each holding a descriptor of ours: many
// clients can slow the front end, never use up the station's descriptors.
class BoundedPool : public httplib::TaskQueue {
  public:
    // The threads start in the constructor body, once the members are built, because work() uses
    // the mutex, the queue and shutdown_ at once.
    BoundedPool(size_t threads, size_t pending) : pending_(pending) {
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // Shutdown also ends this wait; otherwise the accepting thread could stay blocked on a
        // full queue.
        room_.wait(lock, [&] { return jobs_.size() < pending_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    // Runs the jobs already queued (each closes its connection), then joins.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            // Makes a second call harmless: the destructor calls shutdown() again after an
            // explicit one, when the workers are already joined.
            if (shutdown_ && workers_.empty()) return;
            shutdown_ = true;
        }
        // Wakes both kinds of waiter: idle workers on ready_ and a blocked enqueue() on room_.
        ready_.notify_all();
        room_.notify_all();
        // Joined without holding mutex_, which the workers need to take the remaining jobs.
        for (std::thread &t : workers_) t.join();
        workers_.clear();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // Reached with an empty queue only on shutdown. While jobs remain the worker
                // carries on, which is how shutdown() drains the queue.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            // Runs outside the lock: a job serves a connection and may last as long as an event
            // stream, and the other workers must be able to take jobs meanwhile.
            fn();
        }
    }

    const size_t pending_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool shutdown_ = false;
};

// JSON text; text from devices that is not UTF-8 is replaced, not thrown on.
std::string dump(const nlohmann::json &value) {
    // Indent -1 gives compact output on a single line, which stateEvent() relies on.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendJson(httplib::Response &res, const nlohmann::json &value, int status = 200) {
    res.status = status;
    res.set_content(dump(value), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, {{"error", message}}, status);
}

// An SSE event carrying the state.
std::string stateEvent(const StationSnapshot &snapshot) {
    // The blank line ends the event. The JSON fits one "data:" line because dump() adds no line
    // breaks and JSON escapes those inside strings.
    return "event: state\nid: " + std::to_string(snapshot.version) +
           "\ndata: " + dump(stateJson(snapshot)) + "\n\n";
}

// A stream's place among the bounded streams, given back when the stream's
// response is gone (however it ended).
struct StreamSlot {
    // Does not count up: the /events handler has already done so when it builds the slot. Copying
    // is deleted because a second destructor would give the same place back twice.
    explicit StreamSlot(std::atomic<size_t> &count) : count(count) {}
    ~StreamSlot() { --count; }
    StreamSlot(const StreamSlot &) = delete;
    StreamSlot &operator=(const StreamSlot &) = delete;
    std::atomic<size_t> &count;
    // While this is 0 the stream sends the state at once instead of waiting for a change.
    uint64_t seen = 0;  // the version sent last (0: nothing yet)
    Clock::time_point sentAt{};
};

// Accepts plain decimal digits only, so signs and blanks are refused. Eighteen digits stay below
// the limit of a 64-bit size_t, so the multiplication cannot overflow there. On failure value may
// hold a partial number; callers must not use it.
bool parseIndex(const std::string &text, size_t &value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + size_t(c - '0');
    }
    return true;
}

}  // namespace

DashboardServer::DashboardServer(StationState &state, DashboardOptions options)
    : state_(state), options_(std::move(options)) {}

// The listener thread must be joined before its std::thread is destroyed, or the program would
// terminate.
DashboardServer::~DashboardServer() {
    stop();
}

// With a token configured, the token alone decides and Host is not looked at; without one, Host
// decides.
bool DashboardServer::allowed(const std::string &host, const std::string &authorization) const {
    if (options_.token) return authorizationCarries(authorization, *options_.token);
    return hostHeaderIsLoopback(host);
}

// Sleeps for up to limit and tells whether stop() was called. The predicate is tested before
// sleeping, so a stop that came earlier returns at once, and a limit of 0ms is a plain poll.
bool DashboardServer::waitStopping(std::chrono::milliseconds limit) {
    std::unique_lock lock(stopMutex_);
    stopWake_.wait_for(lock, limit, [&] { return stopping_; });
    return stopping_;
}

void DashboardServer::start() {
    if (server_) throw std::logic_error("dashboard server started twice");
    // Checked before the server object exists, so a refusal leaves nothing to undo.
    if (!options_.token && !isLoopback(options_.listen.host))
        throw AccessError("--http " + options_.listen.host +
                          ": listening beyond this machine needs --http-token FILE");
    server_ = std::make_unique<httplib::Server>();
    // Keeps at least two workers beyond the event streams, so the page and the API still answer
    // when every stream is taken. The defaults give max(24, 18) = 24; maxStreams = 30 would give
    // 32.
    const size_t threads = std::max(options_.threads, options_.maxStreams + 2);
    const size_t pending = options_.maxPending;
    // httplib calls this when it starts listening and owns the returned pool.
    server_->new_task_queue = [threads, pending] { return new BoundedPool(threads, pending); };
    // An idle or slow client gives up its thread after these.
    server_->set_read_timeout(5s);
    server_->set_write_timeout(5s);
    server_->set_keep_alive_timeout(2);
    // No route reads a request body, so a small limit is enough.
    server_->set_payload_max_length(4096);
    // Installed before the socket is bound, so the access check is in place for the first request.
    routes();

    const ListenAddress &at = options_.listen;
    int port = at.port;
    // For port 0, bind_to_any_port returns the port it picked, or a negative number on failure;
    // the assignment inside the condition keeps that port for port_.
    const bool bound = at.port == 0 ? (port = server_->bind_to_any_port(at.host)) > 0
                                    : server_->bind_to_port(at.host, at.port);
    if (!bound) {
        // Dropping the server makes a later stop() do nothing and lets start() be called again.
        server_.reset();
        throw std::runtime_error("--http: cannot listen on " + at.host + ":" +
                                 std::to_string(at.port));
    }
    port_ = port;
    // Shared with the thread, because the thread sets it after listening ends, usually long after
    // start() has returned; a plain local would be gone by then. It also ends the loop below if
    // listening fails at once.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    listener_ = std::thread([this, ended] {
        server_->listen_after_bind();
        *ended = true;
    });
    // stop() only takes effect once the server runs.
    while (!server_->is_running() && !*ended) std::this_thread::sleep_for(1ms);
}

std::string DashboardServer::url() const {
    const std::string &host = options_.listen.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_) + "/";
}

void DashboardServer::stop() {
    if (!server_) return;
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopWake_.notify_all();
    // Each live page's stream sees the stop within its poll, sends the last
    // state and ends: the server goes once they have, so that closing its
    // sockets does not cut a page off before its final state. A client that
    // does not take it is not waited for long.
    const auto until = Clock::now() + kStreamsEndWithin;
    while (streams_ > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    server_->stop();
    if (listener_.joinable()) listener_.join();
    server_.reset();
}

void DashboardServer::routes() {
    httplib::Server &s = *server_;

    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        if (allowed(req.get_header_value("Host"), req.get_header_value("Authorization")))
            return httplib::Server::HandlerResponse::Unhandled;
        if (options_.token) {
            // Basic first: a browser then asks for the token (as password).
            res.set_header("WWW-Authenticate", "Basic realm=\"vtl-station\", charset=\"UTF-8\"");
            sendError(res, 401, "this station's dashboard needs its token");
        } else {
            sendError(res, 403, "not a loopback host name");
        }
        return httplib::Server::HandlerResponse::Handled;
    });

    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; "
                       "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        res.set_header("X-Frame-Options", "DENY");
        res.set_content(kDashboardHtml, "text/html; charset=utf-8");
    });
    s.Get("/dashboard.css", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kDashboardCss, "text/css; charset=utf-8");
    });
    s.Get("/dashboard.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kDashboardJs, "text/javascript; charset=utf-8");
    });

    s.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, stateJson(state_.snapshot(kLastRecords)));
    });

    s.Get("/api/channels", [this](const httplib::Request &, httplib::Response &res) {
        nlohmann::json channels = nlohmann::json::array();
        for (const ChannelStatus &c : state_.snapshot(0).channels)
            channels.push_back(channelJson(c));
        sendJson(res, channels);
    });

    s.Get("/api/records", [this](const httplib::Request &req, httplib::Response &res) {
        size_t since = 0, limit = kRecordsPageDefault;
        if (req.has_param("since") && !parseIndex(req.get_param_value("since"), since))
            return sendError(res, 400, "since: not a record index");
        if (req.has_param("limit") && (!parseIndex(req.get_param_value("limit"), limit) ||
                                       limit == 0 || limit > kRecordsPageMax))
            return sendError(res, 400, "limit: 1 to " + std::to_string(kRecordsPageMax));
        const std::vector<vtlrecord::UnitRecord> records = state_.records(since, limit);
        nlohmann::json list = nlohmann::json::array();
        for (const vtlrecord::UnitRecord &r : records) list.push_back(vtlrecord::toJson(r));
        // "next": the since= of the following request.
        sendJson(res, {{"since", since}, {"next", since + records.size()}, {"records", list}});
    });

    s.Get("/api/history", [this](const httplib::Request &req, httplib::Response &res) {
        if (!options_.history)
            return sendError(res, 404, "this station has no line database (--db)");
        std::string unit;
        std::optional<uint64_t> serial;
        if (req.has_param("unit")) {
            unit = req.get_param_value("unit");
            if (unit.empty() || unit.size() > 128 ||
                unit.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return sendError(res, 400, "unit: a unit id in hex");
        } else if (req.has_param("serial")) {
            size_t number = 0;
            if (!parseIndex(req.get_param_value("serial"), number))
                return sendError(res, 400, "serial: not a number");
            serial = number;
        } else {
            return sendError(res, 400, "give unit=ID or serial=N");
        }
        nlohmann::json history;
        try {
            history = options_.history(unit, serial);
        } catch (const std::runtime_error &error) {
            res.set_header("Retry-After", "5");
            return sendError(res, 503, std::string("the line database: ") + error.what());
        }
        if (history.is_null()) return sendError(res, 404, "no such unit in the line database");
        sendJson(res, history);
    });

    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        const StationSnapshot snapshot = state_.snapshot(0);
        std::lock_guard lock(tallyMutex_);
        for (const vtlrecord::UnitRecord &r : state_.records(tally_.seen())) tally_.add(r);
        res.set_content(metricsText(snapshot, tally_, options_.version),
                        "text/plain; version=0.0.4; charset=utf-8");
    });

    // What changes the run (POST) only with a token, and only as a bearer
    // token: a browser adds Basic credentials to a form another site posts
    // here on its own. Its body means nothing: these routes take a reader,
    // so a request without Content-Length (curl -X POST) is not waited on
    // for a body that never comes; a body that is announced is read and
    // dropped, so the connection stays in step.
    const auto mayChange = [this](const httplib::Request &req, httplib::Response &res,
                                  const httplib::ContentReader &body, const char *what) {
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            body([](const char *, size_t) { return true; });
        if (!options_.token) {
            sendError(res, 403,
                      std::string(what) + " from the web needs the station's --http-token");
            return false;
        }
        const std::string auth = req.get_header_value("Authorization");
        if (auth.size() < 7 ||
            (auth.compare(0, 7, "Bearer ") != 0 && auth.compare(0, 7, "bearer ") != 0)) {
            sendError(res, 403, std::string(what) + " needs the token as Authorization: Bearer");
            return false;
        }
        return true;
    };

    s.Post("/api/stop", [this, mayChange](const httplib::Request &req, httplib::Response &res,
                                          const httplib::ContentReader &body) {
        if (!mayChange(req, res, body, "stopping")) return;
        state_.requestStop(StopRequest::kFinishInFlight);
        sendJson(res, {{"stop", "finish"}}, 202);
    });

    // NAME as the URL encodes it; the server decodes %2F before routing, so a
    // channel named by its port path (/dev/ttyUSB0) arrives with its
    // slashes and the pattern takes them.
    s.Post(R"(/api/channels/(.+)/resume)",
           [this, mayChange](const httplib::Request &req, httplib::Response &res,
                             const httplib::ContentReader &body) {
               if (!mayChange(req, res, body, "resuming")) return;
               const std::string name = req.matches[1];
               const std::optional<size_t> index = state_.indexOf(name);
               if (!index) return sendError(res, 404, "no channel named '" + name + "'");
               if (!state_.resume(*index))
                   return sendError(res, 409, "channel '" + name + "' is not blocked");
               sendJson(res, {{"resumed", name}});
           });

    s.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        if (++streams_ > options_.maxStreams) {
            --streams_;
            res.set_header("Retry-After", "10");
            return sendError(res, 503, "too many live pages open");
        }
        auto slot = std::make_shared<StreamSlot>(streams_);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream", [this, slot](size_t, httplib::DataSink &sink) {
                if (slot->seen != 0) {
                    // Wait for news; a comment now and then finds a dead client.
                    Clock::time_point quietSince = Clock::now();
                    for (;;) {
                        if (waitStopping(0ms)) break;
                        if (state_.waitForChange(slot->seen, 250ms) != slot->seen) break;
                        if (!sink.is_writable()) return false;
                        if (Clock::now() - quietSince >= options_.keepAlive) {
                            if (!sink.write(": keep-alive\n\n", 14)) return false;
                            quietSince = Clock::now();
                        }
                    }
                    const auto due = slot->sentAt + options_.eventInterval;
                    if (Clock::now() < due)
                        waitStopping(std::chrono::duration_cast<std::chrono::milliseconds>(
                            due - Clock::now()));
                }
                // The stop is looked at before the snapshot is taken: the
                // station sets the final state before it stops the server, so
                // a snapshot taken after the stop was seen is the final one.
                // Seen after it, the stop could end the stream on a state
                // from before the final one.
                const bool stopping = waitStopping(0ms);
                const StationSnapshot snapshot = state_.snapshot(kLastRecords);
                const std::string event =
                    (slot->seen == 0 ? "retry: 2000\n" : "") + stateEvent(snapshot);
                if (!sink.write(event.data(), event.size())) return false;
                slot->seen = snapshot.version;
                slot->sentAt = Clock::now();
                // The run is over (or the server stops): that was the last word.
                if (snapshot.finished || stopping) sink.done();
                return true;
            });
    });
}

}  // namespace station::web
