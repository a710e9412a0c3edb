// The records file: the JSON form reads back as written, and lines from
// several threads stay whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "record_writer.h"
#include "temp_dir.h"

namespace vtlrecord {
namespace {

// Fills every field that fromJson() requires and leaves the optional ones and the serial number
// unset, so a test adds just what it is about.
UnitRecord sample() {
    UnitRecord r;
    r.start = "2026-12-17T04:53:10.123Z";
    r.end = "2026-12-17T04:53:21.456Z";
    r.host = "line1";
    r.channel = "bay \"3\"";  // quotes must survive
    r.port = "rfc2217://fixture1:4001";
    r.unitId = "00112233445566778899aabbccddeeff";
    r.jedecId = "9d7019";
    r.flashSize = 32 << 20;
    r.image = "/srv/fw/app.vimg";
    r.imageSha256 = std::string(64, 'a');
    r.bytes = 1 << 20;
    r.result = "failed";
    r.failedStep = "write";
    r.attempt = 2;
    r.retriesAllowed = 1;
    r.seconds = 11.333;
    r.rate = 92521.5;
    // Unescaped, this line break would split one record over two lines of the records file.
    r.message = "timeout\nwaiting";
    return r;
}

TEST(UnitRecord, ReadsBackAsWrittenWithAndWithoutOptionalFields) {
    UnitRecord withAll = sample();
    withAll.serial = 4000000123u;
    withAll.skippedBlocks = 7;
    withAll.totalBlocks = 9;
    withAll.bootLine = "app vtl-demo 1.4.0 image 1 unit 00000001";
    withAll.bootSeconds = 0.75;
    withAll.bootImage = 1;
    UnitRecord fellBack = sample();
    fellBack.skipNote = "the device computes no flash digests";
    // Three shapes: no optional field, the figures and boot fields, and the note alone.
    for (const UnitRecord &r : {sample(), withAll, fellBack}) {
        const nlohmann::json j = nlohmann::json::parse(toJson(r).dump());
        // The serial number differs from the other optional fields: its key is there in each
        // record and holds null when unset, while the others leave out the key.
        EXPECT_EQ(j.at("serial").is_null(), !r.serial.has_value());
        EXPECT_EQ(j.contains("skipped_blocks"), r.skippedBlocks.has_value());
        EXPECT_EQ(j.contains("total_blocks"), r.totalBlocks.has_value());
        EXPECT_EQ(j.contains("skip_note"), !r.skipNote.empty());
        EXPECT_EQ(j.contains("boot_line"), !r.bootLine.empty());
        EXPECT_EQ(j.contains("boot_seconds"), r.bootSeconds.has_value());
        EXPECT_EQ(j.contains("boot_image"), r.bootImage.has_value());
        const UnitRecord back = fromJson(j);
        // Comparing the JSON forms covers each field that toJson() writes and needs no comparison
        // operator on UnitRecord.
        EXPECT_EQ(toJson(back), toJson(r));
    }
}

// A file written before "retries_allowed" had its name reads as well.
TEST(UnitRecord, OlderRetriesFieldReadsAsRetriesAllowed) {
    nlohmann::json j = toJson(sample());
    EXPECT_EQ(j.at("retries_allowed"), 1);
    EXPECT_FALSE(j.contains("retries"));
    // With the newer key gone, only the older one can supply the value; 4 differs from the
    // sample's 1, so neither a leftover nor a default passes.
    j.erase("retries_allowed");
    j["retries"] = 4;
    EXPECT_EQ(fromJson(j).retriesAllowed, 4);
}

TEST(UnitRecord, MissingFieldIsRefused) {
    nlohmann::json j = toJson(sample());
    // Any required key would do: fromJson() reads them with at(), which throws instead of filling
    // in a default.
    j.erase("image_sha256");
    EXPECT_THROW(fromJson(j), nlohmann::json::exception);
}

TEST(UnitRecord, TimeIsUtcIso8601WithMilliseconds) {
    // regex_match needs the whole text to fit, so extra characters before or after the time fail
    // as well.
    EXPECT_TRUE(std::regex_match(utcNow(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << utcNow();
    const uint8_t bytes[] = {0x00, 0x9d, 0xff};
    // 0x00 shows that leading zeros are kept, 0x9d that the high half comes first and letters are
    // lower-case.
    EXPECT_EQ(hexBytes(bytes, 3), "009dff");
}

TEST(RecordWriter, AppendsWholeLinesFromManyThreadsAfterWhatWasThere) {
    testsupport::TempDir dir("vtl-record");
    const std::string path = dir.path("records.jsonl");
    {
        // This writer closes its file at the end of the block; the line it wrote must still come
        // first after the second writer opens the same path.
        RecordWriter first;
        ASSERT_TRUE(first.open(path));
        ASSERT_TRUE(first.append(sample()));
    }
    RecordWriter writer;
    ASSERT_TRUE(writer.open(path));
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kEach; ++i) {
                UnitRecord r = sample();
                r.channel = "ch" + std::to_string(t);
                r.message = std::string(3000, 'x');  // long lines show interleaving
                // Thread and position in one number: the sixth record of thread 2 carries 2005, so
                // the reader below can check the order.
                r.serial = uint64_t(t * 1000 + i);
                EXPECT_TRUE(writer.append(r));
            }
        });
    // The threads use the writer by reference, and the file is complete only once all of them have
    // ended.
    for (auto &t : threads) t.join();

    std::istringstream lines(testsupport::readText(path));
    std::string line;
    std::vector<int> seen(kThreads, 0);
    int count = 0;
    while (std::getline(lines, line)) {
        // A line broken up by another thread's text would fail to parse here.
        const UnitRecord r = fromJson(nlohmann::json::parse(line));
        if (count++ == 0) {
            EXPECT_EQ(r.channel, sample().channel);
            continue;
        }
        // The channels are "ch0" to "ch3", so the last character names the thread; this holds for
        // up to ten threads.
        const int t = r.channel.back() - '0';
        // seen[t] is the position expected next from thread t. Lines of different threads may come
        // in any order, but those of one thread must keep theirs.
        EXPECT_EQ(*r.serial, uint64_t(t * 1000 + seen[t]++)) << "order within a thread";
    }
    // One line from the first writer and 4 times 25 from the threads make 101.
    EXPECT_EQ(count, 1 + kThreads * kEach);
}

TEST(RecordWriter, UnwritablePathIsReported) {
    RecordWriter writer;
    EXPECT_FALSE(writer.open("/nonexistent-folder/records.jsonl"));
    EXPECT_NE(writer.error().find("/nonexistent-folder/records.jsonl"), std::string::npos);
    // After the failed open there is no descriptor, so append() must refuse the record rather than
    // lose it silently.
    EXPECT_FALSE(writer.append(sample()));
}

}  // namespace
}  // namespace vtlrecord
