// The tool's option scanner: splits the argument vector into single-letter
// options, their arguments and operands, permuting operands behind the
// options in place (unless POSIXLY_CORRECT is set).
//
// Why not getopt(3): the tool's messages for a bad option are fixed to the
// letter ("illegal option -- x", "option requires an argument -- x"),
// where glibc's getopt words them its own way ("invalid option -- 'x'") and
// writes them to stderr itself, not through the Console the tool writes
// with; and getopt keeps its state in globals that only a glibc-specific
// reset (optind = 0) starts again, where tests want fresh scanners.
//
// The state lives for the whole process in one scanner (processOptionScanner)
// and is only touched by the main thread before any worker starts. Tests make
// fresh scanners of their own.
#pragma once

#include "platform/console.h"

namespace vtlflash {

constexpr const char *kOptionString = "a:b:c:C:d:e:f:i:k:l:prs:uvw:h?";

struct OptionScanner {
    int argIndex = 0;                      // next argument to examine; 0 before the first call
    const char *optionArgument = nullptr;  // argument of the option just returned
    const char *clusterPos = nullptr;      // next letter of a word of several option letters
    int skippedStart = 0;                  // operands stepped over: [skippedStart, skippedEnd)
    int skippedEnd = 0;
    bool permuteMode = false;  // operands may stand between options

    // Returns the option letter, 0 for an illegal letter or a missing argument
    // (after a message on `err`), or -1 when no options remain.
    int nextOption(int argc, char **argv, const char *optionString, Console &err);
};

// The process's one scanner (zero-initialised, never reset).
OptionScanner &processOptionScanner();

}  // namespace vtlflash
