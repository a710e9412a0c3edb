// Shared fixture of the update worker tests: a fresh fake library, real
// image files in a temporary folder, a capturing console, a recording clock
// (its pauses show as "Sleep(ms)" in the fake's call log) and helpers that
// spell out the expected device lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_time.h"
#include "fake_vtl.h"
#include "report/tool_worker.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace updatetest {

using fakevtl::Op;
using testing::Contains;
using testing::ElementsAreArray;
using testing::Not;

using Bytes = std::vector<uint8_t>;

// Bytes that differ from position to position and from seed to seed, and
// are rarely 0xFF (so an erased flash never passes for them).
inline Bytes pattern(size_t size, unsigned seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t((i * 131u + seed * 29u + (i >> 9)) % 251u);
    return out;
}

inline Bytes slice(const Bytes &bytes, size_t offset, size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

inline std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The four lines of a programming step: "handle H:Erase <what>", Write,
// and with verify Read and Compare.
inline std::vector<std::string> stepLines(int handle, const std::string &what, bool verify) {
    std::string h = "handle " + std::to_string(handle);
    std::vector<std::string> lines{h + ":Erase " + what, h + ":Write " + what};
    if (verify) {
        lines.push_back(h + ":Read " + what);
        lines.push_back(h + ":Compare " + what);
    }
    return lines;
}

// Library calls of one successful programming step of file data.
inline std::vector<std::string> stepCalls(int handle, uint32_t address, uint32_t length,
                                          bool verify) {
    char a[64];
    std::snprintf(a, sizeof a, "%d,0x%08X,%u)=0", handle, address, length);
    std::vector<std::string> calls{std::string("Erase(") + a, std::string("Write(") + a};
    if (verify) calls.push_back(std::string("Read(") + a);
    return calls;
}

inline void append(std::vector<std::string> &to, const std::vector<std::string> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Captures like `inner` and also notes each write in the fake's call log as
// "> " and the text without its final newline, so that one sequence shows
// every line in its place among the library calls.
class InterleavingConsole final : public vtlflash::Console {
  public:
    explicit InterleavingConsole(fakevtl::CapturingConsole &inner) : inner_(inner) {}
    void write(std::string_view text) override {
        inner_.write(text);
        std::string line(text);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        fakevtl::fakeVtl().note("> " + line);
    }

  private:
    fakevtl::CapturingConsole &inner_;
};

class UpdateFixture : public testing::Test {
  protected:
    void SetUp() override {
        fake.reset();
        // A plain image with one section and no boot selection data.
        fake.parser().sections = {{.version = 3, .id = 1, .dataSize = 0x100, .nextSection = 0x140}};
        job.port = 3;
        job.baudRate = 921600;
        job.updateFlag = 1;
        job.verifyFlag = 1;
    }

    void TearDown() override {
        EXPECT_TRUE(fake.violations().empty()) << testing::PrintToString(fake.violations());
        EXPECT_TRUE(fake.openHandles().empty()) << "handles left open";
    }

    // Writes an image file in the test's folder and points the job at it.
    std::string writeImage(const std::string &name, const Bytes &bytes) {
        std::string path = dir + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        job.imagePath = path;
        return path;
    }

    void run() {
        vtlflash::WorkerPlatform platform{out, clock};
        EXPECT_EQ(vtlflash::runToolWorker(&job, platform), 0);
    }

    // Like run(), with every output line also noted in the fake's call log.
    void runInterleaved() {
        InterleavingConsole console(out);
        vtlflash::WorkerPlatform platform{console, clock};
        EXPECT_EQ(vtlflash::runToolWorker(&job, platform), 0);
    }

    // Output lines from the "Begin to update firmware" line on.
    std::vector<std::string> updateLines() const {
        std::string text = out.text();
        size_t begin = text.find("Begin to update firmware: ");
        return begin == std::string::npos ? std::vector<std::string>{}
                                          : splitLines(text.substr(begin));
    }

    // Output lines after the first line equal to `line`.
    std::vector<std::string> linesAfter(const std::string &line) const {
        std::vector<std::string> got = updateLines();
        auto it = std::find(got.begin(), got.end(), line);
        return it == got.end() ? std::vector<std::string>{}
                               : std::vector<std::string>(it + 1, got.end());
    }

    // Library calls from the first one that starts with `prefix` on.
    std::vector<std::string> callsFrom(const std::string &prefix) const {
        std::vector<std::string> all = fake.calls();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return {all.begin() + long(i), all.end()};
        return {};
    }

    fakevtl::FakeVtl &fake = fakevtl::fakeVtl();
    fakevtl::CapturingConsole out;
    testsupport::RecordingSleeper clock{fakevtl::noteSleep};
    vtlflash::PortJob job;
    testsupport::TempDir folder{"vtl-update"};  // removed with the fixture
    std::string dir = folder.path();
};

}  // namespace updatetest
