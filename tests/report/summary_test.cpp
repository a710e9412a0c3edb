// The closing summaries and the strict exit status through the whole
// command line, against the fake library: what each device's line says
// after an update, a failed step, a failed listing and a direct command,
// and which runs VTLFLASH_STRICT_EXIT turns into a failure status. Standard
// output is the scenario tests' concern; here it must only stay free of
// the summaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/option_scanner.h"
#include "fake_time.h"
#include "fake_vtl.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace vtlflash {
namespace {

using fakevtl::fakeVtl;
using fakevtl::Op;
using testsupport::ManualTime;

// The text with "(handle 1)" and "(handle 2)" exchanged.
std::string withHandlesSwapped(const std::string &text) {
    // Built in one pass, since replacing one number throughout and then the other would give every
    // handle the same number. Both patterns are 10 characters with the closing parenthesis, so
    // "(handle 10)" is copied as it is.
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 10, "(handle 1)") == 0) {
            out += "(handle 2)";
            at += 10;
        } else if (text.compare(at, 10, "(handle 2)") == 0) {
            out += "(handle 1)";
            at += 10;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string writeImage(const std::string &name, size_t size) {
    // One folder serves every call, so a name used again overwrites the earlier file.
    static const testsupport::TempDir folder("vtl-summary");  // removed at exit
    const std::string path = folder.path(name);
    std::vector<char> bytes(size, 0x3C);
    FILE *file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    return path;
}

struct StrictCase {
    const char *name;
    std::function<void(const std::string &image)> script;
    std::vector<std::string> args;  // IMAGE stands for the image's path
    std::string summary;            // IMAGE likewise
    int strictStatus;               // the default status is 0 in every case
};

// Each case runs the whole tool through runCommandLine() with captured consoles. run() builds its
// consoles, clock and scanner anew, so the two runs of a case share only the image file and the
// fake library.
class Summaries : public ::testing::TestWithParam<StrictCase> {
  protected:
    void SetUp() override {
        fakeVtl().reset();
        // GNU getopt treats operands differently when this is set, so the environment of the test
        // run must not decide it.
        unsetenv("POSIXLY_CORRECT");
        // 0x18000 is 98304, the total in the expected summaries: 65536 bytes for the block and
        // 32768 for the rest.
        image_ = writeImage("vtlflash-summary.img", 0x18000);  // one block and a 32 KiB rest
        fakeVtl().parser().sections = {{.version = 1, .nextSection = 64}};
    }
    void TearDown() override { remove(image_.c_str()); }

    // The search starts from the beginning after each replacement, so the path itself must not
    // contain IMAGE, or the loop would not end.
    std::string substitute(std::string text) const {
        for (size_t at; (at = text.find("IMAGE")) != std::string::npos;)
            text.replace(at, 5, image_);
        return text;
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    Result run(const std::vector<std::string> &args, bool strict) {
        std::vector<std::string> words{"vtlflash"};
        for (const auto &a : args) words.push_back(substitute(a));
        // The pointers lead into `words`, so they are taken once it is complete: a later push_back
        // could move the strings. The closing null is not counted in the argument count passed
        // below.
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        fakevtl::CapturingConsole out, err;
        testsupport::RecordingSleeper clock;
        ManualTime time;
        ToolPlatform platform = defaultPlatform(out, err, clock);
        // A clock that stands still makes every duration in the summaries 0.0 s, and leaves no
        // rate to show.
        platform.time = &time;
        platform.strictExit = strict;
        OptionScanner scanner;
        int status = runCommandLine(int(words.size()), argv.data(), scanner, platform);
        return {status, out.text(), err.text()};
    }

    std::string image_;
};

TEST_P(Summaries, OneLinePerDeviceAndTheStatusOnlyStrictExitChanges) {
    const StrictCase &c = GetParam();
    for (bool strict : {false, true}) {
        // The previous run has changed the fake library's state, so each run resets it and applies
        // the script again.
        fakeVtl().reset();
        fakeVtl().parser().sections = {{.version = 1, .nextSection = 64}};
        c.script(image_);
        Result r = run(c.args, strict);
        EXPECT_EQ(r.status, strict ? c.strictStatus : 0) << (strict ? "strict" : "default");
        // Two devices' workers open their links at once: which one the
        // library gives handle 1 is theirs to race for.
        const std::string expected = substitute(c.summary);
        // With two devices either numbering passes, as long as both lines agree on it; the order
        // of the lines, by port, stays fixed.
        EXPECT_THAT(r.err, ::testing::AnyOf(::testing::Eq(expected),
                                            ::testing::Eq(withHandlesSwapped(expected))))
            << (strict ? "strict" : "default");
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("vtlflash: port")));
    }
}

// An update's total is known before a link exists: with no connection the line still says 0 of
// 98304 bytes, but names no handle. Failures found in the image or its file come without byte
// counts.
const StrictCase kCases[] = {
    {"updated",
     [](const std::string &) {},
     {"-u", "-c", "1", "-k", "1", "-i", "IMAGE"},
     "vtlflash: port 1 (handle 1): updated 98304 bytes in 0.0 s (read back and compared)\n",
     0},
    {"updated with every check, boot selection data counted",
     [](const std::string &) {
         // The 0x1000 bytes set here join the total: 98304 + 4096 = 102400.
         fakeVtl().parser().otaAddress = 0x40000;
         fakeVtl().parser().otaSize = 0x1000;
     },
     {"-u", "-c", "1", "-k", "3", "-i", "IMAGE"},
     "vtlflash: port 1 (handle 1): updated 102400 bytes in 0.0 s (read back and compared, boot "
     "area "
     "checked)\n",
     0},
    {"the rest's write fails every attempt",
     [](const std::string &) {
         // The rest begins at 0x10000, so the first block is already written and 65536 bytes count
         // as done when the 5 attempts fail.
         fakeVtl().fail(Op::Write).at(0x10000).always();
         fakeVtl().setDeviceMessage(1, "write at 0x00010000: device error 3");
     },
     {"-u", "-c", "1", "-i", "IMAGE"},
     "vtlflash: port 1 (handle 1): failed at main image rest after 5 attempts (write failed): "
     "write at "
     "0x00010000: device error 3; 65536 of 98304 bytes done in 0.0 s\n",
     -1},
    {"read-back differs on the first block",
     [](const std::string &) { fakeVtl().corruptRead().at(0).always(); },
     {"-u", "-c", "1", "-k", "1", "-i", "IMAGE"},
     "vtlflash: port 1 (handle 1): failed at main image block 0, total 1 after 5 attempts "
     "(read-back "
     "differs from the image); 0 of 98304 bytes done in 0.0 s\n",
     -1},
    {"no connection",
     [](const std::string &) { fakeVtl().initResults(-1, 20); },
     {"-u", "-c", "1", "-i", "IMAGE"},
     "vtlflash: port 1: failed to connect after 20 tries; 0 of 98304 bytes done in 0.0 s\n",
     -1},
    {"one of two devices fails: both told, in port order",
     [](const std::string &) { fakeVtl().fail(Op::Erase).port(4).always(); },
     {"-u", "-c", "1", "-C", "4", "-i", "IMAGE"},
     "vtlflash: port 1 (handle 1): updated 98304 bytes in 0.0 s (not read back)\n"
     "vtlflash: port 4 (handle 2): failed at main image block 0, total 1 after 5 attempts (erase "
     "failed); "
     "0 of 98304 bytes done in 0.0 s\n",
     -1},
    {"listed",
     [](const std::string &) {},
     {"-p", "-i", "IMAGE"},
     "vtlflash: port 0: listed 1 section of IMAGE\n",
     0},
    {"a listing that fails",
     [](const std::string &) {
         // The parser's message is placed between the tool's own reason and its hint about raw
         // binaries.
         fakeVtl().parser().parseResult = -1;
         fakeVtl().parser().message = "bad section magic at 0x40";
     },
     {"-p", "-c", "2", "-i", "IMAGE"},
     "vtlflash: port 2: failed: IMAGE could not be read as an image: bad section magic at 0x40 "
     "(a raw binary? vtl-mkimage builds an image of it; -w writes raw bytes)\n",
     -1},
    {"an image that is not valid for an update",
     [](const std::string &) { fakeVtl().parser().combinedCheck = 7; },
     {"-u", "-c", "1", "-i", "IMAGE"},
     "vtlflash: port 1: failed: IMAGE is not a valid image for an update\n",
     -1},
    {"an image file that cannot be opened",
     [](const std::string &) {},
     {"-u", "-c", "1", "-i", "/nonexistent/x.img"},
     "vtlflash: port 1: failed: cannot open the image file /nonexistent/x.img\n",
     -1},
};

// A test name may hold only letters, digits and underscores, so other characters become '_': "no
// connection" runs as no_connection. Names that differ only in such characters would collide.
INSTANTIATE_TEST_SUITE_P(Table, Summaries, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (char ch : std::string(info.param.name)) name += std::isalnum((unsigned char)ch) ? ch : '_';
    return name;
});

// Direct commands end with -1 on failure anyway; their summary says what
// moved where, or where it stopped.
struct DirectCase {
    const char *name;
    std::function<void()> script;
    std::vector<std::string> args;  // FILE stands for a 70,000-byte data file
    int status;
    std::string summary;
};

TEST(DirectSummaries, SayWhatMovedOrWhereItStopped) {
    // 70000 bytes make one block of 65536 and a rest of 4464.
    const std::string data = writeImage("vtlflash-summary.bin", 70000);
    // Data written at 0x10000 ends at 0x2116F, inside the second 64 KiB unit, so the erase runs on
    // to 0x2FFFF: 131072 bytes. A write that fails at 0x20000 has its first block behind it, so
    // 65536 bytes are done and the rest of 4464 is named. A port that could not be opened has no
    // handle in its line.
    const DirectCase cases[] = {
        {"write",
         [] {},
         {"-c", "1", "-w", "64kb", "-a", "0x10000", "-l", "70000", "-f", "FILE"},
         0,
         // The erase covers whole blocks, more than the 70000 bytes: said first.
         "vtlflash: -w 64kb erases whole 64 KiB units: 0x00010000..0x0002FFFF (131072 bytes) for "
         "the 70000 bytes at 0x00010000\n"
         "vtlflash: port 1 (handle 1): wrote 70000 bytes in 0.0 s (to flash at 0x00010000)\n"},
        {"write stops at its second block",
         [] { fakeVtl().fail(Op::Write).at(0x20000).always(); },
         {"-c", "1", "-w", "", "-a", "0x10000", "-l", "70000", "-f", "FILE"},
         -1,
         "vtlflash: port 1 (handle 1): write failed at the rest of 4464 bytes; 65536 of 70000 "
         "bytes done in "
         "0.0 s\n"},
        {"read",
         [] {},
         {"-c", "1", "-r", "-a", "0", "-l", "4096", "-f", "FILE.out"},
         0,
         "vtlflash: port 1 (handle 1): read 4096 bytes in 0.0 s (from flash at 0x00000000 into "
         "FILE.out)\n"},
        {"erase",
         [] {},
         {"-c", "1", "-e", "4kb", "-a", "0", "-l", "8192"},
         0,
         "vtlflash: port 1 (handle 1): erased 8192 bytes in 0.0 s (at 0x00000000 in 4kb units)\n"},
        {"erase that fails, with the library's message",
         [] {
             fakeVtl().fail(Op::Erase).always();
             fakeVtl().setDeviceMessage(1, "erase refused");
         },
         {"-c", "1", "-e", "64kb", "-a", "0", "-l", "65536"},
         -1,
         "vtlflash: port 1 (handle 1): erase failed at the erase: erase refused; 0 of 65536 bytes "
         "done in "
         "0.0 s\n"},
        {"no link",
         [] { fakeVtl().initResults(-1, 1); },
         {"-c", "1", "-e", "64kb", "-a", "0", "-l", "65536"},
         -1,
         "vtlflash: port 1: erase failed: the port could not be opened; 0 of 65536 bytes done in "
         "0.0 s\n"},
        {"data file missing",
         [] {},
         {"-c", "1", "-w", "", "-a", "0", "-l", "1", "-f", "/nonexistent/d"},
         -1,
         "vtlflash: port 1: write failed: cannot open /nonexistent/d\n"},
        {"no command: no device, no summary", [] {}, {"operand"}, 0, ""},
    };
    for (const DirectCase &c : cases) {
        // Failures set by one case would otherwise reach the next.
        fakeVtl().reset();
        c.script();
        std::vector<std::string> words{"vtlflash"};
        for (std::string a : c.args) {
            // Only a leading FILE is replaced and the tail is kept, so "FILE.out" becomes the data
            // file's path with .out added.
            if (a.rfind("FILE", 0) == 0) a = data + a.substr(4);
            words.push_back(a);
        }
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        fakevtl::CapturingConsole out, err;
        testsupport::RecordingSleeper clock;
        ManualTime time;
        ToolPlatform platform = defaultPlatform(out, err, clock);
        platform.time = &time;
        OptionScanner scanner;
        EXPECT_EQ(runCommandLine(int(words.size()), argv.data(), scanner, platform), c.status)
            << c.name;
        std::string expected = c.summary;
        // One replacement is enough, as no expected text names the file twice.
        if (auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, data);
        // The whole of standard error is compared, so the erase notice must come before the
        // summary and nothing else may appear.
        EXPECT_EQ(err.text(), expected) << c.name;
    }
    // The read case leaves its output beside the data file, under the same name with .out added.
    remove(data.c_str());
    remove((data + ".out").c_str());
}

}  // namespace
}  // namespace vtlflash
