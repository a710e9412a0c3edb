// One connection to the line database, as the store uses it: statements
// with $1, $2, ... parameters, text in and text out (NULL as no value), and
// transactions. An engine (SQLite, PostgreSQL) is one implementation.
//
// Ownership: a session owns its connection (closed when it goes).
// Thread-safety: none; one thread at a time (the store serialises).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db_url.h"

namespace linedb {

using Value = std::optional<std::string>;  // nullopt: SQL NULL
using Row = std::vector<Value>;

// What went wrong, as far as the caller acts on it.
enum class DbFault {
    kUnreachable,  // no connection, or it was lost: try again later
    kConflict,     // a unique key already taken
    kExhausted,    // a sequence has no numbers left
    kSchema,       // the schema is not the one this program knows
    kOther,        // anything else (a bug, a full disk, a refused login)
};

class DbError : public std::runtime_error {
  public:
    DbError(DbFault fault, const std::string &what) : std::runtime_error(what), fault_(fault) {}
    DbFault fault() const { return fault_; }

  private:
    DbFault fault_;
};

struct SessionOptions {
    int connectTimeoutSeconds = 5;  // PostgreSQL: unless the URL or PGCONNECT_TIMEOUT says
    int busyTimeoutMs = 10000;      // SQLite: how long a write waits for another's lock
    std::string applicationName = "vtl";
};

class SqlSession {
  public:
    virtual ~SqlSession() = default;
    // Runs one statement; the rows it returns. Throws DbError.
    virtual std::vector<Row> query(const std::string &sql,
                                   const std::vector<Value> &params = {}) = 0;
    // Runs several statements without parameters. Throws DbError.
    virtual void script(const std::string &sql) = 0;
    // A transaction; `write` takes the write lock at once (SQLite), so two
    // writers never both read and then both fail to upgrade.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // Makes the connection anew after it was lost. Throws DbError.
    virtual void reconnect() = 0;
    virtual Engine engine() const = 0;
};

// Connects. Throws DbError (kUnreachable when the server or the file
// cannot be reached within the time-out).
std::unique_ptr<SqlSession> connectSqlite(const std::string &path, const SessionOptions &options);
std::unique_ptr<SqlSession> connectPostgres(const std::string &url, const SessionOptions &options);

// A transaction that rolls back unless committed.
class Transaction {
  public:
    Transaction(SqlSession &session, bool write) : session_(session) { session_.begin(write); }
    ~Transaction() {
        if (!done_) session_.rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit() {
        session_.commit();
        done_ = true;
    }

  private:
    SqlSession &session_;
    bool done_ = false;
};

}  // namespace linedb
