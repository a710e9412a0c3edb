// vtl-db: the line database from the command line (see vtl-db(1)).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "db_url.h"
#include "vtldb_commands.h"

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    vtldb::Options options;
    try {
        options = vtldb::parseOptions(args, std::getenv("VTL_DB"));
    } catch (const std::invalid_argument &error) {
        std::cerr << "vtl-db: " << error.what() << "\n(vtl-db --help for the commands)\n";
        return 2;
    }
    if (options.command == "help") {
        std::cout << vtldb::usageText();
        return 0;
    }
    if (options.command == "version") {
        std::cout << "vtl-db " << VTL_DB_VERSION << ", schema version " << linedb::kSchemaVersion
                  << "\n";
        return 0;
    }
    try {
        const linedb::DbUrl url = linedb::parseDbUrl(options.db);
        // Only init and migrate make a database file; the rest read one.
        if (url.engine == linedb::Engine::kSqlite && options.command != "init" &&
            options.command != "migrate" && !std::filesystem::exists(url.path)) {
            std::cerr << "vtl-db: " << url.path
                      << ": no such database file (vtl-db init makes one)\n";
            return 2;
        }
        linedb::SessionOptions session;
        session.applicationName = "vtl-db";
        auto store = linedb::LineStore::connect(url, session);
        return vtldb::runCommand(options, *store, std::cout, std::cerr);
    } catch (const linedb::UrlError &error) {
        std::cerr << "vtl-db: " << error.what() << "\n";
    } catch (const linedb::DbError &error) {
        std::cerr << "vtl-db: " << error.what() << "\n";
    }
    return 2;
}
