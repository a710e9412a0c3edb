// Database URLs.
#include "db_url.h"

#include <algorithm>
#include <cctype>

namespace linedb {

namespace {

const char *const kPasswordHelp =
    "a password does not belong in the database URL (it would show in the process list and "
    "the shell's history): put it in the password file (~/.pgpass, or the file PGPASSFILE "
    "names), or in PGPASSWORD";

// For matching without regard to case. The unsigned char matters: tolower() is undefined for
// negative values other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

// Schemes are matched on the lowered copy, but the path is cut from the text as given, since file
// names may depend on case.
DbUrl parseDbUrl(const std::string &text) {
    DbUrl url;
    url.text = text;
    const std::string low = lower(text);
    if (low.rfind("sqlite:", 0) == 0) {
        url.engine = Engine::kSqlite;
        url.path = text.substr(7);
        if (url.path.rfind("//", 0) == 0) url.path = url.path.substr(2);  // sqlite://PATH
        if (url.path.empty()) throw UrlError("database URL " + text + ": no file after sqlite:");
        return url;
    }
    if (low.rfind("postgresql://", 0) == 0 || low.rfind("postgres://", 0) == 0) {
        url.engine = Engine::kPostgres;
        url.path = text;
        const size_t start = text.find("://") + 3;
        const size_t hostEnd = text.find_first_of("/?", start);
        const std::string authority = text.substr(start, hostEnd - start);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
            throw UrlError("database URL: " + std::string(kPasswordHelp));
        if (hostEnd != std::string::npos && text.find('?', hostEnd) != std::string::npos) {
            const std::string query = lower(text.substr(text.find('?', hostEnd) + 1));
            size_t pos = 0;
            // Tests the start of each parameter: in sslmode=require&password=x position 0 fails
            // and position 16 matches. After the last one, pos passes the size and the loop ends.
            while (pos <= query.size()) {
                const size_t end = std::min(query.find('&', pos), query.size());
                if (query.compare(pos, 9, "password=") == 0)
                    throw UrlError("database URL: " + std::string(kPasswordHelp));
                pos = end + 1;
            }
        }
        return url;
    }
    throw UrlError("database URL " + text +
                   ": not sqlite:PATH or postgresql://user@host:port/dbname");
}

std::string displayUrl(const DbUrl &url) {
    return url.text;
}

}  // namespace linedb
