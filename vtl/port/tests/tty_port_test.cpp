// The serial port on pseudo-terminals: naming, raw mode, exclusivity, speeds.
#include "port/tty_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <thread>

#include "port/line_speed.h"

namespace vtl::link {
namespace {

using std::chrono::milliseconds;

// The master side of a fresh pseudo-terminal; the test plays the device.
class Pty {
  public:
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // cannot do; a failed step is recorded and the following ones still run. O_NOCTTY keeps the
    // terminal from becoming the controlling one of the test process.
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        char name[128];
        EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        path_ = name;
    }
    ~Pty() { ::close(master_); }
    int master() const { return master_; }
    const std::string &path() const { return path_; }

  private:
    int master_;
    std::string path_;
};

class ScopedEnv {
  public:
    // Keeps the pointer, not a copy, so the name must outlive the object; the tests pass string
    // literals. The destructor removes the variable and does not bring back an earlier value.
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { ::unsetenv(name_); }

  private:
    const char *name_;
};

TEST(PortNaming, EnvironmentWinsOverTheDevicePaths) {
    {
        ScopedEnv env("VTL_PORT_812", "/somewhere/else");
        EXPECT_EQ(portPaths(812), std::vector<std::string>{"/somewhere/else"});
    }
    // The inner scope has ended and unset the variable, so the same number now yields the device
    // paths, in the order they are tried.
    EXPECT_EQ(portPaths(812),
              (std::vector<std::string>{"/dev/ttyUSB812", "/dev/ttyACM812", "/dev/ttyS812"}));
}

TEST(PortNaming, AFailedOpenNamesEveryPathTriedAndWhy) {
    std::string path;
    std::string error;
    // Relies on the machine having no device numbered 977, since the expected text calls each of
    // the three paths missing.
    EXPECT_FALSE(openPortNumber(977, 115200, path, error));
    EXPECT_EQ(error,
              "port 977: no device could be opened (/dev/ttyUSB977: missing; /dev/ttyACM977: "
              "missing; /dev/ttyS977: missing)");

    const std::string file = std::filesystem::temp_directory_path() / "vtl-not-a-tty";
    {
        std::FILE *f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    {
        // The variable replaces the whole list of paths, so the error names this one file and none
        // of the /dev entries.
        ScopedEnv env("VTL_PORT_977", file);
        EXPECT_FALSE(openPortNumber(977, 115200, path, error));
        EXPECT_EQ(error, "port 977: no device could be opened (" + file + ": not a serial port)");
    }
    std::filesystem::remove(file);
    EXPECT_FALSE(openPortNumber(-1, 115200, path, error));
    EXPECT_EQ(error, "port -1: not a port number");
}

TEST(TtyPort, IsExclusiveUntilClosed) {
    Pty pty;
    ScopedEnv env("VTL_PORT_813", pty.path());
    std::string path;
    std::string error;
    auto first = openPortNumber(813, 115200, path, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(path, pty.path());
    // The first port is still open here, so this second open in the same process must be refused
    // as busy.
    EXPECT_FALSE(openPortNumber(813, 115200, path, error));
    EXPECT_EQ(error, "port 813: no device could be opened (" + pty.path() +
                         ": busy (another program or worker has it open))");
    // The object stays in scope until the test ends, so the open that follows shows that close()
    // itself gives up the claim, without waiting for a destructor.
    first->close();
    EXPECT_TRUE(openPortNumber(813, 115200, path, error)) << error;
}

TEST(TtyPort, PassesEveryByteValueUnchangedBothWays) {
    Pty pty;
    TtyPort port;
    // Comparing the message with an empty string makes a failure print the reason for it.
    ASSERT_EQ(port.open(pty.path(), 115200).message(), "");
    std::vector<uint8_t> all(256);
    // A terminal left in its usual mode would translate CR, act on XON/XOFF and turn ^C into a
    // signal, so one wrong setting shows up as a changed or missing byte.
    std::iota(all.begin(), all.end(), 0);  // includes CR, LF, XON/XOFF, ^C, ^D

    ASSERT_EQ(::write(pty.master(), all.data(), all.size()), 256);
    std::vector<uint8_t> in(256);
    const IoResult r = port.readExact(in.data(), in.size(), milliseconds(1000));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(in, all);

    ASSERT_EQ(port.write(all.data(), all.size(), milliseconds(1000)).status, IoStatus::kOk);
    std::vector<uint8_t> out;
    uint8_t buffer[512];
    // One read on the master may return only part of the 256 bytes, so the pieces are joined until
    // all are there, in at most 100 reads.
    for (int i = 0; i < 100 && out.size() < 256; ++i) {
        const ssize_t n = ::read(pty.master(), buffer, sizeof buffer);
        if (n > 0) out.insert(out.end(), buffer, buffer + n);
    }
    EXPECT_EQ(out, all);
}

TEST(TtyPort, ReadExactStopsAtTheTimeOutWithWhatArrivedAndFlushDiscards) {
    Pty pty;
    TtyPort port;
    ASSERT_EQ(port.open(pty.path(), 115200).message(), "");
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(::write(pty.master(), bytes, 3), 3);
    uint8_t in[5] = {};
    // Three of the five bytes asked for are there, so the call runs into its 50 ms limit and
    // reports a count of 3, with those bytes already stored.
    IoResult r = port.readExact(in, 5, milliseconds(50));
    EXPECT_EQ(r.status, IoStatus::kTimeout);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(in[2], 3);

    ASSERT_EQ(::write(pty.master(), bytes, 5), 5);
    // Gives the bytes time to reach the port's side; a flush that ran before them would discard
    // nothing, and the read below would find them.
    usleep(20000);
    port.flush();
    r = port.readExact(in, 1, milliseconds(20));
    EXPECT_EQ(r.status, IoStatus::kTimeout);
    EXPECT_EQ(r.count, 0u);
}

// A read that may take more takes everything that has arrived, up to its
// limit, in one go; one that needs nothing does not wait.
TEST(TtyPort, ReadSomeTakesWhatHasArrivedAndWaitsOnlyForWhatItNeeds) {
    Pty pty;
    TtyPort port;
    ASSERT_EQ(port.open(pty.path(), 115200).message(), "");
    uint8_t in[16] = {};
    IoResult r = port.readSome(in, 0, sizeof in, milliseconds(0));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(r.count, 0u);

    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(::write(pty.master(), bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    usleep(20000);
    // Needs 2 and may take 6: with ten bytes waiting it takes 6 and leaves 4.
    r = port.readSome(in, 2, 6, milliseconds(50));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(r.count, 6u);
    // Needs 1 and may take 10, but 4 are left. They go in behind the first six, so the buffer then
    // holds all ten in order.
    r = port.readSome(in + 6, 1, 10, milliseconds(50));
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(r.count, 4u);
    EXPECT_TRUE(std::equal(bytes, bytes + 10, in));

    // Drained: what it needs is waited for, until the time-out.
    r = port.readSome(in, 1, sizeof in, milliseconds(30));
    EXPECT_EQ(r.status, IoStatus::kTimeout);
    EXPECT_EQ(r.count, 0u);
    // Writes after the read below has most likely begun, so that read has to wait for its 3 bytes.
    // The thread uses the test's locals by reference and must be joined before they go.
    std::thread late([&] {
        usleep(20000);
        EXPECT_EQ(::write(pty.master(), bytes, 3), 3);
    });
    r = port.readSome(in, 3, sizeof in, milliseconds(2000));
    late.join();
    EXPECT_EQ(r.status, IoStatus::kOk);
    EXPECT_EQ(r.count, 3u);
}

TEST(TtyPort, SetsStandardAndOtherSpeeds) {
    Pty pty;
    TtyPort port;
    // Not one of the standard termios rates, so opening has to set an arbitrary number.
    ASSERT_EQ(port.open(pty.path(), 1234567).message(), "");
    EXPECT_EQ(lineSpeed(pty.master()), 1234567u);  // the master reads the slave's setting
    ASSERT_EQ(port.setSpeed(921600).message(), "");
    EXPECT_EQ(lineSpeed(pty.master()), 921600u);
    ASSERT_EQ(port.setSpeed(1500000).message(), "");
    EXPECT_EQ(lineSpeed(pty.master()), 1500000u);
    // The rates of USB serial bridges above the standard codes.
    for (uint32_t baud : {6000000u, 12000000u}) {
        ASSERT_EQ(port.setSpeed(baud).message(), "");
        EXPECT_EQ(lineSpeed(pty.master()), baud);
    }
}

}  // namespace
}  // namespace vtl::link
