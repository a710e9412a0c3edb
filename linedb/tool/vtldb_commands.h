// vtl-db's commands over an open line database. Each writes what it has to
// say to `out` (the program's standard output) and its complaints to `err`,
// and returns the program's exit status: 0 done, 1 done with clashes or
// nothing found, 2 a usage or database error.
//
// Thread-safety: one command at a time, on the program's only thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "line_store.h"

namespace vtldb {

enum class Format { kText, kJson, kCsv };

struct Options {
    std::string db;  // --db or VTL_DB
    Format format = Format::kText;
    std::string command;
    std::vector<std::string> arguments;  // after the command
    std::string unit, station, since, by;
    std::optional<uint64_t> serial;
    std::string space = "default";
    std::optional<uint64_t> first, last;
};

// Reads the command line (argv[0] is the program). Throws
// std::invalid_argument with the message for the user.
Options parseOptions(const std::vector<std::string> &args, const char *envDb);
const char *usageText();

// Runs the command on `store`.
int runCommand(const Options &options, linedb::LineStore &store, std::ostream &out,
               std::ostream &err);

// "2026-12-31", "2026-12-31T05:00", or a time back from now ("90m", "8h",
// "2d") as the ISO text the rows are compared with. Throws
// std::invalid_argument.
std::string sinceText(const std::string &text);

}  // namespace vtldb
