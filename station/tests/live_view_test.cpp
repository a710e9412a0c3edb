// What the station shows: the live table fitted to the terminal, and the
// paste-ready command that retries only the failed channels.
#include "live_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "resume_keys.h"
#include "station_options.h"

namespace station {
namespace {

using testing::HasSubstr;
using testing::Not;

// The long step and error texts give each row more than a narrow terminal can hold. Serials count
// up from 1000, so bay0 has 1000; tests overwrite the fields they care about.
StationSnapshot snapshotOf(size_t channels) {
    StationSnapshot s;
    for (size_t i = 0; i < channels; ++i) {
        ChannelStatus c;
        c.name = "bay" + std::to_string(i);
        c.port = "/dev/ttyUSB" + std::to_string(i);
        c.phase = ChannelPhase::kFlashing;
        c.step = "main image block 3, total 16";
        c.percent = 42;
        c.rate = 90000;
        c.unitId = "00112233aabbccdd";
        c.serial = 1000 + i;
        c.lastError = "write: timeout while waiting for the device's answer";
        s.channels.push_back(c);
    }
    return s;
}

TEST(LiveTable, FitsTheTerminal) {
    for (const auto &[width, height] : {std::pair{200, 50}, {80, 24}, {40, 10}, {10, 5}}) {
        // Without paint the lines hold no escapes, and the texts here are plain ASCII, so size()
        // in bytes equals the columns used.
        const auto lines = tableLines(snapshotOf(30), width, height);
        EXPECT_LE(lines.size(), size_t(height)) << width << "x" << height;
        for (const std::string &line : lines)
            EXPECT_LE(line.size(), size_t(width)) << width << "x" << height << ": " << line;
    }
    // Wide: everything; narrow: the message is shortened first, and the
    // channel, state, result and serial stay.
    const auto wide = tableLines(snapshotOf(2), 200, 50);
    EXPECT_THAT(wide[1], HasSubstr("bay0"));
    EXPECT_THAT(wide[1], HasSubstr("1000"));
    EXPECT_THAT(wide[1], HasSubstr("timeout while waiting for the device's answer"));
    const auto eighty = tableLines(snapshotOf(2), 80, 24);
    for (const char *title : {"CHANNEL", "STATE", "RESULT", "SERIAL", "MESSAGE"})
        EXPECT_THAT(eighty[0], HasSubstr(title));
    EXPECT_THAT(eighty[1], HasSubstr("1000"));
    // At 80 columns only the start of the message is demanded, since its tail may be cut to make
    // room.
    EXPECT_THAT(eighty[1], HasSubstr("write: timeout"));
    // The height of 50 leaves plenty of room for two channels, so only the width forces columns
    // out.
    const auto narrow = tableLines(snapshotOf(2), 40, 50);
    for (const char *title : {"CHANNEL", "STATE", "RESULT", "SERIAL"})
        EXPECT_THAT(narrow[0], HasSubstr(title));
    EXPECT_THAT(narrow[0], Not(HasSubstr("RATE")));
    // More channels than lines: the rest are counted, not lost.
    EXPECT_THAT(tableLines(snapshotOf(30), 120, 10), testing::Contains(HasSubstr("23 more")));
}

// A unit that ended says how in the state itself, painted on a terminal
// that has colours; the paint takes no room.
TEST(LiveTable, StateSaysHowTheUnitEnded) {
    StationSnapshot s = snapshotOf(4);
    const struct {
        ChannelPhase phase;
        const char *result;
        const char *text;
        const char *colour;
    } cases[] = {
        {ChannelPhase::kRemove, "ok", "GOOD - remove", "\x1b[1;32mGOOD - remove\x1b[0m"},
        {ChannelPhase::kRemove, "failed", "FAILED - remove", "\x1b[1;31mFAILED - remove\x1b[0m"},
        {ChannelPhase::kBlocked, "failed", "BLOCKED - 3 failures in a row: write",
         "\x1b[1;37;41mBLOCKED - 3 failures in a row: write\x1b[0m"},
        {ChannelPhase::kWaiting, "", "waiting - no such port", "\x1b[33mwaiting - no such port"},
    };
    // Each row gets both a blocked reason and a wait note, so the phase and the last result alone
    // must decide which text appears.
    for (size_t i = 0; i < 4; ++i) {
        s.channels[i].phase = cases[i].phase;
        s.channels[i].lastResult = cases[i].result;
        s.channels[i].blockedReason = "3 failures in a row: write";
        s.channels[i].waitNote = "no such port";
    }
    const auto plain = tableLines(s, 120, 20);
    const auto painted = tableLines(s, 120, 20, true);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_THAT(plain[i + 1], HasSubstr(cases[i].text));
        EXPECT_THAT(painted[i + 1], HasSubstr(cases[i].colour));
        std::string visible;  // without the escapes
        for (size_t k = 0; k < painted[i + 1].size(); ++k) {
            // Colour escapes end in 'm'. k is left on that 'm' and the loop's own ++k steps past
            // it.
            if (painted[i + 1][k] == '\x1b') {
                k = painted[i + 1].find('m', k);
                continue;
            }
            visible += painted[i + 1][k];
        }
        // Equality covers the padding too: if the escapes were counted as width, the columns of a
        // painted row would shift against the plain one.
        EXPECT_EQ(visible, plain[i + 1]);
    }
}

// After the terminal's size changed the table is drawn afresh on a clean
// screen, fitted to the new width, with the newest lines above it again;
// otherwise each frame overwrites the last.
TEST(LiveView, RedrawsAfreshAfterAResize) {
    std::pair<int, int> size{120, 20};
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The lambda holds size by reference, so assigning to size below changes what the view is told
    // when it next asks.
    LiveView view(out, true, false, [&] { return size; });
    StationSnapshot s = snapshotOf(2);
    vtlrecord::UnitRecord r;
    r.channel = "bay0";
    r.unitId = "00aa";
    r.result = "ok";
    s.lastRecords = {r};
    s.recordCount = 1;
    // Returns only the bytes of its own frame, by noting the file position before show() and
    // reading back from there. The flush and the seek are needed because the same stream turns
    // from writing to reading.
    auto frame = [&] {
        const long from = std::ftell(out);
        view.show(s, 0);
        std::fflush(out);
        std::string text(size_t(std::ftell(out) - from), '\0');
        std::fseek(out, from, SEEK_SET);
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        return text;
    };
    EXPECT_THAT(frame(), HasSubstr("bay0: unit 00aa ok"));
    // The escape moves the cursor up four lines. rfind with position 0 can only match at the very
    // start, so this is a prefix test.
    EXPECT_EQ(frame().rfind("\x1b[4A", 0), 0u) << "the next frame overwrites the last";
    size = {50, 20};
    // The new size is in place before the view is told, so it cannot pick up the old width
    // whenever it asks.
    view.resized();
    const std::string fresh = frame();
    // Cursor home, then clear the screen. The record has not changed since the first frame, yet
    // its line must be written again because the clearing removed it.
    EXPECT_EQ(fresh.rfind("\x1b[H\x1b[2J", 0), 0u);
    EXPECT_THAT(fresh, HasSubstr("bay0: unit 00aa ok,")) << "the newest lines come back";
    // Measuring starts at the first '\r', which leaves out the clearing escapes. In each piece the
    // visible text ends at the erase-to-end-of-line escape, or at the end of the piece if there is
    // none.
    std::istringstream lines(fresh.substr(fresh.find('\r')));
    for (std::string line; std::getline(lines, line, '\r');) {
        const std::string visible = line.substr(0, line.find("\x1b[K"));
        EXPECT_LE(visible.size(), 50u) << visible;
    }
    // The clearing happens once per resize; the following frame moves up and overwrites again.
    EXPECT_EQ(frame().rfind("\x1b[4A", 0), 0u);
    std::fclose(out);
}

// "r", the bay's number, Enter resumes that bay; anything else forgets.
TEST(ResumeKeys, RNumberEnter) {
    // The DEL in "r34\x7f\n" takes back the 4 and leaves bay 3. Keys before the 'r' are ignored, a
    // stray key after the digits drops the entry, and 0 is no bay.
    const struct {
        std::string keys;
        std::optional<size_t> bay;
    } cases[] = {
        {"r3\n", 3},           {"R12\r", 12},         {"r3\x1b", std::nullopt},
        {"3\n", std::nullopt}, {"r\n", std::nullopt}, {"r0\n", std::nullopt},
        {"r34\x7f\n", 3},      {"xr2\n", 2},          {"r2q\n", std::nullopt},
    };
    for (const auto &c : cases) {
        ResumeKeys keys;
        std::optional<size_t> got;
        for (char k : c.keys)
            if (auto n = keys.feed(k)) got = n;
        EXPECT_EQ(got, c.bay) << testing::PrintToString(c.keys);
        EXPECT_EQ(keys.prompt(), "") << "the line is gone once it ended";
    }
    // Without Enter the entry stays open, so the prompt shows the digits typed so far.
    ResumeKeys typing;
    typing.feed('r');
    typing.feed('4');
    EXPECT_THAT(typing.prompt(), HasSubstr("resume bay number: 4_"));
}

TEST(RetryCommand, RunsTheFailedChannelsAgainWithTheSameOptions) {
    // The ports come in three spellings, and all must be removed along with --loop before the
    // failed ones are added back. The image name has a space, so it must come out quoted.
    const std::vector<std::string> args = {"vtl-station", "--image",  "fw v2.img",     "--port",
                                           "/dev/a",      "-p/dev/b", "--port=/dev/c", "--loop",
                                           "-k",          "3",        "--record",      "r.jsonl"};
    StationConfig config;
    config.defaults.imagePath = "fw v2.img";
    config.defaults.verifyFlags = 3;
    for (const char *p : {"/dev/a", "/dev/b", "/dev/c"})
        config.channels.push_back({p, p, config.defaults, 0});
    // The snapshot's ports are /dev/ttyUSB0 and up, but the command names /dev/b and /dev/c:
    // channel i of the snapshot stands for channel i of the config, which supplies the port.
    StationSnapshot s = snapshotOf(3);
    const auto ended = [&](size_t i, const char *result) {
        s.channels[i].phase = ChannelPhase::kDone;
        s.channels[i].lastResult = result;
    };
    ended(0, "ok");
    ended(1, "failed");
    ended(2, "failed");
    // Both failed channels have the same options, so they share one command.
    EXPECT_EQ(
        retryCommand(args, config, s),
        "vtl-station --image 'fw v2.img' -k 3 --record r.jsonl --port /dev/b --port /dev/c\n");

    // Channels of a file with options of their own: a command per set of options.
    config.channels[2].options.imagePath = "other's.img";
    config.channelFile = "line.toml";
    // The command names the failed ports directly, so --channels and its file are left out.
    const std::vector<std::string> fromFile = {"vtl-station", "--channels", "line.toml", "-k",
                                               "3",           "--image",    "fw v2.img"};
    EXPECT_EQ(retryCommand(fromFile, config, s),
              "vtl-station -k 3 --image 'fw v2.img' --port /dev/b\n"
              "vtl-station -k 3 --image 'fw v2.img' --image 'other'\\''s.img' --port /dev/c\n");

    // With no failed channel left there is nothing to retry, and the result is empty, without even
    // a newline.
    ended(1, "ok");
    ended(2, "ok");
    EXPECT_EQ(retryCommand(args, config, s), "");
}

TEST(RetryCommand, PastedCommandParsesBack) {
    const std::vector<std::string> args = {"vtl-station", "--image",   "fw.img",
                                           "--port",      "/dev/a",    "--port",
                                           "/dev/b",      "--retries", "3"};
    const CommandLine cl = parseCommandLine(args);
    // Channel 1 stays in the flashing phase with no result, so it must not appear in the command.
    StationSnapshot s = snapshotOf(2);
    s.channels[0].phase = ChannelPhase::kDone;
    s.channels[0].lastResult = "failed";
    const std::string command = retryCommand(args, cl.config, s);
    // No quoting here, so the words split on spaces.
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    // The first word is the program name, as in args, so the words can go to the parser unchanged.
    const CommandLine again = parseCommandLine(words);
    ASSERT_EQ(again.config.channels.size(), 1u);
    EXPECT_EQ(again.config.channels[0].port, "/dev/a");
    EXPECT_EQ(again.config.retries, 3);
}

}  // namespace
}  // namespace station
