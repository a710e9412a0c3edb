// vtl-station end to end: the built program against emulated devices, judged
// by the devices' flash files, the records and the serial journal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "file_digest.h"
#include "unit_record.h"

namespace {

using namespace e2e;
using testing::HasSubstr;
using vtlrecord::UnitRecord;

constexpr uint32_t kSerialAt = 0x3F0000;  // in the default 4 MiB flash, above the image

class StationE2e : public ::testing::Test {
  protected:
    // A plain image of a boot and an app section with boot selection data
    // above it; its path.
    std::string image(const std::string &name, uint32_t appSize = 150000, unsigned seed = 1) {
        const auto boot = scratch_.write(name + ".boot", firmwareBytes(4000, seed));
        const auto app = scratch_.write(name + ".app", firmwareBytes(appSize, seed + 1));
        // Large images keep their boot selection data above them.
        const std::string ota = appSize > 200000 ? "0x200000,0x1000" : "0x40000,0x1000";
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path(name), "--ota",
                            ota, "--section", "boot=" + boot + ",sram=0x20000000", "--section",
                            "app=" + app + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return scratch_.path(name);
    }

    // An emulated device on link `name`, its flash in `name`.flash.
    std::unique_ptr<Emulator> device(const std::string &name, std::vector<std::string> extra = {}) {
        auto d =
            std::make_unique<Emulator>(scratch_.path(name), scratch_.path(name + ".flash"), extra);
        EXPECT_TRUE(d->ready()) << d->log();
        return d;
    }

    std::vector<std::string> station(std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtl-station"));
        return args;
    }

    std::vector<UnitRecord> records(const std::string &path) {
        std::vector<UnitRecord> out;
        std::istringstream lines(testsupport::readText(path));
        for (std::string line; std::getline(lines, line);)
            out.push_back(vtlrecord::fromJson(nlohmann::json::parse(line)));
        return out;
    }

    static uint32_t serialOn(const Emulator &d) {
        const auto bytes = d.flash(kSerialAt, 4096);
        EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.end(), [](uint8_t b) {
            return b == 0xFF;
        })) << "the rest of the serial sector is erased";
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
    }

    static bool holdsImage(const Emulator &d, const std::string &imagePath) {
        const auto img = readFile(imagePath);
        return d.flash(0, uint32_t(img.size())) == img;
    }

    TempDir scratch_{"vtl-station-e2e"};
};

// Eight channels at once, one unit failing its first attempt (a write
// fault outlasts the update's own attempts) and good on the retry; every
// unit gets its image and a serial number of its own, and the records say
// so in the same words as the flash files.
TEST_F(StationE2e, EightChannelsWithOneUnitRetried) {
    const std::string img = image("fw.img");
    std::vector<std::unique_ptr<Emulator>> devices;
    std::vector<std::string> args = {"--image",
                                     img,
                                     "-k",
                                     "3",
                                     "--record",
                                     scratch_.path("rec.jsonl"),
                                     "--serial-at",
                                     "0x3f0000",
                                     "--serial-first",
                                     "7000",
                                     "--serial-journal",
                                     scratch_.path("serials.jsonl"),
                                     "--log-dir",
                                     scratch_.path("logs"),
                                     "--jobs",
                                     "6"};
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> extra = {"--uid", "c0ffee0" + std::to_string(i)};
        if (i == 5) extra.insert(extra.end(), {"--fault", "write@0x10000:6"});
        devices.push_back(device("dev" + std::to_string(i), extra));
        args.insert(args.end(), {"--port", devices.back()->link()});
    }
    const RunResult r = run(station(args), {}, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;

    const auto recs = records(scratch_.path("rec.jsonl"));
    ASSERT_EQ(recs.size(), 9u) << r.err;
    std::set<uint64_t> serials;
    std::map<std::string, int> okByUnit;
    for (const UnitRecord &rec : recs) {
        if (rec.result != "ok") {
            EXPECT_EQ(rec.unitId, "c0ffee05");
            EXPECT_EQ(rec.attempt, 1);
            EXPECT_THAT(rec.failedStep, HasSubstr("main image block 1,"));
            EXPECT_FALSE(rec.serial) << "no number before the image is on the unit";
            continue;
        }
        ++okByUnit[rec.unitId];
        EXPECT_EQ(rec.attempt, rec.unitId == "c0ffee05" ? 2 : 1);
        ASSERT_TRUE(rec.serial);
        serials.insert(*rec.serial);
        const size_t i = size_t(rec.unitId.back() - '0');
        EXPECT_EQ(rec.port, devices[i]->link());
        EXPECT_EQ(serialOn(*devices[i]), *rec.serial) << rec.unitId;
        EXPECT_TRUE(holdsImage(*devices[i], img)) << rec.unitId;
        EXPECT_EQ(rec.flashSize, 4u << 20);
        EXPECT_EQ(rec.imageSha256.size(), 64u);
        EXPECT_GE(rec.bytes, readFile(img).size());
    }
    EXPECT_EQ(okByUnit.size(), 8u);
    EXPECT_EQ(serials, (std::set<uint64_t>{7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007}));
    // A log file per attempt, holding the update's fixed lines.
    size_t logs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_.path("logs"))) {
        ++logs;
        if (entry.path().filename().string().find("c0ffee03") != std::string::npos) {
            EXPECT_THAT(testsupport::readText(entry.path()), HasSubstr(":Update OK!"));
        }
    }
    EXPECT_EQ(logs, 9u);
}

// Serial numbers over runs with the station killed (SIGKILL) while units
// were in flight: the same unit keeps its number, and no number is ever on
// two units.
TEST_F(StationE2e, SerialNumbersSurviveAKilledStation) {
    const std::string small = image("small.img");
    const std::string big = image("big.img", 900000, 3);
    const std::string journal = scratch_.path("serials.jsonl");
    auto serialArgs = [&](const std::string &img, std::vector<std::string> ports) {
        std::vector<std::string> args = {"--image",          img,     "--serial-at",    "0x3f0000",
                                         "--serial-journal", journal, "--serial-first", "1"};
        for (const auto &p : ports) args.insert(args.end(), {"--port", p});
        return station(args);
    };
    auto a = device("a", {"--uid", "aa"});
    auto b = device("b", {"--uid", "bb"});
    ASSERT_EQ(run(serialArgs(small, {a->link(), b->link()})).status, 0);
    const uint32_t serialA = serialOn(*a);

    {  // Slow lines, so the kill lands while the units are being flashed.
        auto c = device("c", {"--uid", "cc", "--line-timing"});
        auto d = device("d", {"--uid", "dd", "--line-timing"});
        testsupport::ChildProcess killed(serialArgs(big, {a->link(), c->link(), d->link()}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.waitForExit());
    }
    auto c = device("c", {"--uid", "cc"});
    auto d = device("d", {"--uid", "dd"});
    const RunResult r = run(serialArgs(small, {a->link(), b->link(), c->link(), d->link()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(serialOn(*a), serialA);
    std::set<uint32_t> onUnits;
    for (const Emulator *e : {a.get(), b.get(), c.get(), d.get()}) onUnits.insert(serialOn(*e));
    EXPECT_EQ(onUnits.size(), 4u) << "a number on two units";
    EXPECT_EQ(onUnits.count(0xFFFFFFFF), 0u);
}

// --loop: units come and go on their channels; the station stops after
// --units good units in all.
TEST_F(StationE2e, LoopFlashesUnitsAsTheyArePutOnUntilTheCount) {
    const std::string img = image("fw.img");
    const std::string rec = scratch_.path("rec.jsonl");
    auto first = device("bay1", {"--uid", "01"});
    auto second = device("bay2", {"--uid", "02"});
    testsupport::ChildProcess st(station({"--image", img, "--loop", "--units", "3", "--record", rec,
                                          "--port", first->link(), "--port", second->link()}));
    auto waitForRecords = [&](size_t count) {
        for (int i = 0; i < 300 && records(rec).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return records(rec).size();
    };
    ASSERT_EQ(waitForRecords(2), 2u) << st.standardError();
    // Unit 01 is taken off bay1 and unit 03 put on.
    first->stop();
    first.reset();
    std::filesystem::remove(scratch_.path("bay1.flash"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first = device("bay1", {"--uid", "03"});
    const auto status = st.waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the station did not stop after 3 units: " << st.standardError();
    EXPECT_EQ(testsupport::exitCode(*status), 0) << st.standardError();
    std::multiset<std::string> units;
    for (const UnitRecord &r : records(rec)) {
        EXPECT_EQ(r.result, "ok");
        units.insert(r.unitId);
    }
    EXPECT_EQ(units, (std::multiset<std::string>{"01", "02", "03"})) << "unit 02 flashed once";
    EXPECT_TRUE(holdsImage(*first, img));
}

// The first signal lets the units in flight finish; a second one stops at
// once and records them as interrupted.
TEST_F(StationE2e, SignalsFinishOrInterruptTheUnitsInFlight) {
    const std::string img = image("big.img", 600000);
    for (int signals : {1, 2}) {
        const std::string rec = scratch_.path("rec" + std::to_string(signals) + ".jsonl");
        auto d = device("d" + std::to_string(signals), {"--line-timing"});
        testsupport::ChildProcess st(
            station({"--image", img, "--record", rec, "--plain", "--port", d->link()}));
        // The unit is well under way once the second 64 KiB block has begun
        // to hold the image (the first is done); a busy machine may take
        // longer than any fixed pause to get there.
        const auto bytes = readFile(img);
        const std::vector<uint8_t> second(bytes.begin() + 0x10000, bytes.begin() + 0x11000);
        for (int i = 0; i < 1500 && d->flash(0x10000, 0x1000) != second; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(d->flash(0x10000, 0x1000), second) << "the unit never got under way";
        for (int i = 0; i < signals; ++i) {
            st.signal(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const auto status = st.waitForExit(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        const auto recs = records(rec);
        ASSERT_EQ(recs.size(), 1u) << st.standardError();
        if (signals == 1) {
            EXPECT_EQ(testsupport::exitCode(*status), 0) << st.standardError();
            EXPECT_EQ(recs[0].result, "ok");
            EXPECT_TRUE(holdsImage(*d, img));
        } else {
            EXPECT_EQ(testsupport::exitCode(*status), 1) << st.standardError();
            EXPECT_EQ(recs[0].result, "interrupted");
            EXPECT_GT(recs[0].bytes, 0u);
            EXPECT_LT(recs[0].bytes, readFile(img).size());
        }
    }
}

// A unit the image cannot go onto is refused after the link is made, before
// anything is erased, and not retried: an image larger than its flash, or a
// unit without an id when serial numbers are asked for.
TEST_F(StationE2e, UnfitUnitIsRefusedWithTheFlashUntouched) {
    const std::string img = image("fw.img", 200000);
    const struct {
        std::vector<std::string> device;
        std::vector<std::string> station;
        const char *step;
        const char *message;
    } cases[] = {
        {{"--size", "131072"}, {}, "flash size check", "131072 bytes"},
        {{"--protocol", "2"},
         {"--serial-at", "0x3f0000", "--serial-journal", scratch_.path("serials.jsonl")},
         "identity check",
         "reports no id"},
    };
    int n = 0;
    for (const auto &c : cases) {
        auto d = device("unit" + std::to_string(n), c.device);
        const std::string rec = scratch_.path("rec" + std::to_string(n++) + ".jsonl");
        std::vector<std::string> args = {"--image", img, "--record", rec, "--port", d->link()};
        args.insert(args.end(), c.station.begin(), c.station.end());
        const RunResult r = run(station(args));
        EXPECT_EQ(r.status, 1) << r.err;
        const auto recs = records(rec);
        ASSERT_EQ(recs.size(), 1u) << "refused without retries";
        EXPECT_EQ(recs[0].failedStep, c.step);
        EXPECT_THAT(recs[0].message, HasSubstr(c.message));
        const auto flash = d->flash(0, 131072);
        EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }))
            << c.step;
        EXPECT_THAT(r.err, HasSubstr("--port " + d->link()));  // the retry command
    }
}

// --skip-unchanged on a unit that holds an older image: only the erase
// extents whose contents differ are programmed, and afterwards the flash is
// byte for byte what a normal update gives. Besides the one block where the
// images differ, the unit's flash was changed in the last byte of a full
// block and in the last byte of the remainder's block (erased after a normal
// update, past the image's end): neither may be skipped.
TEST_F(StationE2e, SkipUnchangedProgramsOnlyTheBlocksThatDiffer) {
    const auto boot = scratch_.write("boot", firmwareBytes(4000, 1));
    std::vector<uint8_t> app = firmwareBytes(600000, 2);
    auto build = [&](const std::string &name) {
        const auto appFile = scratch_.write(name + ".app", app);
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path(name), "--ota",
                            "0x200000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                            "--section", "app=" + appFile + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return scratch_.path(name);
    };
    const std::string older = build("older.img");
    app[1000] ^= 0x5A;  // in the first block, as is the header whose checksum changes
    const std::string newer = build("newer.img");
    const auto olderBytes = readFile(older), newerBytes = readFile(newer);
    ASSERT_EQ(olderBytes.size(), newerBytes.size());
    ASSERT_EQ(std::vector<uint8_t>(olderBytes.begin() + 65536, olderBytes.end()),
              std::vector<uint8_t>(newerBytes.begin() + 65536, newerBytes.end()));
    const uint32_t restBlockEnd = uint32_t(newerBytes.size() | 0xFFFF);
    ASSERT_NE(newerBytes.size() % 65536, 0u) << "the image ends inside a block";

    auto reference = device("reference");
    ASSERT_EQ(run(station({"--image", newer, "--port", reference->link()})).status, 0);
    auto unit = device("unit");
    ASSERT_EQ(run(station({"--image", older, "--port", unit->link()})).status, 0);
    unit.reset();
    {
        std::fstream flash(scratch_.path("unit.flash"),
                           std::ios::in | std::ios::out | std::ios::binary);
        for (uint32_t at : {0x3FFFFu, restBlockEnd}) {
            flash.seekp(at);
            flash.put(char(0x00));
        }
    }
    unit = device("unit");
    const std::string rec = scratch_.path("rec.jsonl");
    const RunResult r = run(station({"--image", newer, "-k", "1", "--skip-unchanged", "--record",
                                     rec, "--port", unit->link()}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 1u);
    const uint64_t blocks = (newerBytes.size() + 65535) / 65536 + 1;  // and the boot selection data
    EXPECT_EQ(recs[0].totalBlocks, blocks);
    EXPECT_EQ(recs[0].skippedBlocks, blocks - 3);
    EXPECT_EQ(recs[0].bytes, newerBytes.size() + 4096) << "skipped blocks count as done";
    EXPECT_TRUE(unit->flash(0, 4u << 20) == reference->flash(0, 4u << 20))
        << "the flash differs from a normal update's";
}

// The image is read once, at the start: replaced on disk (a new file moved
// over its name) while the first unit is flashed, the file is noticed
// changed and said so, and every unit still gets, and is recorded with, the
// image the station checked at its start.
TEST_F(StationE2e, AnImageReplacedDuringTheRunIsNotUsed) {
    const std::string img = image("line.img");
    const std::string older = scratch_.path("older.img");
    std::filesystem::copy_file(img, older);
    const std::string newer = image("new.img", 150000, 7);
    const std::string rec = scratch_.path("rec.jsonl"), logs = scratch_.path("logs");
    auto first = device("first", {"--uid", "01", "--line-timing"});
    auto second = device("second", {"--uid", "02"});
    testsupport::ChildProcess st(
        station({"--image", img, "--jobs", "1", "--record", rec, "--log-dir", logs, "--port",
                 first->link(), "--port", second->link()}));
    // A unit's log appears once it is connected; the other waits for the slot.
    for (int i = 0; i < 400 && (!std::filesystem::exists(logs) || std::filesystem::is_empty(logs));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::rename(newer.c_str(), img.c_str()), 0);
    ASSERT_TRUE(records(rec).empty()) << "the first unit was over before the file changed";
    const std::optional<int> status = st.waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << st.standardError();
    EXPECT_THAT(st.standardError(), HasSubstr("image " + img + " changed on disk since the start"));
    EXPECT_TRUE(holdsImage(*first, older));
    EXPECT_TRUE(holdsImage(*second, older));
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 2u);
    const std::string olderDigest = *vtlrecord::fileSha256(older, *std::make_unique<std::string>());
    for (const UnitRecord &r : recs) EXPECT_EQ(r.imageSha256, olderDigest);
}

// Layouts whose stretches share erase blocks: the boot selection data in the
// main image's last block, and a combined file whose second image starts in
// that block too (unaligned: its head block is rewritten with the bytes
// below it kept; aligned: its sectors are erased). On a blank unit the skip
// gives the flash a normal update gives; flashed again, it leaves every
// stretch as it is, and the check at the end agrees.
TEST_F(StationE2e, SkipUnchangedOnStretchesThatShareABlock) {
    const auto boot = scratch_.write("boot", firmwareBytes(4000, 1));
    const auto app = scratch_.write("app", firmwareBytes(150000, 2));
    const auto second = scratch_.write("second", firmwareBytes(100000, 3));
    auto mkimage = [&](std::vector<std::string> args) {
        args.insert(args.begin(), binPath("vtl-mkimage"));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    mkimage({"build", "-o", scratch_.path("second.img"), "--section",
             "boot=" + boot + ",sram=0x20000000", "--section",
             "app=" + second + ",sram=0x08000000"});
    const struct {
        const char *name;
        const char *ota;
        bool combined;
    } layouts[] = {{"plain", "0x28000,0x1000", false},
                   {"unaligned", "0x28000,0x1800", true},
                   {"aligned", "0x28000,0x2000", true}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string main = scratch_.path(std::string(l.name) + ".main");
        mkimage({"build", "-o", main, "--ota", l.ota, "--section",
                 "boot=" + boot + ",sram=0x20000000", "--section",
                 "app=" + app + ",sram=0x08000000"});
        std::string img = main;
        if (l.combined) {
            img = scratch_.path(std::string(l.name) + ".cimg");
            mkimage({"combine", "-o", img, main, scratch_.path("second.img")});
        }
        auto reference = device(std::string(l.name) + "-ref");
        ASSERT_EQ(run(station({"--image", img, "--port", reference->link()})).status, 0);
        const auto expected = reference->flash(0, 1u << 20);
        auto unit = device(std::string(l.name) + "-unit");
        for (int pass = 1; pass <= 2; ++pass) {
            const std::string rec = scratch_.path(std::string(l.name) + std::to_string(pass));
            const RunResult r = run(station({"--image", img, "-k", "1", "--skip-unchanged",
                                             "--record", rec, "--port", unit->link()}));
            EXPECT_EQ(r.status, 0) << r.err;
            const auto recs = records(rec);
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].result, "ok") << recs[0].failedStep << ": " << recs[0].message;
            if (pass == 2) EXPECT_EQ(recs[0].skippedBlocks, recs[0].totalBlocks);
            EXPECT_TRUE(unit->flash(0, 1u << 20) == expected) << "pass " << pass;
        }
    }
}

// A channel name too long for a file name still gets its unit's log, named
// by the name's start and a digest of it, and the station says so at start.
TEST_F(StationE2e, AChannelNameTooLongForAFileNameGetsAShortenedLogName) {
    const std::string img = image("fw.img");
    auto d = device("dev");
    const std::string name(300, 'n'), logs = scratch_.path("logs");
    std::ofstream(scratch_.path("line.toml"))
        << "[[channel]]\nname = \"" << name << "\"\nport = \"" << d->link() << "\"\n";
    const RunResult r =
        run(station({"--image", img, "--channels", scratch_.path("line.toml"), "--log-dir", logs}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the name is too long for a file name; its log files begin " +
                                 std::string(47, 'n') + "-"));
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(logs))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u) << "the unit's log";
    EXPECT_EQ(names[0].rfind(std::string(47, 'n') + "-", 0), 0u) << names[0];
    EXPECT_LT(names[0].size(), 255u);
}

// --skip-unchanged where a block differs in a few 4 KiB sectors: only those
// are erased and written. The 64 KiB erase of that block is armed to fail
// more often than a step tries, so the update succeeds only if it never
// erases the whole block; the flash ends as a normal update leaves it (the
// bytes around the changed stretch kept). A block that differs in more than
// half its sectors is programmed whole.
TEST_F(StationE2e, SkipUnchangedRewritesOnlyTheSectorsThatDiffer) {
    const auto boot = scratch_.write("boot", firmwareBytes(4000, 1));
    const std::vector<uint8_t> app = firmwareBytes(300000, 2);
    auto build = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
        const auto appFile = scratch_.write(name + ".app", bytes);
        const auto r = run({binPath("vtl-mkimage"), "build", "-o", scratch_.path(name), "--ota",
                            "0x200000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                            "--section", "app=" + appFile + ",sram=0x08000000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return scratch_.path(name);
    };
    const std::string older = build("older.img", app);
    const struct {
        const char *name;
        uint32_t from, to;  // image bytes changed (app offsets roughly the same)
        uint64_t sectors;   // rewritten alone, the header's sector in block 0 included
        const char *fault;  // armed on the unit
    } cases[] = {
        {"one sector", 0x21100, 0x21F00, 2, "erase@0x28000:6"},
        {"across a sector boundary", 0x21F00, 0x22100, 3, "erase@0x2F000:6"},
        {"most of the block", 0x20000, 0x2C000, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> changed = app;
        for (uint32_t i = c.from; i < c.to; ++i) changed[i] ^= 0x5A;
        const std::string newer = build(std::string(c.name) + ".img", changed);
        auto reference = device(std::string(c.name) + "-ref");
        ASSERT_EQ(run(station({"--image", newer, "--port", reference->link()})).status, 0);
        {
            auto plain = device(std::string(c.name) + "-unit");
            ASSERT_EQ(run(station({"--image", older, "--port", plain->link()})).status, 0);
        }
        std::vector<std::string> faults;
        if (*c.fault) faults = {"--fault", c.fault};
        auto unit = device(std::string(c.name) + "-unit", faults);
        const std::string rec = scratch_.path(std::string(c.name) + ".jsonl");
        const RunResult r =
            run(station({"--image", newer, "-k", "1", "--skip-unchanged", "--retries", "0",
                         "--record", rec, "--port", unit->link()}));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto recs = records(rec);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].result, "ok") << recs[0].failedStep << ": " << recs[0].message;
        EXPECT_EQ(recs[0].rewrittenSectors.value_or(0), c.sectors);
        // Block 0 (the header's checksum) and the changed block are not left.
        EXPECT_EQ(recs[0].skippedBlocks.value_or(0), recs[0].totalBlocks.value_or(0) - 2);
        EXPECT_TRUE(unit->flash(0, 4u << 20) == reference->flash(0, 4u << 20))
            << "the flash differs from a normal update's";
    }
}

// A unit of link protocol 1 cannot tell its digests: --skip-unchanged gives
// it a full update, and the record says why.
TEST_F(StationE2e, SkipUnchangedFallsBackOnAProtocolOneUnit) {
    const std::string img = image("fw.img");
    auto d = device("old", {"--protocol", "1"});
    const std::string rec = scratch_.path("rec.jsonl");
    const RunResult r = run(station({"--image", img, "--skip-unchanged", "--record", rec,
                                     "--log-dir", scratch_.path("logs"), "--port", d->link()}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].result, "ok");
    EXPECT_FALSE(recs[0].skippedBlocks);
    EXPECT_THAT(recs[0].skipNote, HasSubstr("full update: the device computes no flash digests "
                                            "(link protocol 1)"));
    EXPECT_TRUE(holdsImage(*d, img));
}

// Bad input is refused with status 2 before any unit is touched.
TEST_F(StationE2e, BadInputTouchesNoUnit) {
    const std::string img = image("fw.img");
    auto d = device("dev");
    const std::string journal = scratch_.path("serials.jsonl");
    std::ofstream(scratch_.path("broken.jsonl")) << "{\"op\":\"issue\"\n{}\n";
    const int lockFd = ::open(scratch_.path("locked.jsonl").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    std::ofstream(scratch_.path("bad.toml"))
        << "[[channel]]\nport = \"" << d->link() << "\"\nbaud = \"fast\"\n";
    // Where a file is written, a FIFO (no reader: an open for writing
    // would wait for ever) or a folder; where a folder, a FIFO.
    const std::string fifo = scratch_.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--image", scratch_.path("missing.img"), "--port", d->link()}, "missing.img"},
        {{"--image", scratch_.path("fw.img.app"), "--port", d->link()},
         "cannot be used for an update"},
        {{"--image", img, "--expect-sha256", std::string(64, '0'), "--port", d->link()},
         "not the expected 0000"},
        {{"--image", img, "--serial-at", "0x10000", "--serial-journal", journal, "--port",
          d->link()},
         "lies inside what image"},
        {{"--image", img, "--serial-at", "0x3f0000", "--serial-journal",
          scratch_.path("broken.jsonl"), "--port", d->link()},
         "broken.jsonl:1: not a journal entry"},
        {{"--image", img, "--serial-at", "0x3f0000", "--serial-journal",
          scratch_.path("locked.jsonl"), "--port", d->link()},
         "locked by another station"},
        {{"--image", img, "--channels", scratch_.path("bad.toml")}, "bad.toml:3:8: 'baud' must be"},
        {{"--image", img, "--port", d->link(), "--bogus"}, "unknown option --bogus"},
        {{"--image", img, "--record", fifo, "--port", d->link()}, "not a regular file"},
        {{"--image", img, "--record", scratch_.path(""), "--port", d->link()}, "Is a directory"},
        {{"--image", img, "--serial-at", "0x3f0000", "--serial-journal", fifo, "--port", d->link()},
         "not a regular file"},
        {{"--image", img, "--log-dir", fifo, "--port", d->link()}, "--log-dir " + fifo},
        {{"--image", fifo, "--port", d->link()}, "not a regular file"},
    };
    for (const auto &c : cases) {
        const RunResult r = run(station(c.args), {}, std::chrono::seconds(20));
        EXPECT_FALSE(r.hung) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.expected)) << testing::PrintToString(c.args);
    }
    ::close(lockFd);
    const auto flash = d->flash(0, 1 << 20);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }))
        << "a unit was touched";
    EXPECT_FALSE(std::filesystem::exists(journal)) << "a refused run made no journal";
}

}  // namespace

namespace {

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// The device firmware under QEMU as one channel beside an emulated device:
// both get the image and a serial number of their own through the same run
// (the QEMU board's id is its OTP serial). Skipped where QEMU or the
// firmware (the RISC-V cross compiler) is missing.
TEST_F(StationE2e, QemuDeviceIsAChannelLikeAnyOther) {
    if (!onPath("qemu-system-riscv64"))
        GTEST_SKIP() << "qemu-system-riscv64 is not installed (package qemu-system-misc)";
    if (!std::filesystem::exists(VTL_FIRMWARE_PATH))
        GTEST_SKIP() << "the device firmware was not built (package gcc-riscv64-unknown-elf)";
    const std::string img = image("fw.img");
    Emulator qemu(scratch_.path("qemu"), scratch_.path("qemu.flash"), {}, "vtl-qemu-device");
    ASSERT_TRUE(qemu.ready()) << qemu.log();
    auto sim = device("sim");
    const std::string rec = scratch_.path("rec.jsonl");
    const RunResult r = run(station({"--image", img, "-k", "3", "--record", rec, "--port",
                                     qemu.link(), "--port", sim->link(), "--serial-at", "0x3f0000",
                                     "--serial-journal", scratch_.path("serials.jsonl")}),
                            {}, std::chrono::seconds(180));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto recs = records(rec);
    ASSERT_EQ(recs.size(), 2u) << r.err;
    for (const UnitRecord &u : recs) {
        EXPECT_EQ(u.result, "ok") << u.channel << ": " << u.message;
        EXPECT_EQ(u.serial, serialOn(u.port == qemu.link() ? qemu : *sim));
    }
    EXPECT_NE(serialOn(qemu), serialOn(*sim));
    EXPECT_TRUE(holdsImage(qemu, img));
    EXPECT_TRUE(holdsImage(*sim, img));
}

}  // namespace
