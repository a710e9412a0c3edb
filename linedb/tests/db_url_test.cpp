// Database URLs: the two engines, and passwords refused with the way out.
#include "db_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using linedb::Engine;
using linedb::parseDbUrl;
using linedb::UrlError;
using testing::HasSubstr;

TEST(DbUrl, ReadsBothEngines) {
    const struct {
        const char *text;
        Engine engine;
        const char *path;
    } cases[] = {
        {"sqlite:/var/lib/line.db", Engine::kSqlite, "/var/lib/line.db"},
        {"sqlite:line.db", Engine::kSqlite, "line.db"},
        {"sqlite:///srv/line.db", Engine::kSqlite, "/srv/line.db"},
        {"postgresql://vtl@db.line:5433/line?sslmode=verify-full", Engine::kPostgres,
         "postgresql://vtl@db.line:5433/line?sslmode=verify-full"},
        {"postgres://db/line", Engine::kPostgres, "postgres://db/line"},
    };
    for (const auto &c : cases) {
        const auto url = parseDbUrl(c.text);
        EXPECT_EQ(url.engine, c.engine) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
    }
}

TEST(DbUrl, RefusesPasswordsAndOtherSchemes) {
    const struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"postgresql://vtl:secret@db/line", "PGPASSFILE"},
        {"postgresql://vtl:@db/line", "~/.pgpass"},
        {"postgresql://vtl@db/line?sslmode=require&password=secret", "PGPASSWORD"},
        {"postgresql://db/line?PASSWORD=x", "PGPASSFILE"},
        {"mysql://db/line", "not sqlite:PATH or postgresql://"},
        {"sqlite:", "no file"},
        {"line.db", "not sqlite:PATH"},
    };
    for (const auto &c : cases) {
        try {
            parseDbUrl(c.text);
            // Reached only when parseDbUrl returns normally; without it, a URL wrongly accepted
            // would pass the loop unnoticed.
            ADD_FAILURE() << c.text << " was taken";
        } catch (const UrlError &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.says)) << c.text;
            // The rows with "secret" as the password check that the message does not echo it, so
            // that it cannot end up in a log or on a terminal.
            EXPECT_THAT(error.what(), testing::Not(HasSubstr("secret"))) << c.text;
        }
    }
    // A user name with '@' in its host part's place and no password is fine.
    EXPECT_NO_THROW(parseDbUrl("postgresql://vtl@db:5432/line?sslrootcert=/etc/ca.pem"));
}

}  // namespace
