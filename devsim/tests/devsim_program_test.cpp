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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(VTL_BIN_DIR) + "/vtl-devsim";

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "devsim-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// A running vtl-devsim with its standard output and error on pipes; killed
// and reaped if a test leaves it running.
class Emulator {
  public:
    explicit Emulator(const std::vector<std::string> &args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            std::vector<char *> argv{const_cast<char *>(kProgram.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kProgram.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Emulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads standard output until a line holds `text`; that line, or nothing
    // when the output ends or the time runs out.
    std::optional<std::string> waitForLine(const std::string &text,
                                           std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t end;
            while ((end = stdout_.find('\n')) != std::string::npos) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            stdout_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Waits for the exit; the wait status, or nothing after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // What the program wrote on standard error so far (all of it once it
    // has ended); never blocks for long on a running program.
    std::string standardError() {
        std::string text;
        char buffer[512];
        pollfd p{err_, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    void signal(int number) { ::kill(pid_, number); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_;
};

// The ready line "vtl-devsim: listening on PATH -> TERMINAL"; the link path
// and the terminal, or nothing.
std::optional<std::pair<std::string, std::string>> waitForReady(Emulator &emulator) {
    const std::string marker = "vtl-devsim: listening on ";
    const auto line = emulator.waitForLine(marker);
    if (!line || line->rfind(marker, 0) != 0) return std::nullopt;
    const size_t arrow = line->find(" -> ", marker.size());
    if (arrow == std::string::npos) return std::nullopt;
    return std::make_pair(line->substr(marker.size(), arrow - marker.size()),
                          line->substr(arrow + 4));
}

TEST(DevsimProgramTest, ServesBehindAPrivateTerminalAndCleansUpOnSigterm) {
    TempDir dir;
    const std::string link = dir / "device";
    const std::string flash = dir / "flash.bin";
    Emulator emulator({"--link", link, "--flash", flash, "--size", "0x20000", "--seed", "7",
                       "--fault", "write@0x100:1"});
    const auto ready = waitForReady(emulator);
    ASSERT_TRUE(ready.has_value()) << emulator.standardError();
    EXPECT_EQ(ready->first, link);
    const std::string terminal = ready->second;
    EXPECT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;

    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(link).string(), terminal);
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::file_size(flash), 0x20000u);

    emulator.signal(SIGTERM);
    const auto status = emulator.waitForExit();
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << emulator.standardError();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(fs::file_size(flash), 0x20000u);
}

// A pseudo-terminal's path, released again.
std::string releasedTerminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    char name[128] = "";
    if (master < 0 || ::ptsname_r(master, name, sizeof name) != 0) return {};
    ::close(master);
    return name;
}

TEST(DevsimProgramTest, ReplacesAStaleLinkAndStopsOnSigint) {
    TempDir dir;
    const std::string link = dir / "device";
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
    std::this_thread::sleep_for(10ms);
    const int other = ::posix_openpt(O_RDWR | O_NOCTTY);  // takes the lowest free number
    char name[128] = "";
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ptsname_r(other, name, sizeof name), 0);
    if (terminal != name) {
        ::close(other);
        GTEST_SKIP() << "the terminal number was not reused (" << name << ")";
    }
    Emulator emulator({"--link", link, "--flash", dir / "flash.bin", "--size", "65536"});
    const auto ready = waitForReady(emulator);
    ::close(other);
    ASSERT_TRUE(ready.has_value()) << emulator.standardError();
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
    fs::create_symlink(dir / "somewhere", own);
    const std::string plain = dir / "plain";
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
        const std::string before = wasLink ? fs::read_symlink(c.path).string() : "";
        const std::string flash = dir / "second.bin";
        Emulator second({"--link", c.path, "--flash", flash, "--size", "65536"});
        const auto status = second.waitForExit();
        ASSERT_TRUE(status.has_value());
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
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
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
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_FALSE(fs::exists(flash));
    }
}

}  // namespace
