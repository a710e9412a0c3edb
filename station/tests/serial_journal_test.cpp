// The serial-number journal's rules, across reopenings (runs), a cut-short
// last entry (power loss), and a second station.
#include "serial_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "temp_dir.h"

namespace station {
namespace {

// Runs the journal against a real file in a temporary directory, so that what one run writes is
// what the next one reads. open() uses the same path each time, and a test ends a run by
// destroying the journal object, which must happen before the file can be opened again. issue()
// and fail() check success on the way, while refusal() replaces the file with given text and
// returns the reason it was turned down.
class SerialJournalTest : public testing::Test {
  protected:
    std::unique_ptr<SerialJournal> open(bool reuseFailed = false, uint64_t first = 100,
                                        uint64_t last = 0xFFFFFFFF) {
        return SerialJournal::open(path_, first, last, reuseFailed, &notice_);
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
    // 0 stands in after a failure, so the caller's comparison fails as well.
    uint64_t issue(SerialJournal &j, const std::string &unit) {
        std::string error;
        auto n = j.issue(unit, "ch", error);
        EXPECT_TRUE(n) << error;
        return n.value_or(0);
    }
    void fail(SerialJournal &j, uint64_t n, const std::string &unit) {
        std::string error;
        EXPECT_TRUE(j.markFailed(n, unit, "ch", error)) << error;
    }
    // Text that is accepted gives "(accepted)"; the journal opened here is a temporary and is gone
    // before the next case rewrites the file.
    std::string refusal(const std::string &text) {
        std::ofstream(path_, std::ios::trunc) << text;
        try {
            open();
        } catch (const JournalError &e) {
            return e.what();
        }
        return "(accepted)";
    }

    // Declared before path_, whose initialiser uses it.
    testsupport::TempDir dir_{"vtl-journal"};
    std::string path_ = dir_.path("serials.jsonl");
    std::string notice_;
};

TEST_F(SerialJournalTest, NumbersFollowUnitsAcrossRuns) {
    {
        // The inner block closes this journal before the file is opened again below.
        auto j = open();
        EXPECT_EQ(issue(*j, "aa"), 100u);
        EXPECT_EQ(issue(*j, "bb"), 101u);
        EXPECT_EQ(issue(*j, "aa"), 100u);  // the same unit keeps its number
        std::string error;
        EXPECT_TRUE(j->markGood(100, "aa", "ch", error));
        EXPECT_FALSE(j->markGood(101, "aa", "ch", error)) << "not aa's number";
    }
    auto j = open(false, 50);  // a lower first number does not reach issued ones
    EXPECT_EQ(issue(*j, "bb"), 101u);
    // Numbering starts at the new first number, 50, not after the highest issued one, which would
    // give 102.
    EXPECT_EQ(issue(*j, "cc"), 50u);
    EXPECT_EQ(j->numberOf("aa"), 100u);
}

TEST_F(SerialJournalTest, FailedNumbersStayBurntUnlessReuseIsAsked) {
    {
        auto j = open();
        EXPECT_EQ(issue(*j, "aa"), 100u);
        fail(*j, 100, "aa");
        EXPECT_EQ(issue(*j, "bb"), 101u);  // 100 is not reused
        EXPECT_EQ(issue(*j, "aa"), 100u);  // but the failed unit, back again, keeps it
        // Leaves 100 as a failed number at the end of this run, which the reopening with reuse
        // depends on.
        fail(*j, 100, "aa");
    }
    auto j = open(true);
    EXPECT_EQ(issue(*j, "cc"), 100u);  // reused: aa loses it
    EXPECT_FALSE(j->numberOf("aa"));
    // 100 now belongs to cc and 101 to bb, so the next free number is 102.
    EXPECT_EQ(issue(*j, "aa"), 102u);
    // Releases the file; assigning to a second variable while j was still open would be refused.
    j.reset();
    auto again = open();  // the reuse reads back as consistent
    EXPECT_EQ(again->numberOf("cc"), 100u);
    EXPECT_EQ(again->numberOf("aa"), 102u);
}

TEST_F(SerialJournalTest, CutShortLastEntryIsDroppedAndItsNumberIssuedAgain) {
    {
        auto j = open();
        issue(*j, "aa");
    }
    // The entry stops inside the unit's string and has no line break, as if writing was
    // interrupted.
    std::ofstream(path_, std::ios::app) << R"({"op":"issue","serial":101,"unit":"b)";
    auto j = open();
    EXPECT_NE(notice_.find("serials.jsonl:2: dropped an entry cut short"), std::string::npos)
        << notice_;
    EXPECT_EQ(issue(*j, "cc"), 101u);
    j.reset();
    auto again = open();  // the file is whole again
    EXPECT_EQ(again->numberOf("cc"), 101u);
    // Counts aa and cc; the dropped entry for 101 leaves no trace.
    EXPECT_EQ(again->issuedCount(), 2u);
}

TEST_F(SerialJournalTest, BrokenOrInconsistentJournalIsRefusedWithItsLine) {
    const std::string a100 = R"({"op":"issue","serial":100,"unit":"aa"})"
                             "\n";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {a100 + "garbage\n", ":2: not a journal entry"},
        {a100 + R"({"op":"issue","serial":"x","unit":"bb"})"
                "\n",
         ":2: serial \"x\" is not a serial number"},
        {a100 + R"({"op":"issue","serial":-3,"unit":"bb"})"
                "\n",
         ":2: serial -3 is not a serial number"},
        {a100 + R"({"op":"issue","serial":4294967296,"unit":"bb"})"
                "\n",
         ":2: serial 4294967296 is out of range (at most 4294967295"},
        {a100 + R"({"op":"erase","serial":1,"unit":"bb"})"
                "\n",
         ":2: unknown entry 'erase'"},
        {a100 + R"({"op":"issue","serial":100,"unit":"bb"})"
                "\n",
         ":2: number 100 already belongs to unit aa"},
        {a100 + R"({"op":"issue","serial":101,"unit":"aa"})"
                "\n",
         ":2: unit aa already has number 100, not 101"},
        {a100 + R"({"op":"good","serial":100,"unit":"bb"})"
                "\n",
         ":2: number 100 was not issued to unit bb"},
        {"\n" + a100 +
             R"({"op":"issue","serial":5,"unit":""})"
             "\n",
         ":3: entry without a unit id"},
    };
    for (const auto &c : cases) {
        const std::string error = refusal(c.text);
        EXPECT_NE(error.find(path_ + c.expected), std::string::npos) << c.text << error;
    }
}

TEST_F(SerialJournalTest, SecondStationIsRefused) {
    // Must stay alive during the second open. Both come from one process, so the lock has to work
    // between two journals in the same process too.
    auto first = open();
    try {
        open();
        FAIL() << "a second station opened the journal";
    } catch (const JournalError &e) {
        EXPECT_NE(std::string(e.what()).find("locked by another station"), std::string::npos);
    }
}

TEST_F(SerialJournalTest, NumbersRunOutAndUnitsWithoutIdGetNone) {
    // Both ends belong to the range: 7 and 8 serve two units, and the third finds none.
    auto j = open(false, 7, 8);
    issue(*j, "aa");
    issue(*j, "bb");
    std::string error;
    EXPECT_FALSE(j->issue("cc", "ch", error));
    EXPECT_NE(error.find("no serial numbers left"), std::string::npos);
    // The range is used up as well, yet the missing id is what gets reported, so that check comes
    // first.
    EXPECT_FALSE(j->issue("", "ch", error));
    EXPECT_NE(error.find("reports no id"), std::string::npos);
}

TEST_F(SerialJournalTest, ThreadsNeverShareANumber) {
    auto j = open();
    constexpr int kThreads = 8, kEach = 20;
    // Sized before the threads start, and each thread appends to its own inner vector, so the test
    // needs no lock of its own.
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string error;
                // Since kEach is below 100, t * 100 + i differs for each call, so no unit asks
                // twice and gets its old number back.
                got[t].push_back(j->issue("u" + std::to_string(t * 100 + i), "ch", error).value());
            }
        });
    for (auto &t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto &g : got) all.insert(g.begin(), g.end());
    // 8 * 20 gives 160 different numbers; with the lowest 100 and the highest 259, there is
    // neither a duplicate nor a gap.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 100u);
    EXPECT_EQ(*all.rbegin(), 100u + kThreads * kEach - 1);
}

}  // namespace
}  // namespace station
