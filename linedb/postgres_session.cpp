// The PostgreSQL engine over libpq: the URL goes to libpq as given (its
// parameters, environment and password file apply), with a connect
// time-out and TCP keepalives of our own unless the URL or the environment
// names them, so a server that went away is noticed within seconds.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sql_session.h"

namespace linedb {

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

DbFault faultOf(PGconn *conn, const PGresult *result) {
    if (PQstatus(conn) != CONNECTION_OK) return DbFault::kUnreachable;
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (!state) return DbFault::kUnreachable;
    const std::string code = state;
    if (code == "23505") return DbFault::kConflict;
    if (code == "2200H") return DbFault::kExhausted;
    // Connection exceptions, the server shutting down, too many clients.
    if (code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0 || code == "53300")
        return DbFault::kUnreachable;
    return DbFault::kOther;
}

// libpq's messages as one line: its line ends and tabs become one space.
std::string oneLine(const std::string &text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == '\n' || c == '\t' || c == ' ';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

class PostgresSession final : public SqlSession {
  public:
    PostgresSession(std::string url, const SessionOptions &options)
        : url_(std::move(url)), options_(options) {
        open();
    }
    ~PostgresSession() override {
        if (conn_) PQfinish(conn_);
    }

    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override {
        std::vector<const char *> values;
        for (const Value &v : params) values.push_back(v ? v->c_str() : nullptr);
        Result result(PQexecParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(),
                                   nullptr, nullptr, 0),
                      PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(result.get());
        std::vector<Row> rows;
        const int n = PQntuples(result.get()), columns = PQnfields(result.get());
        rows.reserve(size_t(n));
        for (int r = 0; r < n; ++r) {
            Row row;
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result.get(), r, c))
                    row.emplace_back();
                else
                    row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                                 size_t(PQgetlength(result.get(), r, c))));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void script(const std::string &sql) override {
        Result result(PQexec(conn_, sql.c_str()), PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(result.get());
    }

    void begin(bool) override { script("BEGIN"); }
    void commit() override { script("COMMIT"); }
    void rollback() noexcept override {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK &&
            PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PGresult *r = PQexec(conn_, "ROLLBACK");
            PQclear(r);
        }
    }
    void reconnect() override {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
        open();
    }
    Engine engine() const override { return Engine::kPostgres; }

  private:
    void open() {
        // Ours first: what the URL says comes later and wins.
        std::vector<const char *> keys, values;
        const std::string timeout = std::to_string(options_.connectTimeoutSeconds);
        if (!std::getenv("PGCONNECT_TIMEOUT")) {
            keys.push_back("connect_timeout");
            values.push_back(timeout.c_str());
        }
        for (auto [k, v] :
             {std::pair{"keepalives", "1"}, std::pair{"keepalives_idle", "5"},
              std::pair{"keepalives_interval", "2"}, std::pair{"keepalives_count", "3"}}) {
            keys.push_back(k);
            values.push_back(v);
        }
        if (!std::getenv("PGAPPNAME")) {
            keys.push_back("application_name");
            values.push_back(options_.applicationName.c_str());
        }
        keys.push_back("dbname");
        values.push_back(url_.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string text = conn_ ? oneLine(PQerrorMessage(conn_)) : "out of memory";
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
            throw DbError(DbFault::kUnreachable, "postgresql: " + text);
        }
        // The server's notices are not ours to print.
        PQsetNoticeProcessor(
            conn_, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(conn_, "SET client_min_messages = warning");
        PQclear(r);
    }
    [[noreturn]] void fail(const PGresult *result) {
        const DbFault fault = faultOf(conn_, result);
        const std::string text =
            oneLine(result && PQresultErrorMessage(result)[0] ? PQresultErrorMessage(result)
                                                              : PQerrorMessage(conn_));
        throw DbError(fault, "postgresql: " + text);
    }

    std::string url_;
    SessionOptions options_;
    PGconn *conn_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlSession> connectPostgres(const std::string &url, const SessionOptions &options) {
    return std::make_unique<PostgresSession>(url, options);
}

}  // namespace linedb
