// The program's entry: option effects, exit statuses, what is printed on
// which stream, which work is started, against the scripted fake library.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/option_scanner.h"
#include "fake_time.h"
#include "fake_vtl.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace vtlflash {
namespace {

using fakevtl::CapturingConsole;
using fakevtl::fakeVtl;
using fakevtl::Op;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RecordingSleeper;

struct Outcome {
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
};

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeVtl().reset();
        unsetenv("POSIXLY_CORRECT");
    }
    void TearDown() override { EXPECT_THAT(fakeVtl().violations(), IsEmpty()); }

    Outcome run(std::vector<std::string> args, ThreadStarter starter = nullptr) {
        std::vector<std::string> words{"vtlflash"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        CapturingConsole out, err;
        RecordingSleeper clock;
        ToolPlatform platform = defaultPlatform(out, err, clock);
        if (starter) platform.startThread = starter;
        OptionScanner scanner;
        int status = runCommandLine(static_cast<int>(words.size()), argv.data(), scanner, platform);
        return {status, out.text(), err.text(), fakeVtl().calls()};
    }
};

// Runs that end before any work: status, stdout, stderr, and no library call
// other than the version for -v.
struct EarlyEnd {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

const EarlyEnd kEarlyEnds[] = {
    {"no arguments", {}, -1, "", ""},
    {"h", {"-h"}, -1, "", ""},
    {"question mark", {"-?"}, -1, "", ""},
    {"illegal letter", {"-x"}, -1, "", "vtlflash: illegal option -- x\n"},
    {"missing argument", {"-u", "-c"}, -1, "", "vtlflash: option requires an argument -- c\n"},
    {"invalid erase size",
     {"-e", "8kb"},
     -1,
     "Invalid erase size: 8kb Should be:\n64kb 4kb \n",
     ""},
    {"erase size names are case sensitive",
     {"-c", "1", "-w", "64KB"},
     -1,
     "Invalid erase size: 64KB Should be:\n64kb 4kb \n",
     ""},
    {"version", {"-v"}, 0, "Vantrel demo version: 1.3.0\nVantrel lib version: fake 9.9\n", ""},
    {"nothing after version is scanned",
     {"-v", "-x", "-e", "bad"},
     0,
     "Vantrel demo version: 1.3.0\nVantrel lib version: fake 9.9\n",
     ""},
    {"an error before version ends first", {"-x", "-v"}, -1, "", "vtlflash: illegal option -- x\n"},
    {"invalid size before version ends first",
     {"-w", "1k", "-v"},
     -1,
     "Invalid erase size: 1k Should be:\n64kb 4kb \n",
     ""},
    {"update without a port",
     {"-u", "-i", "a.img"},
     -1,
     "",
     "vtlflash: no serial port given: use -c PORT\n"},
    {"direct command without a port",
     {"-r", "-f", "x.bin"},
     -1,
     "",
     "vtlflash: no serial port given: use -c PORT\n"},
};

class CommandLineEarlyEnd : public CommandLine, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(CommandLineEarlyEnd, EndsWithItsStatusAndOutputOnly) {
    const EarlyEnd &c = GetParam();
    fakeVtl().setVersion("fake 9.9");
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    for (const auto &call : o.calls) EXPECT_EQ(call, "Version()");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineEarlyEnd, ::testing::ValuesIn(kEarlyEnds),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The report of an erase with no erase size shows how the numbers were read.
struct NumberCase {
    std::vector<std::string> args;
    std::string reportLines;
};

class CommandLineNumbers : public CommandLine, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(CommandLineNumbers, ConvertsLikeStrtolAndAtoi) {
    std::vector<std::string> args{"-c", "2", "-e", ""};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr(GetParam().reportLines));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineNumbers,
    ::testing::Values(NumberCase{{"-a", "0x10000"}, "address:0x00010000\n"},
                      NumberCase{{"-a", "65536"}, "address:0x00010000\n"},
                      NumberCase{{"-a", "010"}, "address:0x00000008\n"},
                      NumberCase{{},
                                 "com:2\nbaud:921600\naddress:0xFFFFFFFF\nerase size:\nlength:0\n"},
                      NumberCase{{"-b", "0x1C200"}, "baud:0\n"},
                      NumberCase{{"-b", "115200", "-b", "57600"}, "baud:57600\n"},
                      NumberCase{{"-l", "0x20000"}, "length:131072\n"},
                      NumberCase{{"-l", "-1"}, "length:-1\n"},
                      NumberCase{{"-a", "0x123456789"}, "address:0x7FFFFFFF\n"},
                      NumberCase{{"-a", "junk"}, "address:0x00000000\n"}));

TEST_F(CommandLine, EmptyEraseSizeIsAnEraseWithoutErasing) {
    Outcome o = run({"-c", "4", "-e", "", "-l", "4096", "-a", "0"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.calls,
                ElementsAre("Debug(0)", "Init(4,921600)=1", "Info(1)=0", "Msg(1)", "Deinit(1)"));
    EXPECT_THAT(o.out, AllOf(HasSubstr("erase size:\n"), testing::EndsWith("Operation OK\n")));
}

TEST_F(CommandLine, OperandsOnlyRunTheClosingSequence) {
    Outcome o = run({"firmware.img"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\nOperation OK\n");
    EXPECT_THAT(o.calls, ElementsAre("Debug(0)", "Msg(-1)", "Deinit(-1)"));
}

TEST_F(CommandLine, DebugLevelIsHandedToTheLibrary) {
    Outcome o = run({"-d", "3", "x"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(fakeVtl().lastDebugLevel(), 3);
    EXPECT_THAT(o.calls, Contains("Debug(3)"));
}

// The range then lies beyond any flash: refused when the library knows the
// flash size, otherwise the library is asked and refuses it.
TEST_F(CommandLine, WithoutAnAddressTheRangeStartsAtAllOnes) {
    Outcome o = run({"-c", "2", "-e", "4kb", "-l", "4096"});
    EXPECT_EQ(o.status, -1);
    EXPECT_THAT(o.out, HasSubstr("Range beyond the flash: 0xFFFFFFFF..0x100000FFE, the device has "
                                 "4194304 bytes\n"));
    EXPECT_THAT(o.calls, Not(Contains(StartsWith("Erase"))));

    fakeVtl().reset();
    fakeVtl().fail(Op::Info).always();
    o = run({"-c", "2", "-e", "4kb", "-l", "4096"});
    EXPECT_EQ(o.status, -1);  // the fake's flash ends long before
    EXPECT_THAT(o.calls, Contains("Erase4K(1,0xFFFFFFFF,4096)=-1"));
    EXPECT_THAT(o.out, HasSubstr("address:0xFFFFFFFF\n"));
}

TEST_F(CommandLine, FailedDirectCommandGivesMinusOne) {
    fakeVtl().initResults(-1, 1);
    Outcome o = run({"-c", "1", "-e", "4kb", "-a", "0", "-l", "4096"});
    EXPECT_EQ(o.status, -1);
    EXPECT_THAT(o.out, testing::EndsWith("Operation error\n"));
}

// Values the tool takes as it always did but that are probably not what
// was meant: one line each on standard error, and the run goes on.
TEST_F(CommandLine, WarnsOfValuesThatAreProbablyNotMeant) {
    testsupport::TempDir dir{"vtl-warn"};
    const std::string data = dir.path() + "/data.bin";
    std::ofstream(data, std::ios::binary) << std::string(100, 'x');
    struct Case {
        std::vector<std::string> args;
        const char *warning;  // null: none
    } cases[] = {
        {{"-c", "/dev/ttyUSB1", "-e", "4kb", "-a", "0", "-l", "4096"},
         "vtlflash: -c /dev/ttyUSB1 is not a decimal number: 0 is used (port numbers only; "
         "vtl-ports lists what each opens, VTL_PORT_<N> names a device)\n"},
        {{"-c", "1", "-C", "0x10", "-u", "-i", "x.img"},
         "vtlflash: -C 0x10 is not a decimal number: 0 is used (port numbers only;"},
        {{"-c", "1", "-b", "fast", "-e", "", "-l", "1"},
         "vtlflash: -b fast is not a decimal number: 0 is used\n"},
        {{"-c", "1", "-e", "", "-l", "12k"}, "vtlflash: -l 12k is not a number: 12 is used\n"},
        {{"-c", "1", "-e", "", "-a", "0x10000", "-l", " -1", "-b", "+9600"}, nullptr},
        {{"-c", "1", "-w", "64kb", "-a", "0", "-f", data},
         "vtlflash: -w with a length of 0 writes nothing: give it with -l\n"},
        {{"-c", "1", "-e", "4kb", "-a", "100", "-l", "100"},
         "vtlflash: -e 4kb erases whole 4 KiB units: 0x00000000..0x00000FFF (4096 bytes) for the "
         "100 bytes at 0x00000064\n"},
        {{"-c", "1", "-w", "64kb", "-a", "0x1F000", "-l", "8192", "-f", data},
         "vtlflash: -w 64kb erases whole 64 KiB units: 0x00010000..0x0001FFFF (65536 bytes) for "
         "the 100 bytes at 0x0001F000\n"},
        {{"-c", "1", "-e", "64kb", "-a", "0x10000", "-l", "0x20000"}, nullptr},
        {{"-c", "1", "-u"}, "vtlflash: no image given: use -i IMAGE\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fakeVtl().reset();
        const Outcome o = run(c.args);
        if (c.warning)
            EXPECT_THAT(o.err, HasSubstr(c.warning));
        else
            EXPECT_THAT(o.err, Not(HasSubstr("vtlflash: -")));
        EXPECT_THAT(o.out, Not(HasSubstr("vtlflash:")));  // standard output stays as it was
    }
}

// Workers: which ports get one, what they are told.
TEST_F(CommandLine, LastImageActionWinsAndListingNeedsNoPort) {
    fakeVtl().parser().sections = {{}};
    Outcome o = run({"-u", "-p", "-i", "a.img"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, StartsWith("image:a.img\n"));
    for (const auto &call : o.calls) EXPECT_THAT(call, Not(StartsWith("Init(")));
}

TEST_F(CommandLine, UpdateIgnoresTheRunMode) {
    Outcome o = run({"-u", "-r", "-c", "5", "-i", "missing.img", "-f", "out.bin", "-l", "100"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("image:missing.img\n"));
    for (const auto &call : o.calls) EXPECT_THAT(call, Not(StartsWith("Read(")));
    EXPECT_THAT(o.out, Not(HasSubstr("Operation")));
}

std::vector<std::string> pathsParsed(const std::vector<std::string> &calls) {
    std::vector<std::string> paths;
    for (const auto &c : calls) {
        if (c.rfind("PSetPath(", 0) == 0) paths.push_back(c.substr(c.find(',') + 1));
    }
    return paths;
}

TEST_F(CommandLine, SecondPortZeroStartsOneWorker) {
    Outcome o = run({"-p", "-c", "1", "-C", "0", "-i", "a.img"});
    EXPECT_EQ(pathsParsed(o.calls).size(), 1u);
}

TEST_F(CommandLine, SecondPortStartsASecondWorkerWithTheSameJob) {
    fakeVtl().parser().sections = {{.version = 1, .nextSection = 64}};
    fakeVtl().initResults(-1, 40);  // neither device answers: the ports show in the tries
    std::string image = ::testing::TempDir() + "vtlflash-two.img";
    FILE *file = fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("firmware", file);
    fclose(file);
    Outcome o = run({"-u", "-c", "1", "-C", "4", "-b", "57600", "-i", image});
    remove(image.c_str());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(pathsParsed(o.calls).size(), 2u);
    EXPECT_EQ(std::count(o.calls.begin(), o.calls.end(), "Init(1,57600)=-1"), 20);
    EXPECT_EQ(std::count(o.calls.begin(), o.calls.end(), "Init(4,57600)=-1"), 20);
}

// -s and the two bits of -k (read with strtol, base 0) reach both jobs: a
// combined image shows the boot index in its boot selection line, bit 0
// adds the read-back of the boot selection data, bit 1 the boot check.
struct JobFlagsCase {
    const char *verifyFlags;
    bool verify;
    bool verifyBoot;
};

void PrintTo(const JobFlagsCase &c, std::ostream *os) {
    *os << "-k " << c.verifyFlags;
}

class CommandLineJobFlags : public CommandLine,
                            public ::testing::WithParamInterface<JobFlagsCase> {};

TEST_P(CommandLineJobFlags, BothWorkersGetTheBootIndexAndVerifyBits) {
    const JobFlagsCase &c = GetParam();
    auto &parser = fakeVtl().parser();
    parser.combinedCheck = 1;
    parser.sections = {{.nextSection = 0x40}};
    parser.otaAddress = 0x200000;
    parser.otaSize = 0x110000;
    parser.images[0] = {0, 0, 0x1000};
    parser.images[1] = {0, 0x1000, 0x10000};
    std::string image =
        ::testing::TempDir() + "vtlflash-flags-" + std::to_string(getpid()) + ".img";
    std::vector<char> bytes(0x1000 + 0x40 + 0x10000, 0x5A);
    FILE *file = fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    Outcome o = run({"-u", "-c", "1", "-C", "4", "-s", "1", "-k", c.verifyFlags, "-i", image});
    remove(image.c_str());
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.calls, AllOf(Contains(StartsWith("Init(1,921600)=")),
                               Contains(StartsWith("Init(4,921600)="))));
    for (std::string h : {"handle 1:", "handle 2:"}) {
        EXPECT_THAT(o.out, HasSubstr(h + "boot from image 1\n"));
        EXPECT_THAT(o.out, HasSubstr(h + "Update OK!\n"));
        EXPECT_EQ(o.out.find(h + "Compare OTA data\n") != std::string::npos, c.verify) << h;
        EXPECT_EQ(o.out.find(h + "Read Boot\n") != std::string::npos, c.verifyBoot) << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineJobFlags,
                         ::testing::Values(JobFlagsCase{"0", false, false},
                                           JobFlagsCase{"1", true, false},
                                           JobFlagsCase{"0x2", false, true},
                                           JobFlagsCase{"013", true, true}));

TEST_F(CommandLine, AWorkerThatCannotStartIsReportedAndTheOtherIsWaitedFor) {
    fakeVtl().parser().sections = {{}};
    std::atomic<int> starts{0};
    ThreadStarter failSecond = [&](std::function<void()> body) {
        if (starts++ == 1)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    Outcome o = run({"-p", "-c", "1", "-C", "2", "-i", "a.img"}, failSecond);
    EXPECT_EQ(o.status, -1);
    EXPECT_THAT(o.err, StartsWith("vtlflash: cannot start the update worker for port 2: "));
    EXPECT_THAT(o.out, StartsWith("image:a.img\n"));  // the first worker ran to its end
    EXPECT_EQ(pathsParsed(o.calls).size(), 1u);
}

}  // namespace
}  // namespace vtlflash
