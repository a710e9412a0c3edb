// vtl-ports against a fake /dev and /sys tree: which port numbers are
// listed, in which order their paths are tried, what sysfs and by-id say of
// them, and free or busy.
#include "ports.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace vtlports {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Builds the same small tree in a temporary folder before each test and points roots_ at it. The
// device nodes are plain empty files, which can be opened read-write and locked with flock, so the
// tests need no hardware.
class FakeSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        roots_.dev = (root_ / "dev").string();
        roots_.sys = (root_ / "sys").string();
        // ttyUSB0, ttyACM0 and ttyS0 share number 0, and ttyUSB10 checks a two-digit number. tty5,
        // ttyUSB01 and ttyUSBx must give no entry: were 01 read as 1, the four ports expected in
        // the first test would be five.
        for (const char *name :
             {"ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "ttyUSB10", "tty5", "ttyUSB01", "ttyUSBx"})
            file("dev/" + std::string(name), "");
        fs::create_directories(root_ / "dev/serial/by-id");
        // The target is resolved from the link's own folder, so two steps up from dev/serial/by-id
        // lead to dev/ttyUSB0.
        fs::create_symlink("../../ttyUSB0", root_ / "dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
        // A USB adapter: the tty under the interface under the USB device.
        const std::string usb = "sys/devices/pci0000:00/usb1/1-1";
        // The attribute files end in a newline, as in sysfs, while the tests expect the bare value
        // "0403". They lie two levels above the ttyUSB0 folder made below, so a lookup that starts
        // at the tty has to climb to find them.
        file(usb + "/idVendor", "0403\n");
        file(usb + "/idProduct", "6001\n");
        file(usb + "/manufacturer", "FTDI\n");
        file(usb + "/product", "FT232R USB UART\n");
        file(usb + "/serial", "A50285BI\n");
        fs::create_directories(root_ / usb / "1-1:1.0/ttyUSB0");
        ttyClass("ttyUSB0", "../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
        // An on-board UART and a legacy node with no UART behind it.
        fs::create_directories(root_ / "sys/devices/platform/serial8250/tty");
        // No folder on the way up to sys holds an idVendor file, so ttyS0 must come out without
        // USB details.
        ttyClass("ttyS0", "../../../devices/platform/serial8250/tty");
        file("sys/class/tty/ttyS0/type", "4\n");
        ttyClass("ttyS1", "../../../devices/platform/serial8250/tty");
        // Type 0 keeps ttyS1 out of the list unless Options::all is set. ttyACM0 and ttyUSB10 get
        // no sysfs entry at all and must still be listed.
        file("sys/class/tty/ttyS1/type", "0\n");
    }

    void file(const std::string &relative, const std::string &text) {
        fs::create_directories((root_ / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the text is written before
        // the next step.
        std::ofstream(root_ / relative) << text;
    }
    // deviceLink is resolved from the tty's own folder under sys/class/tty, from which "../../.."
    // reaches sys.
    void ttyClass(const std::string &name, const std::string &deviceLink) {
        fs::create_directories(root_ / "sys/class/tty" / name);
        fs::create_symlink(deviceLink, root_ / "sys/class/tty" / name / "device");
    }
    std::string dev(const std::string &name) const { return (root_ / "dev" / name).string(); }

    testsupport::TempDir dir_{"vtl-ports"};
    // Initialised from dir_, so it must stay declared after it.
    fs::path root_ = dir_.path();
    // Holds the defaults /dev and /sys until SetUp has run.
    Roots roots_;
};

std::vector<std::string> paths(const PortEntry &entry) {
    std::vector<std::string> out;
    for (const Candidate &c : entry.candidates) out.push_back(c.path);
    return out;
}

TEST_F(FakeSystem, ListsEveryPortTheSearchOrAVariableResolvesInTryOrder) {
    // The leading zero in VTL_PORT_07, the empty value and the name VTL_PORTS must each add no
    // port. VTL_PORT_10 has a rival in the tree, ttyUSB10, which must not appear as a second
    // candidate.
    const Environment env{{"VTL_PORT_3", dev("missing")},
                          {"VTL_PORT_4", "rfc2217://127.0.0.1:2217"},
                          {"VTL_PORT_10", "tcp://127.0.0.1:4000"},
                          {"VTL_PORT_07", "/not/a/port/number"},
                          {"VTL_PORT_5", ""},
                          {"VTL_PORTS", "/x"},
                          {"HOME", "/root"}};
    const auto ports = findPorts(roots_, env, Options{});
    // Port 0 comes from the search; 3, 4 and 10 come from variables. ASSERT ends the test on a
    // wrong count, since the lines below index into the vector.
    ASSERT_EQ(ports.size(), 4u);

    EXPECT_EQ(ports[0].number, 0);
    EXPECT_THAT(paths(ports[0]), ElementsAre(dev("ttyUSB0"), dev("ttyACM0"), dev("ttyS0")));
    const Candidate &adapter = ports[0].candidates[0];
    EXPECT_THAT(adapter.byId, ElementsAre(dev("serial/by-id/usb-FTDI_FT232R-if00-port0")));
    ASSERT_TRUE(adapter.usb.has_value());
    EXPECT_EQ(adapter.usb->vendorId, "0403");
    EXPECT_EQ(adapter.usb->productId, "6001");
    EXPECT_EQ(adapter.usb->product, "FT232R USB UART");
    EXPECT_EQ(adapter.usb->serial, "A50285BI");
    EXPECT_EQ(adapter.state, "free");
    EXPECT_FALSE(ports[0].candidates[2].usb.has_value()) << "an on-board UART is no USB device";

    // ttyS1 has no UART: left out. A variable names its port alone.
    EXPECT_EQ(ports[1].number, 3);
    EXPECT_EQ(ports[1].fromVariable, "VTL_PORT_3");
    EXPECT_THAT(ports[1].candidates, ElementsAre(Field(&Candidate::state, "missing")));
    EXPECT_EQ(ports[2].number, 4);
    EXPECT_TRUE(ports[2].remote);
    EXPECT_THAT(paths(ports[2]), ElementsAre("rfc2217://127.0.0.1:2217"));
    EXPECT_EQ(ports[3].number, 10);
    EXPECT_THAT(paths(ports[3]), ElementsAre("tcp://127.0.0.1:4000")) << "over /dev/ttyUSB10";
}

TEST_F(FakeSystem, AllShowsSerialNodesWithoutHardware) {
    Options options;
    options.all = true;
    const auto ports = findPorts(roots_, {}, options);
    // Ports 0, 1 and 10: the empty environment adds none, and ttyS1 now counts.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1].number, 1);
    ASSERT_EQ(ports[1].candidates.size(), 1u);
    EXPECT_TRUE(ports[1].candidates[0].noHardware);
}

TEST_F(FakeSystem, ADeviceLockedByAnotherOpenerIsBusyAndNotProbingLeavesItAlone) {
    // A flock lock belongs to the open file description, so the probe's own open of this path
    // conflicts with it even within one process.
    const int holder = ::open(dev("ttyUSB0").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(probeState(dev("ttyUSB0")), "busy");
    EXPECT_EQ(probeState(dev("ttyACM0")), "free");
    Options quiet;
    quiet.probe = false;
    // The lock is still held here, so a probe would have said "busy".
    EXPECT_EQ(findPorts(roots_, {}, quiet)[0].candidates[0].state, "not probed");
    ::close(holder);
    EXPECT_EQ(probeState(dev("ttyUSB0")), "free") << "the probe must not keep the lock";
}

TEST_F(FakeSystem, PrintsOneLinePerPathWithItsDetailsBelow) {
    std::ostringstream out, err;
    const int status = run({"--dev-root", roots_.dev, "--sys-root", roots_.sys}, {}, out, err);
    EXPECT_EQ(status, 0);
    // The second and third paths of port 0 carry the note about the path above. ttyS1 is absent
    // because no argument asks for nodes without a UART.
    EXPECT_EQ(out.str(), "port 0  " + dev("ttyUSB0") + "  free\n" + "        by-id  " +
                             dev("serial/by-id/usb-FTDI_FT232R-if00-port0") + "\n" +
                             "        usb    0403:6001  FTDI  FT232R USB UART  serial A50285BI\n" +
                             "port 0  " + dev("ttyACM0") +
                             "  free  (tried when the path above cannot be opened)\n" + "port 0  " +
                             dev("ttyS0") +
                             "  free  (tried when the path above cannot be opened)\n" +
                             "port 10  " + dev("ttyUSB10") + "  free\n");
    EXPECT_THAT(err.str(), IsEmpty());
}

TEST(Ports, NothingFoundAndBadUsageAreTold) {
    std::ostringstream out, err;
    // Finding nothing is no failure: the status is 0 and the message goes to err, which leaves out
    // empty.
    EXPECT_EQ(run({"--dev-root", "/nonexistent-dev"}, {}, out, err), 0);
    EXPECT_THAT(out.str(), IsEmpty());
    EXPECT_THAT(err.str(), ::testing::HasSubstr("no serial port found"));
    // Fresh streams, so that text from the first run cannot satisfy the check on the second.
    std::ostringstream out2, err2;
    EXPECT_EQ(run({"--bogus"}, {}, out2, err2), 2);
    EXPECT_THAT(err2.str(), ::testing::HasSubstr("unknown argument: --bogus"));
}

}  // namespace
}  // namespace vtlports
