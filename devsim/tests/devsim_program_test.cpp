// The vtl-devsim program as a script sees it: the ready line, the link to a
// private pseudo-terminal, a clean stop on SIGTERM, and refusals of bad
// command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VTL_BIN_DIR is a macro that has to be defined when this test is compiled; the directory it gives
// is fixed into the test binary.
const std::string kProgram = std::string(VTL_BIN_DIR) + "/vtl-devsim";

using testsupport::TempDir;

// A running vtl-devsim with its standard output and error apart; stopped
// and reaped if a test leaves it running.
class Emulator : public testsupport::ChildProcess {
  public:
    // withProgram is static because it runs while the base class is still being built, when no
    // member of this object may be used yet.
    explicit Emulator(std::vector<std::string> args) : ChildProcess(withProgram(std::move(args))) {}

  private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        // The program's own path goes first, so {"--link", "x"} becomes {kProgram, "--link", "x"}
        // and the tests list only options.
        args.insert(args.begin(), kProgram);
        return args;
    }
};

// The ready line "vtl-devsim: listening on PATH -> TERMINAL"; the link path
// and the terminal, or nothing.
std::optional<std::pair<std::string, std::string>> waitForReady(Emulator &emulator) {
    const std::string marker = "vtl-devsim: listening on ";
    const auto line = emulator.waitForLine(marker);
    // Searching backwards from position 0 can match only at the very start, so a line that merely
    // contains the marker further on is refused.
    if (!line || line->rfind(marker, 0) != 0) return std::nullopt;
    // The search begins behind the marker, which is 25 characters long. In "vtl-devsim: listening
    // on /tmp/a -> /dev/pts/5" the arrow is found at 31, so the link path is the 6 characters from
    // 25 and the terminal starts at 35, after the 4 characters of the arrow.
    const size_t arrow = line->find(" -> ", marker.size());
    if (arrow == std::string::npos) return std::nullopt;
    return std::make_pair(line->substr(marker.size(), arrow - marker.size()),
                          line->substr(arrow + 4));
}

TEST(DevsimProgramTest, ServesBehindAPrivateTerminalAndCleansUpOnSigterm) {
    TempDir dir;
    const std::string link = dir / "device";
    const std::string flash = dir / "flash.bin";
    // Nothing is sent to the emulator here, so the seed and the fault only have to be accepted at
    // startup.
    Emulator emulator({"--link", link, "--flash", flash, "--size", "0x20000", "--seed", "7",
                       "--fault", "write@0x100:1"});
    const auto ready = waitForReady(emulator);
    ASSERT_TRUE(ready.has_value()) << emulator.standardError();
    EXPECT_EQ(ready->first, link);
    const std::string terminal = ready->second;
    EXPECT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;

    struct stat st {};
    // lstat looks at the link itself; the later stat follows it and overwrites st with the data of
    // the terminal behind it.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(link).string(), terminal);
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The mask drops the file type bits and keeps the permissions, which must let the owner alone
    // read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The ready line has already been seen, so by then the flash file must exist at its full size,
    // 0x20000 or 131072 bytes.
    EXPECT_EQ(fs::file_size(flash), 0x20000u);

    emulator.signal(SIGTERM);
    const auto status = emulator.waitForExit();
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    // A process that SIGTERM kills by default does not count as exited, so this check tells a
    // handled signal from a plain death. WEXITSTATUS has a meaning only once it holds.
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << emulator.standardError();
    // symlink_status does not follow the link. A plain exists(link) would also be false for a
    // leftover link whose terminal is gone, and so would hide a missed cleanup.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(fs::file_size(flash), 0x20000u);
}

// A pseudo-terminal's path, released again.
std::string releasedTerminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128] = "";
    // An empty string tells the caller that no terminal could be had. O_NOCTTY above keeps the
    // terminal from becoming the controlling one of the test process.
    if (master < 0 || ::ptsname_r(master, name, sizeof name) != 0) return {};
    ::close(master);
    return name;
}

TEST(DevsimProgramTest, ReplacesAStaleLinkAndStopsOnSigint) {
    TempDir dir;
    const std::string link = dir / "device";
    // A symbolic link can be made without its target existing, so this one dangles as long as no
    // terminal has that number.
    fs::create_symlink("/dev/pts/987654", link);  // a killed emulator's terminal
    Emulator emulator({"--link", link, "--flash", dir / "flash.bin", "--size", "65536"});
    const auto ready = waitForReady(emulator);
    ASSERT_TRUE(ready.has_value()) << emulator.standardError();
    EXPECT_EQ(fs::read_symlink(link).string(), ready->second);

    emulator.signal(SIGINT);
    const auto status = emulator.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// A link whose terminal number was taken again after the link was made (the
// killed emulator's terminal is gone, another program has the number now)
// is stale too.
TEST(DevsimProgramTest, ReplacesALinkWhoseTerminalNumberWasReused) {
    TempDir dir;
    const std::string link = dir / "device";
    const std::string terminal = releasedTerminal();
    ASSERT_FALSE(terminal.empty());
    fs::create_symlink(terminal, link);
    // Puts a clear gap between the making of the link and the next opening of the terminal, so
    // that their times can be told apart.
    std::this_thread::sleep_for(10ms);
    const int other = ::posix_openpt(O_RDWR | O_NOCTTY);  // takes the lowest free number
    char name[128] = "";
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ptsname_r(other, name, sizeof name), 0);
    // Reuse is likely but not certain, since any other process may take the number first. If the
    // link names /dev/pts/5 and this open got /dev/pts/6, the situation under test did not arise,
    // so the test is skipped instead of failed.
    if (terminal != name) {
        ::close(other);
        GTEST_SKIP() << "the terminal number was not reused (" << name << ")";
    }
    // The other terminal stays open until the emulator is ready, so the link's target exists
    // during startup and the emulator must get a different number.
    Emulator emulator({"--link", link, "--flash", dir / "flash.bin", "--size", "65536"});
    const auto ready = waitForReady(emulator);
    ::close(other);
    ASSERT_TRUE(ready.has_value()) << emulator.standardError();
    // The old number was still held when the emulator opened its terminal, so a match here means
    // that the link was really replaced.
    EXPECT_EQ(fs::read_symlink(link).string(), ready->second);
}

// What stands at --link and is not a stale link is left as it was, the
// emulator exits with 1 before it creates its flash file.
TEST(DevsimProgramTest, RefusesALinkThatIsNotStale) {
    TempDir dir;
    const std::string first = dir / "first";
    Emulator live({"--link", first, "--flash", dir / "live.bin", "--size", "65536"});
    const auto ready = waitForReady(live);
    ASSERT_TRUE(ready.has_value()) << live.standardError();
    const std::string own = dir / "own";
    // The target is never created, so this link dangles like a stale one and differs only in not
    // naming a terminal.
    fs::create_symlink(dir / "somewhere", own);
    const std::string plain = dir / "plain";
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before any emulator looks at it.
    std::ofstream(plain) << "keep me";

    struct Case {
        std::string path;
        std::string why;
    };
    for (const Case &c :
         {Case{first, "link of a running emulator"}, Case{own, "not to an emulator's terminal"},
          Case{plain, "not a symbolic link"}}) {
        SCOPED_TRACE(c.path);
        const bool wasLink = fs::is_symlink(c.path);
        // read_symlink throws for anything that is not a link, so the plain file gets an empty
        // string here and has its content checked after the loop.
        const std::string before = wasLink ? fs::read_symlink(c.path).string() : "";
        // All rounds share this path, which works because no refused emulator may create the file.
        const std::string flash = dir / "second.bin";
        Emulator second({"--link", c.path, "--flash", flash, "--size", "65536"});
        const auto status = second.waitForExit();
        ASSERT_TRUE(status.has_value());
        // Exit status 1 stands for a refused link, while a bad command line ends with 2.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
        EXPECT_NE(second.standardError().find(c.why), std::string::npos);
        EXPECT_FALSE(fs::exists(flash));
        if (wasLink) {
            EXPECT_EQ(fs::read_symlink(c.path).string(), before);
        }
    }
    std::ifstream in(plain);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // The first emulator still has its link, and removes it when it stops.
    live.signal(SIGTERM);
    ASSERT_TRUE(live.waitForExit().has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
}

TEST(DevsimProgramTest, RejectsBadCommandLinesWithUsage) {
    TempDir dir;
    const std::string link = dir / "device";
    const std::string flash = dir / "flash.bin";
    // The message is only a part of the expected error text, which also has to carry the usage.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Some cases rest on a sum. 34 hex digits are 17 bytes, one over the limit; 0x50000 is 320
    // KiB, two and a half units of 128 KiB; 0x100000000 is 2^32. The read fault at 0x400000 gives
    // no --size, so the default flash may not be larger than that address.
    const Case cases[] = {
        {{"--flash", flash}, "--link PATH is required"},
        {{"--link", link}, "--flash FILE is required"},
        {{"--link", link, "--flash", flash, "--size", "1000"}, "bad --size '1000'"},
        {{"--link", link, "--flash", flash, "--size", "0"}, "bad --size '0'"},
        {{"--link", link, "--flash", flash, "--size", "0x100000000"}, "bad --size"},
        {{"--link", link, "--flash", flash, "--seed", "-1"}, "bad --seed '-1'"},
        {{"--link", link, "--flash", flash, "--fault", "erase@x:1"}, "bad fault 'erase@x:1'"},
        {{"--link", link, "--flash", flash, "--fault", "read@0x400000:1"}, "beyond the flash"},
        {{"--link", link, "--flash", flash, "--speed", "9"}, "unknown option --speed"},
        {{"--link", link, "--flash", flash, "--protocol", "4"}, "bad --protocol '4'"},
        {{"--link", link, "--flash", flash, "--uid", "12G4"}, "bad --uid '12G4'"},
        {{"--link", link, "--flash", flash, "--uid", "123"}, "bad --uid '123'"},
        {{"--link", link, "--flash", flash, "--uid", std::string(34, '1')}, "1 to 16 bytes"},
        {{"--link", link, "--flash", flash, "--jedec", "9D70"}, "bad --jedec '9D70'"},
        {{"--link", link, "--flash", flash, "--erase-unit", "96k"}, "bad --erase-unit '96k'"},
        {{"--link", link, "--flash", flash, "--window", "0"}, "bad --window '0'"},
        {{"--link", link, "--flash", flash, "--window", "17"}, "bad --window '17'"},
        {{"--link", link, "--flash", flash, "--size", "0x50000", "--erase-unit", "128k"},
         "not a multiple of the large erase unit"},
        {{"--link", link, "--flash"}, "needs a value"},
        {{"--link", link, "--flash", flash, "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Emulator emulator(c.args);
        const auto status = emulator.waitForExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "status " << *status;
        const std::string error = emulator.standardError();
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("usage: vtl-devsim"), std::string::npos);
        // A refused command line must leave nothing behind. The paths are shared by all cases, so
        // one leftover would fail the later cases too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_FALSE(fs::exists(flash));
    }
}

}  // namespace
