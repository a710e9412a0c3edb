// Where the line database is: `sqlite:PATH` (a file on this host) or a
// libpq URL (`postgresql://user@host:port/dbname?sslmode=verify-full`),
// handed to libpq as written so its own parameters, environment variables
// (PGSSLROOTCERT, PGPASSFILE, ...) and ~/.pgpass work as users know them.
//
// A password written into the URL would sit in the shell's history, the
// process list and the station's logs, so it is refused; libpq's password
// file or environment carries it instead.
//
// Plain value type and functions; no thread rules of their own.
#pragma once

#include <stdexcept>
#include <string>

namespace linedb {

enum class Engine { kSqlite, kPostgres };

struct DbUrl {
    Engine engine = Engine::kSqlite;
    std::string text;  // as given
    std::string path;  // kSqlite: the file; kPostgres: the URL for libpq
};

// A URL that cannot be used: what() says why, naming the way out.
class UrlError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Reads `text`. Throws UrlError for an unknown scheme, an empty path, or a
// password in the URL.
DbUrl parseDbUrl(const std::string &text);

// The URL as it may be shown (it holds no password, so as given).
std::string displayUrl(const DbUrl &url);

}  // namespace linedb
