#include "cli/option_scanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vtlflash {
namespace {

bool isOptionWord(const char *word) {
    return word[0] == '-' && word[1] != '\0';
}

}  // namespace

OptionScanner &processOptionScanner() {
    static OptionScanner scanner;
    return scanner;
}

// Moves the options taken since the stepped-over operands in front of them:
// [skippedStart, skippedEnd) are operands, [skippedEnd, argIndex) options.
static void rotate(OptionScanner &s, char **argv) {
    char **first = argv + s.skippedStart;
    int optionCount = s.argIndex - s.skippedEnd;
    int operandCount = s.skippedEnd - s.skippedStart;
    std::reverse(first, argv + s.argIndex);
    std::reverse(first, first + optionCount);
    std::reverse(first + optionCount, first + optionCount + operandCount);
    s.skippedStart += optionCount;
    s.skippedEnd = s.argIndex;
}

int OptionScanner::nextOption(int argc, char **argv, const char *optionString, Console &err) {
    optionArgument = nullptr;
    if (argIndex == 0) {
        argIndex = skippedStart = skippedEnd = 1;
        clusterPos = nullptr;
        permuteMode = getenv("POSIXLY_CORRECT") == nullptr;
    }

    if (clusterPos == nullptr || *clusterPos == '\0') {
        if (permuteMode) {
            if (skippedStart != skippedEnd && skippedEnd != argIndex) {
                rotate(*this, argv);
            } else if (skippedStart == skippedEnd && skippedEnd != argIndex) {
                skippedStart = argIndex;
            }
            while (argIndex < argc && !isOptionWord(argv[argIndex])) ++argIndex;
            skippedEnd = argIndex;
        }

        if (argIndex == argc) {
            if (skippedStart != skippedEnd) argIndex = skippedStart;
            return -1;
        }

        const char *word = argv[argIndex];
        if (strcmp(word, "--") == 0) {
            ++argIndex;
            if (skippedStart != skippedEnd) {
                rotate(*this, argv);
            } else {
                skippedStart = argIndex;
            }
            skippedEnd = argIndex = argc;
            if (skippedStart != skippedEnd) argIndex = skippedStart;
            return -1;
        }
        if (!isOptionWord(word)) return -1;  // only when not permuting
        clusterPos = word + 1;
    }

    const char letter = *clusterPos++;
    const char *spec = letter == '\0' ? nullptr : strchr(optionString, letter);
    if (*clusterPos == '\0') ++argIndex;

    if (spec == nullptr || letter == ':') {
        err.write(formatText("%s: illegal option -- %c\n", argv[0], letter));
        return 0;
    }
    if (spec[1] != ':') return letter;

    if (spec[2] == ':') {  // optional argument: only in the same word
        if (*clusterPos != '\0') {
            optionArgument = clusterPos;
            ++argIndex;
        }
        clusterPos = nullptr;
        return letter;
    }

    if (*clusterPos != '\0') {
        optionArgument = clusterPos;
        ++argIndex;
    } else if (argIndex == argc) {
        err.write(formatText("%s: option requires an argument -- %c\n", argv[0], letter));
        clusterPos = nullptr;
        return 0;
    } else {
        optionArgument = argv[argIndex];
        ++argIndex;
    }
    clusterPos = nullptr;
    return letter;
}

}  // namespace vtlflash
