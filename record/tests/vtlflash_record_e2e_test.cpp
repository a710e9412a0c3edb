// vtlflash with VTLFLASH_RECORD: one record per device in the records file,
// and standard output exactly as without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using testing::HasSubstr;

// Runs the tool twice per case, with and without the variable, and compares output and exit
// status; then checks the record that the first run left.
TEST(VtlflashRecord, OneRecordPerDeviceAndTheSameStandardOutput) {
    TempDir scratch("vtl-record-e2e");
    const auto app = scratch.write("app.bin", firmwareBytes(100000, 2));
    const std::string img = scratch.path("fw.img");
    ASSERT_EQ(run({binPath("vtl-mkimage"), "build", "-o", img, "--ota", "0x40000,0x1000",
                   "--section", "app=" + app + ",sram=0x08000000"})
                  .status,
              0);
    // The digest is the first 64 characters of what sha256sum prints, before the file name. It
    // gives a reference that does not rely on the project's own digest code.
    const std::string sha = run({"/usr/bin/sha256sum", img}).out.substr(0, 64);
    const std::string records = scratch.path("records.jsonl");

    const struct {
        std::vector<std::string> fault;
        const char *result;
        const char *failedStep;
    } cases[] = {
        {{"--uid", "abcd01"}, "ok", ""},
        {{"--uid", "abcd01", "--fault", "write@0x0:5"}, "failed", "main image block 0"},
    };
    // Both cases append to the same records file, so this is the index of the line that the
    // current case added.
    int line = 0;
    for (const auto &c : cases) {
        Emulator good(scratch.path("dev"), scratch.path("dev.flash"), c.fault);
        ASSERT_TRUE(good.ready()) << good.log();
        const std::vector<std::string> args = {
            binPath("vtlflash"), "-u", "-c", "7", "-k", "1", "-i", img};
        const RunResult with =
            run(args, {{"VTL_PORT_7", good.link()}, {"VTLFLASH_RECORD", records}});
        // The second emulator uses the same link and flash paths, so the first has to be gone
        // before it starts.
        good.stop();
        // The same run again without the variable, on a device in the same state.
        std::filesystem::remove(scratch.path("dev.flash"));
        Emulator again(scratch.path("dev"), scratch.path("dev.flash"), c.fault);
        const RunResult without = run(args, {{"VTL_PORT_7", again.link()}});
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.status, without.status);

        std::istringstream lines(testsupport::readText(records));
        std::string text;
        // Reads up to and including the wanted line and keeps the last one: in the second case the
        // first record is read and overwritten.
        for (int i = 0; i <= line; ++i) std::getline(lines, text);
        ++line;
        const vtlrecord::UnitRecord r = vtlrecord::fromJson(nlohmann::json::parse(text));
        EXPECT_EQ(r.result, c.result);
        // A substring is enough, as the step's text may go on with further numbers such as the
        // total.
        EXPECT_THAT(r.failedStep, HasSubstr(c.failedStep));
        EXPECT_EQ(r.port, good.link());
        EXPECT_EQ(r.channel, "port 7");
        EXPECT_EQ(r.unitId, "abcd01");
        EXPECT_EQ(r.flashSize, 4u << 20);
        EXPECT_EQ(r.image, img);
        EXPECT_EQ(r.imageSha256, sha);
        // The times are fixed-width UTC texts, so comparing them as strings compares them in time.
        EXPECT_LE(r.start, r.end);
        // A successful update must count at least the whole image; for a failed one, no lower
        // bound is asked.
        EXPECT_GE(r.bytes, r.result == "ok" ? readFile(img).size() : 0u);
        std::filesystem::remove(scratch.path("dev.flash"));
    }
}

}  // namespace
