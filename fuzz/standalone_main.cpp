// Runs a fuzz target without libFuzzer: on the files named on the command
// line, or on N generated inputs (-runs=N, -seed=S, -max_len=L) of random
// bytes and random lengths. Enough to keep a target working in every build;
// the libFuzzer binaries (fuzz/README.md) are what searches.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    const fuzz::Options options = fuzz::parseOptions(argc, argv);
    const std::vector<std::string> &files = options.files;
    const unsigned long long runs = options.runs, maxLength = options.maxLength;
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    if (!files.empty()) {
        std::printf("%zu inputs run\n", files.size());
        return 0;
    }
    std::mt19937_64 random(options.seed);
    std::vector<uint8_t> bytes;
    for (unsigned long long run = 0; run < runs; ++run) {
        bytes.resize(random() % (maxLength + 1));
        for (auto &b : bytes) b = uint8_t(random());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%llu inputs run\n", runs);
    return 0;
}
