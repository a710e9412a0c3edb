// The SQLite engine: one file, WAL journal (readers do not wait for the
// writer), every commit synced to disk (synchronous=FULL), a write lock
// taken at the start of a write transaction (BEGIN IMMEDIATE) and waited
// for up to the busy time-out, so several stations on one host share a
// file. (The wall-clock naps of the busy handler are the one place time
// is not injected: it is the database's own lock wait.)
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "sql_session.h"

namespace linedb {

namespace {

DbFault faultOf(int code) {
    switch (code & 0xFF) {
        case SQLITE_CONSTRAINT:
            return (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
                       ? DbFault::kConflict
                       : DbFault::kOther;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
            return DbFault::kUnreachable;
        default:
            return DbFault::kOther;
    }
}

// $1, $2, ... as SQLite's ?1, ?2, ... (outside quoted text).
std::string sqliteParameters(const std::string &sql) {
    std::string out;
    out.reserve(sql.size());
    bool quoted = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == '$' && i + 1 < sql.size() && std::isdigit((unsigned char)sql[i + 1]))
            out += '?';
        else
            out += c;
    }
    return out;
}

class SqliteSession final : public SqlSession {
  public:
    SqliteSession(std::string path, const SessionOptions &options)
        : path_(std::move(path)), options_(options) {
        open();
    }
    ~SqliteSession() override { close(); }

    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override {
        sqlite3_stmt *raw = nullptr;
        const std::string text = sqliteParameters(sql);
        int rc = sqlite3_prepare_v2(db_, text.c_str(), int(text.size()), &raw, nullptr);
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
        if (rc != SQLITE_OK) fail(rc);
        for (size_t i = 0; i < params.size(); ++i) {
            rc = params[i] ? sqlite3_bind_text(stmt.get(), int(i + 1), params[i]->data(),
                                               int(params[i]->size()), SQLITE_TRANSIENT)
                           : sqlite3_bind_null(stmt.get(), int(i + 1));
            if (rc != SQLITE_OK) fail(rc);
        }
        std::vector<Row> rows;
        for (;;) {
            rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(sqlite3_extended_errcode(db_));
            Row row;
            const int columns = sqlite3_column_count(stmt.get());
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    const auto *bytes =
                        reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), c));
                    row.emplace_back(
                        std::string(bytes, size_t(sqlite3_column_bytes(stmt.get(), c))));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void script(const std::string &sql) override {
        char *message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            const std::string text = message ? message : sqlite3_errstr(rc);
            sqlite3_free(message);
            throw DbError(faultOf(sqlite3_extended_errcode(db_)), "sqlite " + path_ + ": " + text);
        }
    }

    void begin(bool write) override { script(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
    void commit() override { script("COMMIT"); }
    void rollback() noexcept override {
        if (db_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void reconnect() override {
        close();
        open();
    }
    Engine engine() const override { return Engine::kSqlite; }

  private:
    void open() {
        const int rc = sqlite3_open_v2(
            path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
            nullptr);
        if (rc != SQLITE_OK) {
            const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            close();
            throw DbError(DbFault::kUnreachable, "sqlite " + path_ + ": " + text);
        }
        sqlite3_extended_result_codes(db_, 1);
        // SQLite's own busy handler sleeps longer and longer (up to 100 ms
        // a time), so a writer that just missed the lock waits far beyond
        // the moment it is free; short even naps keep the waits near the
        // holders' commit times.
        sqlite3_busy_handler(
            db_,
            [](void *limit, int count) -> int {
                if (count >= *static_cast<int *>(limit)) return 0;
                ::usleep(500);
                return 1;
            },
            &busyNaps_);
        busyNaps_ = options_.busyTimeoutMs * 2;
        try {
            // Moving a new file to WAL needs it to itself, and SQLite does
            // not wait for that through the busy handler: stations opening
            // a new file at one moment take turns here.
            for (int nap = 0;; ++nap) {
                try {
                    if (query("PRAGMA journal_mode", {}).at(0).at(0) != "wal")
                        script("PRAGMA journal_mode=WAL");
                    break;
                } catch (const DbError &error) {
                    if (error.fault() != DbFault::kUnreachable || nap >= busyNaps_) throw;
                    ::usleep(500);
                }
            }
            script("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
        } catch (...) {
            close();
            throw;
        }
    }
    void close() {
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    [[noreturn]] void fail(int code) {
        throw DbError(faultOf(code), "sqlite " + path_ + ": " + sqlite3_errmsg(db_));
    }

    std::string path_;
    SessionOptions options_;
    sqlite3 *db_ = nullptr;
    int busyNaps_ = 0;  // naps of 0.5 ms before a locked database is an error
};

}  // namespace

std::unique_ptr<SqlSession> connectSqlite(const std::string &path, const SessionOptions &options) {
    return std::make_unique<SqliteSession>(path, options);
}

}  // namespace linedb
