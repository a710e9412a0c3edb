// Runs the fuzz target without libFuzzer: on the files named on the command
// line, or on N generated inputs (-runs=N, -seed=S): random bytes, and
// valid plain and combined images with a few bytes changed, cut short or
// lengthened. Prints how many inputs were accepted; exits 1 when the
// mutated valid images were never accepted or never rejected (the inputs
// would then not reach the parser's interesting paths).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_options.h"
#include "image/image_builder.h"

int vtlImageFuzzOne(const uint8_t *data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seedImages() {
    using namespace vtl::image;
    auto section = [](uint32_t id, size_t size, uint8_t fill) {
        SectionInput s;
        s.id = id;
        s.data.assign(size, fill);
        for (size_t i = 0; i < size; ++i) s.data[i] = uint8_t(fill + i * 7);
        return s;
    };
    ImageInput plain;
    plain.sections = {section(0, 100, 1), section(1, 300, 2), section(3, 50, 3)};
    ImageInput main = plain;
    main.otaAddress = 0x1000;
    main.otaSize = 0x1800;
    ImageInput second;
    second.sections = {section(0, 100, 1), section(1, 200, 9)};
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back(buildImage(plain).bytes);
    const std::vector<uint8_t> m = buildImage(main).bytes, s = buildImage(second).bytes;
    seeds.push_back(m);
    seeds.push_back(combineImages(m, s, false).bytes);
    seeds.push_back(combineImages(m, s, true).bytes);
    for (const auto &seed : seeds)
        if (seed.empty()) std::abort();
    return seeds;
}

std::vector<uint8_t> generate(std::mt19937_64 &rng,
                              const std::vector<std::vector<uint8_t>> &seeds) {
    std::uniform_int_distribution<int> pick(0, 9);
    if (pick(rng) == 0) {  // random bytes
        std::vector<uint8_t> bytes(rng() % 512);
        for (uint8_t &b : bytes) b = uint8_t(rng());
        return bytes;
    }
    std::vector<uint8_t> bytes = seeds[rng() % seeds.size()];
    switch (pick(rng) % 4) {
        case 0:  // a few byte changes
            for (int n = 1 + int(rng() % 3); n > 0; --n)
                bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
            break;
        case 1:  // cut short
            bytes.resize(rng() % bytes.size());
            break;
        case 2:  // extra bytes
            for (int n = 1 + int(rng() % 100); n > 0; --n) bytes.push_back(uint8_t(rng()));
            break;
        default:  // unchanged
            break;
    }
    return bytes;
}

}  // namespace

int main(int argc, char **argv) {
    const fuzz::Options options = fuzz::parseOptions(argc, argv);
    if (!options.files.empty()) {
        for (const std::string &path : options.files) {
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            std::printf("%s: %s\n", path.c_str(),
                        vtlImageFuzzOne(bytes.data(), bytes.size()) ? "accepted" : "rejected");
        }
        return 0;
    }
    std::mt19937_64 rng(options.seed);
    const auto seeds = seedImages();
    const long runs = long(options.runs);
    long accepted = 0;
    for (long i = 0; i < runs; ++i) {
        std::vector<uint8_t> input = generate(rng, seeds);
        accepted += vtlImageFuzzOne(input.data(), input.size());
    }
    std::printf("%ld runs: %ld accepted, %ld rejected\n", runs, accepted, runs - accepted);
    return runs >= 100 && (accepted == 0 || accepted == runs) ? 1 : 0;
}
