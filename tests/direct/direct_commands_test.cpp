// The direct flash commands against the scripted fake library: exact output,
// exact library calls, exit status, and the data that reaches flash or file.
#include "direct/direct_commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_vtl.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace vtlflash {
namespace {

using fakevtl::CapturingConsole;
using fakevtl::fakeVtl;
using fakevtl::Op;
using ::testing::ElementsAreArray;

constexpr int kPort = 3;
constexpr int kBaud = 115200;

// Makes test data whose 64K blocks differ. The term i * 31 alone repeats every 256 bytes, so all
// blocks would look alike and a block put at the wrong address would go unnoticed. With i / 251
// added, a byte one block further on is larger by 5 or 6, modulo 256. The seed shifts the whole
// pattern, so old and new contents can be told apart.
std::vector<uint8_t> pattern(size_t size, unsigned seed = 7) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 31 + seed * 17 + i / 251) & 0xFF);
    return bytes;
}

class DirectCommands : public ::testing::Test {
  protected:
    // The fake library is shared by all tests in the process, so calls, flash contents and planned
    // failures of an earlier test must be dropped first.
    void SetUp() override { fakeVtl().reset(); }
    void TearDown() override { EXPECT_THAT(fakeVtl().violations(), ::testing::IsEmpty()); }

    std::string path(const char *name) const { return (dir_ / name).string(); }
    // Replaces any earlier content. The stream is a temporary that is closed at the end of its
    // statement, so the bytes are in the file before the path is returned.
    std::string writeFile(const char *name, const std::vector<uint8_t> &bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }
    // A file that cannot be opened also gives an empty vector. Where the difference matters, a
    // test has to ask the file system as well.
    static std::vector<uint8_t> readFile(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // Builds the settings of a single run. The address is stored as a signed number, so values
    // from 0x80000000 up would turn negative here. The file stays empty for an erase, which uses
    // none.
    RunSettings settings(RunMode mode, EraseSize erase, uint32_t address, uint32_t length,
                         const std::string &file = "") const {
        RunSettings s;
        s.port = kPort;
        s.portGiven = true;
        s.baudRate = kBaud;
        s.runMode = mode;
        s.eraseSize = erase;
        s.address = static_cast<int32_t>(address);
        s.length = length;
        s.filePath = file;
        return s;
    }

    int run(const RunSettings &s) { return runDirectCommand(s, out_); }

    // The command stopped at its data file: the open error alone, without a
    // line end, and the library never called.
    void expectOnlyTheOpenError(const std::string &file) {
        EXPECT_EQ(out_.text(), "Open file error:" + file);
        EXPECT_THAT(fakeVtl().calls(), ::testing::IsEmpty());
    }

    testsupport::TempDir dir_{"vtlflash-direct"};
    // GoogleTest builds a new fixture for each test, but several runs inside one test add to the
    // same text. Loops therefore clear it before they compare the whole output.
    CapturingConsole out_;
};

// The parameter block shared by the write and read reports. An erase report has an extra line in
// the middle and is spelled out in its own test. The length is printed as a signed number, hence
// the cast.
std::string params(uint32_t address, uint32_t length) {
    return formatText("com:%d\nbaud:%d\naddress:0x%08X\nlength:%d\n", kPort, kBaud, address,
                      static_cast<int32_t>(length));
}

// ---- write ------------------------------------------------------------------

struct WriteCase {
    const char *name;
    uint32_t length;  // -l
    // Must not be below the length, because the test cuts its expected bytes out of the file data.
    // A file that is too short has its own test.
    size_t fileSize;  // bytes in the data file
    EraseSize erase;
    std::vector<std::string> progress;  // lines between "handle:1" and the report
    std::vector<std::string> calls;     // device calls after Init
};

// All cases start at 0x20000. The total counts whole 64K blocks: 65537 bytes are one block,
// reported as total 1, and a rest of one byte written at 0x30000. The erase covers the whole
// length in one call before the first write. A length of zero still calls the erase but writes
// nothing.
const WriteCase kWriteCases[] = {
    {"zero length", 0, 100, kErase64K, {}, {"Erase(1,0x00020000,0)=0"}},
    {"one block",
     65536,
     65536,
     kErase64K,
     {"Write block 0 , total 1\n"},
     {"Erase(1,0x00020000,65536)=0", "Write(1,0x00020000,65536)=0"}},
    {"block and one byte",
     65537,
     70000,
     kErase4K,
     {"Write block 0 , total 1\n", "Write rest of 64K:1\n"},
     {"Erase4K(1,0x00020000,65537)=0", "Write(1,0x00020000,65536)=0", "Write(1,0x00030000,1)=0"}},
    {"three blocks no erase",
     3 * 65536,
     3 * 65536,
     kEraseNone,
     {"Write block 0 , total 3\n", "Write block 1 , total 3\n", "Write block 2 , total 3\n"},
     {"Write(1,0x00020000,65536)=0", "Write(1,0x00030000,65536)=0", "Write(1,0x00040000,65536)=0"}},
    {"256 bytes",
     256,
     4096,
     kErase4K,
     {"Write rest of 64K:256\n"},
     {"Erase4K(1,0x00020000,256)=0", "Write(1,0x00020000,256)=0"}},
};

// The parameter interface is added to the plain fixture, so these cases share its helpers with the
// TEST_F tests.
class WriteCommand : public DirectCommands, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteCommand, PrintsProgressThenReportAndWritesTheFileBytes) {
    const WriteCase &c = GetParam();
    auto data = pattern(c.fileSize);
    auto file = writeFile("data.bin", data);
    // The message is printed on its own line just before the verdict. Tests that set none expect
    // an empty line in that place.
    fakeVtl().setDeviceMessage(kPort, "device ok");

    EXPECT_EQ(run(settings(kRunWrite, c.erase, 0x20000, c.length, file)), 0);

    std::string expected = "handle:1\n";
    for (auto &line : c.progress) expected += line;
    // The report follows the progress lines, because it is printed when the work is over.
    expected += "write flash\n" + params(0x20000, c.length) + "device ok\n" + "Operation OK\n";
    EXPECT_EQ(out_.text(), expected);

    // The device is queried right after the connection and before the first change to flash. The
    // message is fetched before the release, while the handle is still valid.
    std::vector<std::string> calls{"Init(3,115200)=1", "Info(1)=0"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    calls.insert(calls.end(), {"Msg(1)", "Deinit(1)"});
    EXPECT_THAT(fakeVtl().calls(), ElementsAreArray(calls));
    std::vector<uint8_t> written(data.begin(), data.begin() + c.length);
    EXPECT_EQ(fakeVtl().flashBytes(kPort, 0x20000, c.length), written);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteCommand, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(DirectCommands, WriteOfShortFileWarnsAndTakesItsLength) {
    auto data = pattern(70000);
    auto file = writeFile("short.bin", data);
    // 196608 bytes are asked for and 70000 are there, so the run shrinks to one block and a rest
    // of 4464. The warning stands before the handle line, which shows that the length is settled
    // before the link is opened.
    EXPECT_EQ(run(settings(kRunWrite, kErase64K, 0, 3 * 65536, file)), 0);
    EXPECT_EQ(out_.text(),
              "Warning:file size is smaller than 196608, write length set to 70000!\n"
              "handle:1\n"
              "Write block 0 , total 1\n"
              "Write rest of 64K:4464\n"
              "write flash\n" +
                  params(0, 70000) + "\nOperation OK\n");
    EXPECT_EQ(fakeVtl().flashBytes(kPort, 0, 70000), data);
    // Entry 2 follows Init and Info. The erase must use the shortened length too, or it would
    // clear flash that is not written again.
    EXPECT_EQ(fakeVtl().calls().at(2), "Erase(1,0x00000000,70000)=0");
}

// A file beyond 4 GiB is not taken for its low 32 bits (100 here): the
// length asked for is written from it.
TEST_F(DirectCommands, WriteFromAFileBeyondFourGibTakesTheLengthAskedFor) {
    auto data = pattern(4096);
    auto file = writeFile("huge.bin", data);
    // The cast gives the shift a 64-bit operand, as an int would overflow. Growing the file keeps
    // its first 4096 bytes, which are the ones expected in flash.
    ASSERT_EQ(::truncate(file.c_str(), (off_t(1) << 32) + 100), 0);  // sparse
    EXPECT_EQ(run(settings(kRunWrite, kErase64K, 0, 4096, file)), 0);
    EXPECT_EQ(out_.text(), "handle:1\nWrite rest of 64K:4096\nwrite flash\n" + params(0, 4096) +
                               "\nOperation OK\n");
    EXPECT_EQ(fakeVtl().flashBytes(kPort, 0, 4096), data);
}

TEST_F(DirectCommands, WriteOfLongerFileTakesOnlyTheLength) {
    auto data = pattern(10000);
    auto file = writeFile("long.bin", data);
    EXPECT_EQ(run(settings(kRunWrite, kEraseNone, 0x100, 1000, file)), 0);
    EXPECT_EQ(out_.text(), "handle:1\nWrite rest of 64K:1000\nwrite flash\n" + params(0x100, 1000) +
                               "\nOperation OK\n");
    // One byte more than the length is fetched to catch a write that runs over. Byte 1000 of the
    // data is 0x92, so it could not pass for the untouched 0xFF.
    auto flash = fakeVtl().flashBytes(kPort, 0x100, 1001);
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 1000, data.begin()));
    EXPECT_EQ(flash[1000], 0xFF);
}

TEST_F(DirectCommands, WriteOfMissingFilePrintsOnlyTheOpenError) {
    auto file = path("absent.bin");
    EXPECT_EQ(run(settings(kRunWrite, kErase64K, 0, 4096, file)), -1);
    expectOnlyTheOpenError(file);
}

TEST_F(DirectCommands, WriteWhenTheLinkCannotBeOpened) {
    auto file = writeFile("d.bin", pattern(4096));
    // Without a handle the query, erase and write are skipped, but the report, the message and the
    // release still take place, the last two with -1.
    fakeVtl().initResults(-1, 1);
    fakeVtl().setNoHandleMessage("no device on port 3");
    EXPECT_EQ(run(settings(kRunWrite, kErase64K, 0, 4096, file)), -1);
    EXPECT_EQ(out_.text(), "handle:-1\nwrite flash\n" + params(0, 4096) +
                               "no device on port 3\nOperation error\n");
    EXPECT_THAT(fakeVtl().calls(),
                ElementsAreArray({"Init(3,115200)=-1", "Msg(-1)", "Deinit(-1)"}));
}

TEST_F(DirectCommands, FailedEraseWritesNothing) {
    auto file = writeFile("d.bin", pattern(65536));
    // The erase result decides whether writing starts: no progress line and no Write call may
    // follow, while the closing sequence still runs.
    fakeVtl().fail(Op::Erase);
    EXPECT_EQ(run(settings(kRunWrite, kErase64K, 0, 65536, file)), -1);
    EXPECT_EQ(out_.text(), "handle:1\nwrite flash\n" + params(0, 65536) + "\nOperation error\n");
    EXPECT_THAT(fakeVtl().calls(),
                ElementsAreArray({"Init(3,115200)=1", "Info(1)=0", "Erase(1,0x00000000,65536)=-1",
                                  "Msg(1)", "Deinit(1)"}));
}

TEST_F(DirectCommands, FailedBlockStopsTheLaterBlocks) {
    auto file = writeFile("d.bin", pattern(3 * 65536));
    // 0x10000 is the start of the second block. Its progress line is printed before the write is
    // tried and so appears despite the failure, whereas block 2 leaves neither a line nor a call.
    fakeVtl().fail(Op::Write).at(0x10000);
    EXPECT_EQ(run(settings(kRunWrite, kEraseNone, 0, 3 * 65536, file)), -1);
    EXPECT_EQ(out_.text(),
              "handle:1\nWrite block 0 , total 3\nWrite block 1 , total 3\nwrite flash\n" +
                  params(0, 3 * 65536) + "\nOperation error\n");
    EXPECT_THAT(fakeVtl().calls(),
                ElementsAreArray({"Init(3,115200)=1", "Info(1)=0", "Write(1,0x00000000,65536)=0",
                                  "Write(1,0x00010000,65536)=-1", "Msg(1)", "Deinit(1)"}));
}

// A data file must be a regular file: anything else is refused like a
// missing file, before the device is touched and without blocking (a FIFO
// with no writer or reader would otherwise hold the open forever).
TEST_F(DirectCommands, DataFileThatIsNotARegularFileIsRefusedBeforeTheDevice) {
    auto fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile("entry.bin", pattern(10));  // a directory with a non-zero size
    for (RunMode mode : {kRunWrite, kRunRead}) {
        // /dev/null opens without error or delay in both directions, so nothing but a check of the
        // file type can refuse it.
        for (const std::string &file : {dir_.path(), fifo, std::string("/dev/null")}) {
            SCOPED_TRACE(file);
            // The check after the run compares the complete output and call list, so leftovers of
            // the previous round would fail it.
            fakeVtl().reset();
            out_.clear();
            EXPECT_EQ(run(settings(mode, kErase64K, 0, 4096, file)), -1);
            expectOnlyTheOpenError(file);
        }
    }
}

// ---- read -------------------------------------------------------------------

TEST_F(DirectCommands, ReadProducesExactlyTheLengthAndNeverErases) {
    // Two whole blocks and 300 bytes, which gives a third read of 300 at 0x50000. The settings ask
    // for a 64K erase on purpose, to show that a read ignores it.
    const uint32_t length = 2 * 65536 + 300;
    auto data = pattern(length, 3);
    fakeVtl().presetFlash(kPort, 0x30000, data);
    auto file = path("out.bin");
    EXPECT_EQ(run(settings(kRunRead, kErase64K, 0x30000, length, file)), 0);
    EXPECT_EQ(readFile(file), data);
    EXPECT_EQ(out_.text(), "handle:1\nread flash\n" + params(0x30000, length) + "\nOperation OK\n");
    EXPECT_THAT(fakeVtl().calls(),
                ElementsAreArray({"Init(3,115200)=1", "Info(1)=0", "Read(1,0x00030000,65536)=0",
                                  "Read(1,0x00040000,65536)=0", "Read(1,0x00050000,300)=0",
                                  "Msg(1)", "Deinit(1)"}));
}

TEST_F(DirectCommands, ReadWhoseSecondBlockFailsKeepsTheFirstBlock) {
    auto data = pattern(3 * 65536, 5);
    fakeVtl().presetFlash(kPort, 0, data);
    fakeVtl().fail(Op::Read).nth(2);
    // The old file is longer than the whole read, so a tail that was not cut off would show. The
    // first block has already been stored when the second read fails, which leaves exactly 65536
    // bytes.
    auto file = writeFile("out.bin", pattern(500000));  // emptied by the command
    EXPECT_EQ(run(settings(kRunRead, kEraseNone, 0, 3 * 65536, file)), -1);
    EXPECT_EQ(readFile(file), std::vector<uint8_t>(data.begin(), data.begin() + 65536));
    EXPECT_EQ(out_.text(), "handle:1\nread flash\n" + params(0, 3 * 65536) + "\nOperation error\n");
}

TEST_F(DirectCommands, ReadCreatesTheFileBeforeTheLinkAndFailsOnNoLink) {
    auto file = path("out.bin");
    fakeVtl().initResults(-1, 1);
    EXPECT_EQ(run(settings(kRunRead, kEraseNone, 0, 4096, file)), -1);
    // The target is opened before the link, so it exists, empty, even though the connection
    // failed.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(out_.text(), "handle:-1\nread flash\n" + params(0, 4096) + "\nOperation error\n");
    EXPECT_THAT(fakeVtl().calls(),
                ElementsAreArray({"Init(3,115200)=-1", "Msg(-1)", "Deinit(-1)"}));
}

// An existing file is emptied only once the device has given data: a run
// that cannot reach the device, or whose first read fails, keeps it whole.
TEST_F(DirectCommands, ReadKeepsAnExistingFileUntilTheDeviceGivesData) {
    // Longer than the 4096 bytes asked for and made with another seed, so both a truncation and a
    // partial overwrite would be noticed.
    auto old = pattern(70000, 9);
    struct Case {
        const char *name;
        bool linkOpens;
        bool firstReadFails;
    };
    for (Case c : {Case{"no link", false, false}, Case{"first read fails", true, true}}) {
        SCOPED_TRACE(c.name);
        fakeVtl().reset();
        out_.clear();
        auto file = writeFile("kept.bin", old);
        if (!c.linkOpens) fakeVtl().initResults(-1, 1);
        if (c.firstReadFails) fakeVtl().fail(Op::Read);
        EXPECT_EQ(run(settings(kRunRead, kEraseNone, 0, 4096, file)), -1);
        EXPECT_EQ(readFile(file), old);
    }
    // A good read of an empty range still leaves an empty file.
    fakeVtl().reset();
    auto file = writeFile("kept.bin", old);
    // With a length of zero no data can arrive to trigger the emptying, yet a successful run must
    // not leave the old bytes behind.
    EXPECT_EQ(run(settings(kRunRead, kEraseNone, 0, 0, file)), 0);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// The data files are taken with advisory locks: a file that another program
// is reading is neither emptied nor read into, and a file that another
// program is writing is not written to flash.
TEST_F(DirectCommands, DataFileInUseByAnotherProgramIsNotOpened) {
    struct Case {
        RunMode mode;
        int otherLock;
    };
    // A read into the file conflicts even with a shared lock, as it would change what the other
    // side is reading. A write to flash just reads the file, so it takes an exclusive lock to stop
    // it.
    for (Case c : {Case{kRunRead, LOCK_SH}, Case{kRunWrite, LOCK_EX}}) {
        fakeVtl().reset();
        out_.clear();
        auto data = pattern(5000);
        auto file = writeFile("busy.bin", data);
        // A flock() lock belongs to the open file description, not to the process. This second
        // descriptor can therefore play the other program within the same test.
        int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, c.otherLock), 0);
        // The other lock is held until after this call, so the command has to give up at once.
        // Waiting for the lock would hang the test.
        EXPECT_EQ(run(settings(c.mode, kEraseNone, 0, 4096, file)), -1);
        ::close(other);
        expectOnlyTheOpenError(file);
        EXPECT_EQ(readFile(file), data);
    }
}

TEST_F(DirectCommands, ReadIntoUncreatableFile) {
    auto file = path("no/such/dir/out.bin");
    // The missing parent directories are not created, and the failure comes before the library is
    // called.
    EXPECT_EQ(run(settings(kRunRead, kEraseNone, 0, 4096, file)), -1);
    expectOnlyTheOpenError(file);
}

// A file that cannot grow (the file size limit stands in for a full disk)
// fails the read with the file named.
TEST_F(DirectCommands, ReadIntoAFileThatCannotGrowFailsWithTheFileNamed) {
    fakeVtl().presetFlash(kPort, 0, pattern(65536 + 4096));
    auto file = path("out.bin");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead, the "File too large" expected below.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is 66536 bytes: the first block of 65536 fits, but the remaining 4096 bytes find
    // room for just 1000. Lowering the soft limit alone lets the test raise it again without
    // privileges.
    small.rlim_cur = 65536 + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = run(settings(kRunRead, kEraseNone, 0, 65536 + 4096, file));
    // Both settings apply to the whole process, so they are put back before the checks and later
    // tests. The limit goes first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(out_.text(),
                ::testing::HasSubstr("File write error:" + file + ": File too large\n"));
    EXPECT_THAT(out_.text(), ::testing::EndsWith("Operation error\n"));
}

// ---- erase and no command ------------------------------------------------------

struct EraseCase {
    // Selects the device call as well as the name in the report: kErase64K leads to Erase and
    // kErase4K to Erase4K.
    EraseSize size;
    std::string name;
    std::vector<std::string> calls;
};

class EraseCommand : public DirectCommands, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseCommand, ErasesByTheSizeAndReportsIt) {
    const EraseCase &c = GetParam();
    // The length 0x2000 shows up as 8192 in both the report and the device call.
    EXPECT_EQ(run(settings(kRunErase, c.size, 0x1000, 0x2000)), 0);
    EXPECT_EQ(out_.text(),
              "handle:1\nerase flash\n" +
                  formatText("com:%d\nbaud:%d\naddress:0x%08X\nerase size:%s\nlength:%d\n", kPort,
                             kBaud, 0x1000, c.name.c_str(), 0x2000) +
                  "\nOperation OK\n");
    std::vector<std::string> calls{"Init(3,115200)=1", "Info(1)=0"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    calls.insert(calls.end(), {"Msg(1)", "Deinit(1)"});
    EXPECT_THAT(fakeVtl().calls(), ElementsAreArray(calls));
}

// With kEraseNone the command still connects and succeeds, but it prints an empty size and makes
// no erase call.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EraseCommand,
    ::testing::Values(EraseCase{kErase64K, "64kb", {"Erase(1,0x00001000,8192)=0"}},
                      EraseCase{kErase4K, "4kb", {"Erase4K(1,0x00001000,8192)=0"}},
                      EraseCase{kEraseNone, "", {}}));

TEST_F(DirectCommands, FailedEraseFailsTheCommand) {
    fakeVtl().fail(Op::Erase4K);
    // The device's text must come out unchanged directly before the verdict, so the user sees
    // which address failed.
    fakeVtl().setDeviceMessage(kPort, "erase 0x00001000: flash operation failed");
    EXPECT_EQ(run(settings(kRunErase, kErase4K, 0x1000, 0x1000)), -1);
    EXPECT_THAT(out_.text(),
                ::testing::EndsWith("erase 0x00001000: flash operation failed\nOperation error\n"));
}

TEST_F(DirectCommands, NoCommandRunsOnlyTheClosingSequence) {
    // Default settings choose no command. No link is opened, so the message and the release run
    // with handle -1, no handle line is printed and the result is still success.
    RunSettings s;
    EXPECT_EQ(run(s), 0);
    EXPECT_EQ(out_.text(), "\nOperation OK\n");
    EXPECT_THAT(fakeVtl().calls(), ElementsAreArray({"Msg(-1)", "Deinit(-1)"}));
}

// A range that ends beyond the device's flash is refused right after the
// connection: nothing erased or written, and a file being read into keeps
// its bytes. One byte less is carried out.
struct BeyondCase {
    const char *name;
    RunMode mode;
    EraseSize erase;
    uint32_t address;
    uint32_t length;
    bool refused;
};

class BeyondTheFlash : public DirectCommands, public ::testing::WithParamInterface<BeyondCase> {};

TEST_P(BeyondTheFlash, IsRefusedBeforeAnythingIsTouched) {
    const BeyondCase &c = GetParam();
    // 0x20000 is 131072 bytes, so the last valid address is 0x1FFFF.
    fakeVtl().setFlashSize(0x20000);
    const auto old = pattern(0x20000, 3);
    fakeVtl().presetFlash(kPort, 0, old);
    // For a write the file has the full length, so the range is not shortened before the check.
    // For a read it is the existing target, with a seed other than that of the flash so that an
    // overwrite would show.
    const std::string file = c.mode == kRunErase ? "" : writeFile("data.bin", pattern(c.length, 5));
    const int result = run(settings(c.mode, c.erase, c.address, c.length, file));

    const std::vector<std::string> calls = fakeVtl().calls();
    if (!c.refused) {
        EXPECT_EQ(result, 0) << out_.text();
        // Init, Info, Msg and Deinit make four calls, so a larger count proves that an erase, read
        // or write was carried out.
        EXPECT_GT(calls.size(), 4u);  // the work between the query and the release
        return;
    }
    EXPECT_EQ(result, -1);
    // The message gives the last address inclusively. For a length of 0x10001 at 0x10000 that is
    // 0x20000, one past the end of the flash.
    EXPECT_THAT(out_.text(),
                ::testing::HasSubstr(formatText("handle:1\nRange beyond the flash: 0x%08X..0x%08X, "
                                                "the device has 131072 bytes\n",
                                                c.address, c.address + c.length - 1)));
    EXPECT_THAT(out_.text(), ::testing::EndsWith("Operation error\n"));
    EXPECT_THAT(calls, ElementsAreArray({"Init(3,115200)=1", "Info(1)=0", "Msg(1)", "Deinit(1)"}));
    // The whole flash is compared, not just the refused range, so a partial erase or write in the
    // valid part would be found as well.
    EXPECT_EQ(fakeVtl().flashBytes(kPort, 0, 0x20000), old);
    if (c.mode == kRunRead) EXPECT_EQ(readFile(file), pattern(c.length, 5));
}

// The cases sit on the boundary: 0x10000 bytes at 0x10000 end at 0x1FFFF and are accepted, while
// two bytes at 0x1FFFF reach 0x20000 and are refused. "erase_over" starts at the first address
// outside. The names are already valid for GoogleTest and are passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeyondTheFlash,
    ::testing::Values(BeyondCase{"write_one_byte_over", kRunWrite, kErase64K, 0x10000, 0x10001,
                                 true},
                      BeyondCase{"write_to_the_end", kRunWrite, kErase64K, 0x10000, 0x10000, false},
                      BeyondCase{"write_without_erase", kRunWrite, kEraseNone, 0x1FFFF, 2, true},
                      BeyondCase{"read_over", kRunRead, kEraseNone, 0x1F000, 0x2000, true},
                      BeyondCase{"erase_over", kRunErase, kErase4K, 0x20000, 0x1000, true},
                      BeyondCase{"erase_to_the_end", kRunErase, kErase4K, 0x1F000, 0x1000, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vtlflash
