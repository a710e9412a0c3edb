// The command line of the standalone fuzz drivers (the libFuzzer binaries
// take their own): -runs=N, -seed=S, -max_len=L, and files to run instead
// of generated inputs. Other "-" options are ignored, so a command line
// written for a libFuzzer binary also runs a standalone driver.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

struct Options {
    unsigned long long runs = 1000;
    unsigned long long seed = 1;
    unsigned long long maxLength = 4096;
    std::vector<std::string> files;
};

inline Options parseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0)
            options.runs = std::strtoull(argv[i] + 6, nullptr, 10);
        else if (std::strncmp(argv[i], "-seed=", 6) == 0)
            options.seed = std::strtoull(argv[i] + 6, nullptr, 10);
        else if (std::strncmp(argv[i], "-max_len=", 9) == 0)
            options.maxLength = std::strtoull(argv[i] + 9, nullptr, 10);
        else if (argv[i][0] != '-')
            options.files.push_back(argv[i]);
    }
    return options;
}

}  // namespace fuzz
