/*
 * Runs DeviceModel directly, with no server or terminal, on flash files in a temporary directory.
 * Cases take options from the fixture, with faults and a seed where needed, build a model, operate
 * on it and check the returned status, the caller's buffer or the raw bytes seen through flash().
 * Looking through flash() is no read operation, so it uses up no read fault. A model holds its
 * file exclusively while it lives: models on the same file must follow one another, and a later
 * one finds the bytes the earlier one left. Determinism is checked by repeating a run with the
 * same seed on a second new file.
 */
#include "device_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

#include "image/host_boot_check.h"
#include "temp_dir.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;
using Kind = FaultSpec::Kind;

// Must stay a whole number of 64 KiB units, or the model refuses the options; the 256 KiB erase
// unit in the timing test also needs a chip at least this large.
constexpr uint32_t kSize = 256 * 1024;  // four 64 KiB units
constexpr uint32_t k64k = 65536;
constexpr uint32_t k4k = 4096;

using testsupport::TempDir;

// Reads through a stream of its own, so it sees what reached the file and not the model's view of
// it. A file that cannot be opened gives an empty vector, which the callers catch by checking the
// size first.
std::vector<uint8_t> fileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture for each test, so no flash file passes from one test to another.
// Within a test, the same name means the same flash.
class DeviceModelTest : public ::testing::Test {
  protected:
    // Sets only the path, size, seed and faults. Erase units, timing and ids keep their
    // DeviceOptions defaults, and tests that need others change the returned copy before building
    // the model.
    DeviceOptions options(std::vector<FaultSpec> faults = {}, uint64_t seed = 1,
                          const std::string &name = "flash.bin") {
        DeviceOptions o;
        o.flashPath = (dir_ / name).string();
        o.flashSize = kSize;
        o.seed = seed;
        o.faults = std::move(faults);
        return o;
    }

    // Clears every bit of the flash, so erased areas stand out as 0xFF.
    static void programAllZero(DeviceModel &model) {
        // A write can clear bits whatever they held, so this gives the same chip over a new file
        // or a used one. ASSERT_EQ returns from this helper only; the calling test goes on after a
        // failure.
        const std::vector<uint8_t> zeros(kSize, 0x00);
        ASSERT_EQ(model.write(0, zeros.data(), kSize), FlashStatus::kOk);
    }

    // Checks that exactly [begin, end) is 0xFF and the rest 0x00.
    static void expectErasedExactly(const DeviceModel &model, uint32_t begin, uint32_t end) {
        // An empty range such as (0, 0) demands that the whole chip is still 0x00. The scan stops
        // at the first wrong byte, since a misplaced erase could otherwise report thousands of
        // failures.
        for (uint32_t a = 0; a < kSize; ++a) {
            const uint8_t want = (a >= begin && a < end) ? 0xFF : 0x00;
            if (model.flash()[a] != want) {
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " is 0x" << int(model.flash()[a]);
                return;
            }
        }
    }

    TempDir dir_;
};

// Leaves the rate at its default, so it suits the kinds that work by address and count; kinds with
// a rate are written out as FaultSpec initialisers.
FaultSpec fault(Kind kind, uint32_t address, uint32_t count) {
    FaultSpec f;
    f.kind = kind;
    f.address = address;
    f.count = count;
    return f;
}

TEST_F(DeviceModelTest, NewFlashFileIsAnErasedChipOfTheGivenSize) {
    DeviceModel model(options());
    EXPECT_EQ(model.flashSize(), kSize);
    EXPECT_EQ(model.identity().flashSize, kSize);
    // Read while the model is still open: the full-size file of 0xFF must exist as soon as the
    // constructor returns.
    const auto bytes = fileBytes(dir_ / "flash.bin");
    ASSERT_EQ(bytes.size(), kSize);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xFF), kSize);
}

TEST_F(DeviceModelTest, EraseClearsEveryUnitTheRangeTouches) {
    struct Case {
        uint32_t address, length, unit, begin, end;
    };
    const Case cases[] = {
        {0x10000, 0x10000, k64k, 0x10000, 0x20000},  // one aligned unit
        {0x10000, 1, k64k, 0x10000, 0x20000},        // one byte erases its unit
        {0xFFFF, 2, k64k, 0x00000, 0x20000},         // straddles two units
        {0x30000, 0x10000, k64k, 0x30000, kSize},    // last unit
        {0x1000, 0x1000, k4k, 0x1000, 0x2000},
        {0x1FFF, 2, k4k, 0x1000, 0x3000},
        {0x0, kSize, k4k, 0x0, kSize},
        {0x5000, 0, k4k, 0, 0},  // length 0 erases nothing
    };
    // The loop reuses one flash file, each model being destroyed before the next opens it. The
    // range is widened to whole units at both ends: 2 bytes at 0x1FFF touch 0x1FFF and 0x2000, so
    // the 4 KiB units at 0x1000 and 0x2000 both go and 0x1000 to 0x3000 is erased.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "erase 0x" << c.address << "+0x" << c.length
                                        << " unit 0x" << c.unit);
        DeviceModel model(options());
        programAllZero(model);
        EXPECT_EQ(model.erase(c.address, c.length, c.unit), FlashStatus::kOk);
        expectErasedExactly(model, c.begin, c.end);
    }
}

TEST_F(DeviceModelTest, WriteCanOnlyClearBits) {
    DeviceModel model(options());
    const uint8_t first[] = {0xF0, 0x0F, 0xAA};
    const uint8_t second[] = {0x3C, 0xFF, 0x55};
    ASSERT_EQ(model.write(0x100, first, 3), FlashStatus::kOk);
    // Programming ANDs the new byte into the old one: 0xF0 & 0x3C = 0x30, 0x0F & 0xFF = 0x0F, 0xAA
    // & 0x55 = 0x00.
    ASSERT_EQ(model.write(0x100, second, 3), FlashStatus::kOk);
    uint8_t out[5] = {};
    // Starts one byte early and ends one byte late, so a write that spilled over either edge would
    // show in the untouched 0xFF neighbours.
    ASSERT_EQ(model.read(0xFF, out, 5), FlashStatus::kOk);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5),
              (std::vector<uint8_t>{0xFF, 0x30, 0x0F, 0x00, 0xFF}));

    // Only an erase sets bits again. One byte is enough to erase the whole 4 KiB unit, after which
    // the same data, now one byte further on, is stored unchanged.
    ASSERT_EQ(model.erase(0x100, 1, k4k), FlashStatus::kOk);
    ASSERT_EQ(model.write(0x101, second, 3), FlashStatus::kOk);
    ASSERT_EQ(model.read(0xFF, out, 5), FlashStatus::kOk);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5),
              (std::vector<uint8_t>{0xFF, 0xFF, 0x3C, 0xFF, 0x55}));
}

TEST_F(DeviceModelTest, AccessBeyondTheFlashIsRefusedAndChangesNothing) {
    DeviceModel model(options());
    programAllZero(model);
    const std::vector<uint8_t> data(16, 0x00);
    // The 0xA5 filling shows whether a refused read touched the caller's buffer, as the zeroed
    // chip shows a stray erase.
    std::vector<uint8_t> out(16, 0xA5);
    // The first of the two units lies on the chip, yet it must not be erased either: the whole
    // range is checked before anything changes.
    EXPECT_EQ(model.erase(kSize - k4k, 2 * k4k, k4k), FlashStatus::kOutOfRange);
    EXPECT_EQ(model.erase(kSize, 1, k64k), FlashStatus::kOutOfRange);
    EXPECT_EQ(model.erase(0, k4k, 1024), FlashStatus::kOutOfRange);  // no such erase unit
    EXPECT_EQ(model.write(kSize - 8, data.data(), 16), FlashStatus::kOutOfRange);
    // In 32 bits 0xFFFFFFF8 + 16 comes to 8, which looks like a valid end, so a range check must
    // not rely on that sum.
    EXPECT_EQ(model.write(0xFFFFFFF8u, data.data(), 16), FlashStatus::kOutOfRange);  // wraps
    EXPECT_EQ(model.read(kSize - 15, out.data(), 16), FlashStatus::kOutOfRange);
    EXPECT_EQ(model.read(0xFFFFFFFFu, out.data(), 2), FlashStatus::kOutOfRange);
    // A length of 0 does not excuse the address: kSize itself is accepted below, one byte further
    // is not.
    EXPECT_EQ(model.read(kSize + 1, out.data(), 0), FlashStatus::kOutOfRange);
    expectErasedExactly(model, 0, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xA5));

    // The very end is in range, for empty and for last-byte accesses.
    EXPECT_EQ(model.read(kSize, out.data(), 0), FlashStatus::kOk);
    EXPECT_EQ(model.read(kSize - 1, out.data(), 1), FlashStatus::kOk);
    EXPECT_EQ(model.write(kSize, data.data(), 0), FlashStatus::kOk);
}

TEST_F(DeviceModelTest, ContentsPersistAndReachTheFileBeforeTheCallReturns) {
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78};
    {
        // The scope matters twice: the file is read while this model is still alive, so its
        // destructor cannot be what stored the bytes, and the model is gone before the second one
        // opens the same file.
        DeviceModel first(options());
        ASSERT_EQ(first.write(0x20000, data, 4), FlashStatus::kOk);
        const auto bytes = fileBytes(dir_ / "flash.bin");
        ASSERT_EQ(bytes.size(), kSize);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 0x20000, bytes.begin() + 0x20004),
                  std::vector<uint8_t>(data, data + 4));
    }
    DeviceModel second(options());
    uint8_t out[4] = {};
    ASSERT_EQ(second.read(0x20000, out, 4), FlashStatus::kOk);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(data, data + 4));
}

TEST_F(DeviceModelTest, RefusesUnusableFlashFiles) {
    { std::ofstream(dir_ / "short.bin", std::ios::binary) << std::string(1000, '\xFF'); }
    // A file of the wrong size is refused, not extended or cut, because it may be something other
    // than a flash image.
    EXPECT_THROW(DeviceModel(options({}, 1, "short.bin")), std::runtime_error);
    EXPECT_EQ(fs::file_size(dir_ / "short.bin"), 1000u);  // left as it was

    fs::create_directory(dir_ / "adir");
    EXPECT_THROW(DeviceModel(options({}, 1, "adir")), std::runtime_error);
    EXPECT_THROW(DeviceModel(options({}, 1, "missing/flash.bin")), std::runtime_error);

    auto odd = options();
    // 0x41000 bytes are four 64 KiB units and 4 KiB over. This uses the same path as the owner
    // below, so a refused model must not leave a file of the wrong size behind, or the owner could
    // not open it.
    odd.flashSize = kSize + k4k;  // not a whole number of 64 KiB units
    EXPECT_THROW(DeviceModel{odd}, std::runtime_error);

    // One emulator per flash file at a time.
    DeviceModel owner(options());
    // Written as try and catch because the message is checked too. Both models live in one
    // process, so the lock must also hold between two opens by the same process.
    try {
        DeviceModel second(options());
        ADD_FAILURE() << "a second model opened a flash file in use";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

TEST_F(DeviceModelTest, FlashFaultsFailTheFirstCountMatchingOperations) {
    enum class Op { kErase64k, kErase4k, kWrite, kRead };
    struct Case {
        const char *name;
        FaultSpec fault;
        Op op;
        uint32_t address, length;
        int failures;  // of the operation repeated failures + 2 times
    };
    // A fault matches when its address lies in the bytes really affected. For erases that is the
    // range widened to units: erasing 1 byte at 0x10000 covers 0x10000 to 0x1FFFF and so meets a
    // fault at 0x1FFFF. A write of 0x100 bytes at 0 ends at 0xFF and misses a fault at 0x100.
    const Case cases[] = {
        {"erase holds ADDR", fault(Kind::kErase, 0x10000, 2), Op::kErase64k, 0x10000, 0x10000, 2},
        {"erase unit holds ADDR", fault(Kind::kErase, 0x1FFFF, 1), Op::kErase64k, 0x10000, 1, 1},
        {"erase elsewhere", fault(Kind::kErase, 0x10000, 2), Op::kErase64k, 0x0, 0x10000, 0},
        {"erase fault spares 4k erases", fault(Kind::kErase, 0x0, 1), Op::kErase4k, 0, k4k, 0},
        {"erase4k unit holds ADDR", fault(Kind::kErase4k, 0x1800, 3), Op::kErase4k, 0x1000, 1, 3},
        {"erase4k next unit", fault(Kind::kErase4k, 0x2000, 1), Op::kErase4k, 0x1000, k4k, 0},
        {"erase4k spares 64k erases", fault(Kind::kErase4k, 0x0, 1), Op::kErase64k, 0, k64k, 0},
        {"write holds ADDR", fault(Kind::kWrite, 0x100, 3), Op::kWrite, 0xF0, 0x20, 3},
        {"write ends before ADDR", fault(Kind::kWrite, 0x100, 3), Op::kWrite, 0x0, 0x100, 0},
        {"write empty", fault(Kind::kWrite, 0x100, 1), Op::kWrite, 0x100, 0, 0},
        {"read holds ADDR", fault(Kind::kRead, 0x2000, 1), Op::kRead, 0x1FFF, 2, 1},
        {"read starts after ADDR", fault(Kind::kRead, 0x2000, 1), Op::kRead, 0x2001, 4, 0},
        {"read fault spares writes", fault(Kind::kRead, 0x2000, 1), Op::kWrite, 0x2000, 4, 0},
        {"write fault spares reads", fault(Kind::kWrite, 0x2000, 1), Op::kRead, 0x2000, 4, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceModel model(options({c.fault}, 1, "flash" + std::to_string(n++) + ".bin"));
        // One byte more than needed, so that the empty write still passes a valid pointer.
        std::vector<uint8_t> buffer(c.length + 1, 0x00);
        // Two operations more than the expected failures show that the fault stops after its
        // count; a row with 0 failures must succeed from the first operation on.
        for (int i = 0; i < c.failures + 2; ++i) {
            FlashStatus status = FlashStatus::kOk;
            switch (c.op) {
                case Op::kErase64k:
                    status = model.erase(c.address, c.length, k64k);
                    break;
                case Op::kErase4k:
                    status = model.erase(c.address, c.length, k4k);
                    break;
                case Op::kWrite:
                    status = model.write(c.address, buffer.data(), c.length);
                    break;
                case Op::kRead:
                    status = model.read(c.address, buffer.data(), c.length);
                    break;
            }
            EXPECT_EQ(status, i < c.failures ? FlashStatus::kFailed : FlashStatus::kOk)
                << "operation " << i;
        }
    }
}

TEST_F(DeviceModelTest, AnOperationRefusedAsOutOfRangeUsesNoFault) {
    DeviceModel model(options({fault(Kind::kWrite, kSize - 1, 1)}));
    const uint8_t data[2] = {0, 0};
    // The two bytes include the faulty last byte but end one past the chip. The range check comes
    // before the fault lookup, so the single failure is still there for the next write and is gone
    // for the one after.
    EXPECT_EQ(model.write(kSize - 1, data, 2), FlashStatus::kOutOfRange);
    EXPECT_EQ(model.write(kSize - 1, data, 1), FlashStatus::kFailed);
    EXPECT_EQ(model.write(kSize - 1, data, 1), FlashStatus::kOk);
}

TEST_F(DeviceModelTest, FailedFlashOperationsLeaveDeterministicRemains) {
    // A failed erase erases nothing; a failed read leaves the buffer alone.
    {
        DeviceModel model(options({fault(Kind::kErase, 0, 1), fault(Kind::kRead, 0, 1)}));
        // This is a write, so it uses up neither the erase fault nor the read fault set on address
        // 0.
        programAllZero(model);
        EXPECT_EQ(model.erase(0, k64k, k64k), FlashStatus::kFailed);
        expectErasedExactly(model, 0, 0);
        std::vector<uint8_t> out(8, 0xA5);
        EXPECT_EQ(model.read(0, out.data(), 8), FlashStatus::kFailed);
        EXPECT_EQ(out, std::vector<uint8_t>(8, 0xA5));
    }
    // A failed write programs the pages before a seeded page boundary and
    // nothing after it; the same seed gives the same remains.
    const uint32_t address = 0x1080;  // mid-page start: the first cut may be at 0x1100
    const uint32_t length = 0x1000;
    const std::vector<uint8_t> data(length, 0x00);
    std::set<uint32_t> cuts;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Each run gets a model and a file of its own, so the seed is the only thing the two share
        // besides the options.
        std::vector<uint8_t> remains[2];
        for (int run = 0; run < 2; ++run) {
            DeviceModel model(options({fault(Kind::kWrite, address, 1)}, seed,
                                      "w" + std::to_string(seed) + "-" + std::to_string(run)));
            ASSERT_EQ(model.write(address, data.data(), length), FlashStatus::kFailed);
            remains[run].assign(model.flash(), model.flash() + kSize);
        }
        EXPECT_EQ(remains[0], remains[1]);
        const auto &flash = remains[0];
        // The data is all 0x00 on an erased chip, so the first 0xFF in the range is where
        // programming stopped. If there is none, std::find returns the end of the range and the
        // cut equals address + length, which the check below rejects.
        const uint32_t cut = static_cast<uint32_t>(
            std::find(flash.begin() + address, flash.begin() + address + length, 0xFF) -
            flash.begin());
        // A cut at the start means that nothing was programmed; any other must be a multiple of
        // the 256-byte page, such as 0x1100 or 0x1200.
        EXPECT_TRUE(cut == address || cut % 256 == 0) << std::hex << cut;
        EXPECT_LT(cut, address + length);  // never the whole write
        // Counts over the whole chip, so bytes programmed after the cut or outside the range would
        // show. A cut at 0x1300 must leave exactly 0x280 zero bytes.
        EXPECT_EQ(std::count(flash.begin(), flash.end(), 0x00), cut - address);
        cuts.insert(cut);
    }
    EXPECT_GT(cuts.size(), 1u) << "the cut never moves with the seed";
}

TEST_F(DeviceModelTest, CorruptReadFlipsExactlyOneBitOfTheReturnedData) {
    const uint32_t address = 0x3000;
    const uint32_t length = 512;
    std::vector<uint8_t> pattern(length);
    for (uint32_t i = 0; i < length; ++i) pattern[i] = static_cast<uint8_t>(i * 7);

    std::vector<uint8_t> firstBad[2];
    for (int run = 0; run < 2; ++run) {
        DeviceModel model(
            options({fault(Kind::kCorruptRead, address + 100, 2)}, 42, "c" + std::to_string(run)));
        // The fault concerns reads only, so this write stores the pattern in full and leaves both
        // corruptions for the reads.
        ASSERT_EQ(model.write(address, pattern.data(), length), FlashStatus::kOk);
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> out(length);
            // The status is kOk even for the two corrupted reads: the caller can notice the damage
            // only by comparing the data.
            ASSERT_EQ(model.read(address, out.data(), length), FlashStatus::kOk);
            int flipped = 0;
            // XOR leaves a 1 for each differing bit, and popcount counts them. The explicit
            // uint8_t is needed because ^ promotes to int, which std::popcount does not accept.
            for (uint32_t b = 0; b < length; ++b)
                flipped += std::popcount<uint8_t>(out[b] ^ pattern[b]);
            // The fault's count is 2, so reads 0 and 1 each have one wrong bit and read 2 is
            // exact.
            EXPECT_EQ(flipped, i < 2 ? 1 : 0) << "read " << i;
            if (i == 0) firstBad[run] = out;
        }
        // The flash itself is intact.
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), model.flash() + address));
    }
    EXPECT_EQ(firstBad[0], firstBad[1]) << "the flipped bit does not follow the seed";
}

// A lying write reports success but leaves part of its range, at least one
// 16-byte piece, unprogrammed; programmed pieces hold the data, the others
// their old bytes. The same seed lies the same way; different seeds differ.
TEST_F(DeviceModelTest, LyingWriteReportsSuccessButProgramsOnlyPart) {
    const uint32_t address = 0x2080;
    const uint32_t length = 0x1000;
    const std::vector<uint8_t> data(length, 0x00);
    std::set<std::vector<uint8_t>> outcomes;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<uint8_t> remains[2];
        for (int run = 0; run < 2; ++run) {
            // The fault address lies 5 bytes into the range, and holding it is enough to make the
            // whole write a lying one.
            DeviceModel model(options({fault(Kind::kWriteLie, address + 5, 1)}, seed,
                                      "l" + std::to_string(seed) + "-" + std::to_string(run)));
            ASSERT_EQ(model.write(address, data.data(), length), FlashStatus::kOk);
            // Copied before the second write, which fills the gaps the lie left.
            remains[run].assign(model.flash() + address, model.flash() + address + length);
            // The fault is used up: the next write programs everything.
            ASSERT_EQ(model.write(address, data.data(), length), FlashStatus::kOk);
            EXPECT_TRUE(std::all_of(model.flash() + address, model.flash() + address + length,
                                    [](uint8_t b) { return b == 0; }));
        }
        EXPECT_EQ(remains[0], remains[1]);
        const auto &r = remains[0];
        // The chip was erased and the data is all zero, so a 0xFF here is a byte the write
        // skipped.
        EXPECT_NE(std::count(r.begin(), r.end(), 0xFF), 0) << "a lie that programmed everything";
        // Each piece of the range is programmed whole or not at all.
        for (uint32_t a = address; a < address + length;) {
            // The end of the 16-byte piece that holds a, clamped to the range: 0x2080 gives (0x208
            // + 1) * 16 = 0x2090. Comparing each byte with the piece's first finds a piece that
            // was only partly programmed.
            const uint32_t pageEnd = std::min(address + length, (a / 16 + 1) * 16);
            const auto first = r[a - address];
            for (uint32_t b = a; b < pageEnd; ++b)
                EXPECT_EQ(r[b - address], first) << std::hex << b;
            a = pageEnd;
        }
        outcomes.insert(r);
    }
    EXPECT_GT(outcomes.size(), 2u) << "the lie does not follow the seed";
}

// The random mode: with rate 1 every flash operation goes wrong in one of
// its ways, with rate 0 none does; the draws follow the seed.
TEST_F(DeviceModelTest, RandomModeMakesOperationsGoWrongAtItsRate) {
    // Address and count are 0 because this kind works by its rate alone.
    FaultSpec always{Kind::kRandom, 0, 0, 1.0};
    const std::vector<uint8_t> zeros(4096, 0x00);
    std::set<std::string> ways;
    std::string trace[2];
    for (int run = 0; run < 2; ++run) {
        DeviceModel model(options({always}, 9, "r" + std::to_string(run)));
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(model.erase(0, 4096, 4096), FlashStatus::kFailed);
            // A write may go wrong in two ways, by failing or by reporting kOk with bytes missing,
            // so the status alone proves nothing and the flash is looked at as well.
            const FlashStatus w = model.write(0, zeros.data(), 4096);
            const bool allWritten =
                std::all_of(model.flash(), model.flash() + 4096, [](uint8_t b) { return b == 0; });
            EXPECT_FALSE(allWritten) << "a write went right at rate 1";
            ways.insert(w == FlashStatus::kOk ? "write lies" : "write fails");
            std::vector<uint8_t> out(4096, 0xA5);
            const FlashStatus r = model.read(0, out.data(), 4096);
            // Compared with what the flash really holds, not with the data written, because the
            // write before it has gone wrong too.
            const bool exact = std::equal(out.begin(), out.end(), model.flash());
            EXPECT_FALSE(r == FlashStatus::kOk && exact) << "a read went right at rate 1";
            ways.insert(r == FlashStatus::kOk ? "read corrupt" : "read fails");
            // Records both statuses of each round, so the two runs with seed 9 must go wrong in
            // the same order and not just equally often.
            trace[run] += std::to_string(int(w)) + std::to_string(int(r));
            // Back to an erased chip for the next round, without the model.
            std::memset(const_cast<uint8_t *>(model.flash()), 0xFF, 4096);
        }
    }
    EXPECT_EQ(trace[0], trace[1]);
    // Both ways for writes and both for reads must turn up within the 40 rounds.
    EXPECT_EQ(ways.size(), 4u);

    DeviceModel calm(options({FaultSpec{Kind::kRandom, 0, 0, 0.0}}, 9, "calm"));
    EXPECT_EQ(calm.erase(0, 4096, 4096), FlashStatus::kOk);
    EXPECT_EQ(calm.write(0, zeros.data(), 4096), FlashStatus::kOk);
    std::vector<uint8_t> out(4096, 0xA5);
    EXPECT_EQ(calm.read(0, out.data(), 4096), FlashStatus::kOk);
    EXPECT_EQ(out, zeros);
}

// Line faults are the server's: a model given them behaves as one without.
TEST_F(DeviceModelTest, LineFaultsLeaveTheFlashAlone) {
    FaultSpec mute = fault(Kind::kMute, 0, 2);
    // With noise and drop at rate 1.0, a model that did apply them would spoil the very first
    // operation and not just an occasional one.
    FaultSpec noise{Kind::kNoise, 0, 0, 1.0};
    FaultSpec drop{Kind::kDrop, 0, 0, 1.0};
    DeviceModel model(options({mute, noise, drop}));
    std::vector<uint8_t> data(4096);
    // 13 is odd, so each run of 256 bytes takes every value once, and a changed or shifted byte
    // shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(model.erase(0, 4096, k4k), FlashStatus::kOk);
    ASSERT_EQ(model.write(0, data.data(), 4096), FlashStatus::kOk);
    std::vector<uint8_t> out(4096);
    ASSERT_EQ(model.read(0, out.data(), 4096), FlashStatus::kOk);
    EXPECT_EQ(out, data);
}

// Flash timing in virtual time: each operation asks the injected delay for
// exactly its typical time, and nothing without flash timing.
TEST_F(DeviceModelTest, FlashTimingTakesTypicalNorTimes) {
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    nanoseconds slept{0};
    int delays = 0;
    // Adds up the requested time instead of sleeping, which keeps the test fast and exact. Only
    // the sum is compared, so the model may ask in one call or several.
    const FlashDelay virtualSleep = [&](nanoseconds d) {
        slept += d;
        ++delays;
    };
    std::vector<uint8_t> data(10 * 256, 0x00);
    // Programming 0xFF changes no bit, so page 3 must cost nothing: nine pages of 700 us remain.
    std::fill(data.begin() + 3 * 256, data.begin() + 4 * 256, 0xFF);  // a page left as it is
    struct Case {
        const char *name;
        std::function<FlashStatus(DeviceModel &)> op;
        nanoseconds expected;
        uint32_t largeUnit = k64k;
        uint32_t smallUnit = k4k;
    };
    std::vector<uint8_t> out(64 * 1024);
    // Time is charged per unit or page touched, not per byte. Erasing 4 KiB at 0x1800 touches two
    // units, 90 ms; 512 bytes at 0x20080 end at 0x2027F and touch three pages, 2.1 ms. Hashing 64
    // KiB at 8 MiB/s takes 7812.5 us, expected here cut to whole microseconds.
    const Case cases[] = {
        {"two 4 KiB erases", [](DeviceModel &m) { return m.erase(0x1800, k4k, k4k); },
         microseconds(2 * 45000)},
        {"a 64 KiB erase", [](DeviceModel &m) { return m.erase(0, 1, k64k); },
         microseconds(150000)},
        {"nine programmed pages of ten",
         [&](DeviceModel &m) { return m.write(0x10000, data.data(), 10 * 256); },
         microseconds(9 * 700)},
        {"a write that starts and ends mid-page: three pages",
         [&](DeviceModel &m) { return m.write(0x20080, data.data(), 2 * 256); },
         microseconds(3 * 700)},
        {"hashing 64 KiB at 8 MiB/s",
         [&](DeviceModel &m) { return m.readForDigest(0, out.data(), 64 * 1024); },
         microseconds(7812)},
        {"a plain read takes no flash time",
         [&](DeviceModel &m) { return m.read(0, out.data(), 64 * 1024); }, nanoseconds(0)},
        {"reading 64 KiB before an erase, as fast as for a digest",
         [&](DeviceModel &m) { return m.readBeforeErase(0, out.data(), 64 * 1024, k64k); },
         microseconds(7812)},
        {"a 256 KiB unit: four times 64 KiB",
         [](DeviceModel &m) { return m.erase(0, 1, 256 * 1024); }, microseconds(4 * 150000),
         256 * 1024},
        {"a 32 KiB small unit: eight times 4 KiB",
         [](DeviceModel &m) { return m.erase(0x8000, 1, 32 * 1024); }, microseconds(8 * 45000),
         k64k, 32 * 1024},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool timing : {true, false}) {
            // The counter also moves on between the timed and the untimed run, so both start from
            // an erased chip. Which pages need programming, and so the time, depends on that.
            auto o = options({}, 1, "t" + std::to_string(n++));
            o.flashTiming = timing;
            o.largeEraseUnit = c.largeUnit;
            o.smallEraseUnit = c.smallUnit;
            DeviceModel model(o, virtualSleep);
            // Reset after construction, so that only the operation itself is measured.
            slept = nanoseconds(0);
            delays = 0;
            ASSERT_EQ(c.op(model), FlashStatus::kOk);
            EXPECT_EQ(slept, timing ? c.expected : nanoseconds(0));
            if (!timing) {
                // Without timing the delay must not be called at all; a sum of zero alone would
                // also allow calls that ask for no time.
                EXPECT_EQ(delays, 0);
            }
        }
    }
}

// Units other than 64 KiB and 4 KiB: announced with worst cases that grow
// with them, used for erases, every other unit refused; impossible units
// and a flash that is no whole number of large units are refused.
TEST_F(DeviceModelTest, OtherEraseUnitsAreTheChipsOwn) {
    auto o = options();
    o.largeEraseUnit = 128 * 1024;
    o.smallEraseUnit = 8192;
    DeviceModel model(o);
    EXPECT_EQ(model.identity().largeEraseUnit, 128u * 1024);
    EXPECT_EQ(model.identity().smallEraseUnit, 8192u);
    // Both units are twice the default size, and so are their worst cases: 2 * 2000 ms and 2 * 400
    // ms.
    EXPECT_EQ(model.identity().largeEraseMs, 4000u);
    EXPECT_EQ(model.identity().smallEraseMs, 800u);
    programAllZero(model);
    // The old sizes are refused although they are common ones: an erase must name one of this
    // chip's two units.
    EXPECT_EQ(model.erase(0x10000, 1, k64k), FlashStatus::kOutOfRange);
    EXPECT_EQ(model.erase(0x3000, 1, k4k), FlashStatus::kOutOfRange);
    // 0x21000 is in the middle of an 8 KiB unit, so the erase reaches back to 0x20000 and on to
    // 0x22000.
    EXPECT_EQ(model.erase(0x21000, 1, 8192), FlashStatus::kOk);
    expectErasedExactly(model, 0x20000, 0x22000);

    struct Bad {
        // In turn: 96 KiB does not divide the 256 KiB chip, 128 bytes is less than a 256-byte
        // page, the small unit is larger than the large one, and 512 KiB is larger than the chip.
        uint32_t large, small;
    } bad[] = {{96 * 1024, 4096}, {65536, 128}, {65536, 131072}, {512 * 1024, 4096}};
    int n = 0;
    for (const Bad &b : bad) {
        SCOPED_TRACE(testing::Message() << b.large << "/" << b.small);
        auto wrong = options({}, 1, "bad" + std::to_string(n++));
        wrong.largeEraseUnit = b.large;
        wrong.smallEraseUnit = b.small;
        EXPECT_THROW(DeviceModel{wrong}, std::runtime_error);
    }
}

TEST_F(DeviceModelTest, IdentityAnnouncesWorstCaseTimes) {
    DeviceModel model(options());
    const DeviceIdentity &id = model.identity();
    EXPECT_EQ(id.largeEraseUnit, k64k);
    EXPECT_EQ(id.smallEraseUnit, k4k);
    // Limits for a client to wait by, well above the typical times the model spends: 150 ms and 45
    // ms for the erases, 700 us for a page. The digest speed is likewise an eighth of the 8 MiB/s
    // simulated.
    EXPECT_EQ(id.largeEraseMs, 2000u);
    EXPECT_EQ(id.smallEraseMs, 400u);
    EXPECT_EQ(id.pageProgramUs, 3000u);
    EXPECT_EQ(id.digestKiBPerSec, 1024u);
}

// A device given no id keeps one of its own across runs, taken from its
// flash file's full path: the same file (however it is named) is the same
// device, another file another device. An id given is reported as given.
TEST_F(DeviceModelTest, UniqueIdIsStablePerFlashFileUnlessGiven) {
    std::vector<uint8_t> first;
    {
        DeviceModel model(options());
        first = model.identity().uniqueId;
        EXPECT_EQ(first.size(), 8u);
        EXPECT_FALSE(model.identity().jedecId);
    }
    {
        auto o = options();
        // The extra "." makes the text of the path differ, so an id taken from the path as written
        // would change here.
        o.flashPath = (dir_ / "." / "flash.bin").string();  // the same file, written otherwise
        DeviceModel again(o);
        EXPECT_EQ(again.identity().uniqueId, first);
    }
    DeviceModel other(options({}, 1, "other.bin"));
    EXPECT_EQ(other.identity().uniqueId.size(), 8u);
    EXPECT_NE(other.identity().uniqueId, first);

    auto given = options({}, 1, "given.bin");
    // A given id of one byte is kept at that length, not padded to the 8 bytes of a derived one.
    given.uniqueId = {0xAB};
    given.jedecId = std::array<uint8_t, 3>{0xEF, 0x40, 0x18};
    DeviceModel model(given);
    EXPECT_EQ(model.identity().uniqueId, std::vector<uint8_t>{0xAB});
    EXPECT_EQ(model.identity().jedecId, given.jedecId);
    auto tooLong = options({}, 1, "long.bin");
    // 17 bytes are too many for an id; the model refuses them and does not shorten the id.
    tooLong.uniqueId.assign(17, 1);
    EXPECT_THROW(DeviceModel{tooLong}, std::runtime_error);
}

TEST_F(DeviceModelTest, RebootReportsTheBootCheckOfTheFlash) {
    DeviceModel model(options());
    // Ties the result to the boot check run on the same bytes, not to a fixed outcome, so a change
    // in the check's rules does not break this test.
    EXPECT_EQ(model.reboot(), vtl::image::checkBoot(model.flash(), kSize));
}

}  // namespace
}  // namespace devsim
