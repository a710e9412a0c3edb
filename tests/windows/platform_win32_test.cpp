// The Windows code itself, under Wine: error words, COM port names, file
// locks, the atomic file replacement, the records file, the image file
// source, Winsock through a network port against a server in the test, and
// Ctrl-C through the console control handler.
#include <winsock2.h>
// After winsock2.h:
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/error_text.h"
#include "common/windows_error.h"
#include "image/byte_source.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "port/com_port.h"
#include "port/net_port.h"
#include "record_file.h"
#include "replace_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed afterwards.
class Scratch {
  public:
    Scratch() {
        static std::atomic<int> counter{0};
        // The process id keeps test programs that run at the same time apart, and the counter
        // keeps apart the objects within one program: process 1234 gets vtl-win-1234-0, then
        // vtl-win-1234-1. The counter is atomic, so objects made on different threads get
        // different numbers too.
        path_ = fs::temp_directory_path() / ("vtl-win-" + std::to_string(GetCurrentProcessId()) +
                                             "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~Scratch() {
        // With an error code, remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the whole test program. A file that is still open can
        // keep the folder from being removed, so tests declare their Scratch before the files they
        // open in it.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    std::string write(const std::string &name, const std::string &bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller opens the path. Binary mode keeps "\n" from becoming "\r\n", which the
        // byte counts in the tests rely on.
        std::ofstream(file(name), std::ios::binary) << bytes;
        return file(name);
    }
    static std::string read(const std::string &path) {
        // A file that cannot be opened reads as an empty string, so a comparison with the expected
        // text also catches a missing file.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    fs::path path_;
};

TEST(WindowsErrors, MapToTheLibrarysErrnoWords) {
    // A sharing violation and a denied access keep separate errno values here; only openFailure(),
    // tested below, words both as busy.
    struct Case {
        unsigned long code;
        int error;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},  {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},   {ERROR_SHARING_VIOLATION, EBUSY},
        {WSAECONNREFUSED, ECONNREFUSED}, {WSAETIMEDOUT, ETIMEDOUT},
        {WSAEWOULDBLOCK, EWOULDBLOCK},   {ERROR_CRC, EIO},
    };
    for (const Case &c : cases) EXPECT_EQ(vtl::errnoFromWindowsError(c.code), c.error) << c.code;
    // The network errno values read as on Linux, not "Unknown error".
    EXPECT_EQ(vtl::errorText(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(vtl::errorText(ENOENT), "No such file or directory");
}

TEST(ComPortNames, PortNumbersAndPathsBecomeDeviceNames) {
    using vtl::link::comDevicePath;
    // Unescaped, the result is \\.\COM5. Windows needs this prefix to open ports from COM10 up.
    // Lower case is raised, a name that already has the prefix stays as it is, and a name without
    // a number after COM comes back unchanged.
    EXPECT_EQ(comDevicePath("COM5"), "\\\\.\\COM5");
    EXPECT_EQ(comDevicePath("com12"), "\\\\.\\COM12");
    EXPECT_EQ(comDevicePath("\\\\.\\COM3"), "\\\\.\\COM3");
    EXPECT_EQ(comDevicePath("COMX"), "COMX");
    EXPECT_EQ(comDevicePath("COM"), "COM");

    _putenv_s("VTL_PORT_812", "");
    EXPECT_EQ(vtl::link::portPaths(812), std::vector<std::string>{"\\\\.\\COM812"});
    // The variable named after the port number replaces the device name made from it: the list
    // then holds the URL alone, not the URL and the COM path.
    _putenv_s("VTL_PORT_812", "tcp://127.0.0.1:7000");
    EXPECT_EQ(vtl::link::portPaths(812), std::vector<std::string>{"tcp://127.0.0.1:7000"});
    // The environment belongs to the whole process, so the URL must not stay set for the tests
    // that follow.
    _putenv_s("VTL_PORT_812", "");
}

TEST(ComPortNames, FailuresInTheLinuxWords) {
    using vtl::link::BusyText;
    using vtl::link::openFailure;
    // Windows answers "access denied" for a COM port another handle holds.
    EXPECT_EQ(openFailure(EACCES, BusyText::kWord), "busy");
    EXPECT_EQ(openFailure(EBUSY), "busy (another program or worker has it open)");
    EXPECT_EQ(openFailure(ENOENT), "missing");

    std::string path, error;
    // This needs a machine that has no COM251. The expected text names the port as the caller gave
    // it, then the path that was tried with its own reason.
    EXPECT_EQ(vtl::link::openPortNumber(251, 115200, path, error), nullptr);
    EXPECT_EQ(error, "port 251: no device could be opened (\\\\.\\COM251: missing)");
}

TEST(Files, LocksKeepWritersFromReadersAndEachOther) {
    Scratch scratch;
    const std::string path = scratch.write("image.bin", "0123456789");
    {
        // Readers share the file, but one open reader is enough to refuse a writer. The inner
        // block closes these handles, and without that the writer after it could not open the
        // file.
        vtlflash::File reader = vtlflash::File::openForReading(path);
        ASSERT_TRUE(reader.isOpen()) << reader.error();
        vtlflash::File second = vtlflash::File::openForReading(path);
        EXPECT_TRUE(second.isOpen()) << second.error();
        vtlflash::File writer = vtlflash::File::createForWriting(path);
        EXPECT_FALSE(writer.isOpen());
        EXPECT_EQ(writer.error(), "the file is in use by another program");
    }
    vtlflash::File writer = vtlflash::File::createForWriting(path);
    ASSERT_TRUE(writer.isOpen()) << writer.error();
    EXPECT_FALSE(vtlflash::File::openForReading(path).isOpen());
    EXPECT_FALSE(vtlflash::File::createForWriting(path).isOpen());
    // Kept until truncated, then replaced.
    EXPECT_EQ(writer.length(), 10u);
    ASSERT_TRUE(writer.truncate());
    ASSERT_TRUE(writer.writeAll("abc", 3));
    // The file is read back only after close() has succeeded, so the comparison sees the finished
    // file and the writer's lock is out of the way.
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(Scratch::read(path), "abc");
}

TEST(Files, ReadsAtOffsetsWithoutMovingAndRefusesNonFiles) {
    Scratch scratch;
    const std::string path = scratch.write("data.bin", "0123456789");
    vtlflash::File file = vtlflash::File::openForReading(path);
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.isRegular());
    char two[2];
    ASSERT_TRUE(file.readExact(two, 2));
    char at[3];
    // On Windows a ReadFile at an offset moves the pointer of a synchronous handle, so keeping the
    // position takes care. The first read ends at 2; if this one left the pointer at 9, the next
    // would not give "23".
    ASSERT_TRUE(file.readAt(6, at, 3));
    EXPECT_EQ(std::string(at, 3), "678");
    ASSERT_TRUE(file.readExact(two, 2));
    EXPECT_EQ(std::string(two, 2), "23");  // the position was kept
    // Three bytes from offset 8 would end at 11 in a file of 10, so the message counts the one
    // byte that is missing.
    EXPECT_FALSE(file.readAt(8, at, 3));
    EXPECT_EQ(file.error(), "the file ended 1 bytes early");

    // An empty name gives the scratch folder itself, and NUL is the Windows null device, which can
    // be opened but is no file on a disk.
    struct Case {
        std::string path, error;
    } refused[] = {
        {scratch.file(""), "a directory"},
        {scratch.file("none.bin"), "No such file or directory"},
        {"NUL", "not a regular file"},
    };
    for (const Case &c : refused) {
        vtlflash::File f = vtlflash::File::openForReading(c.path);
        EXPECT_FALSE(f.isOpen()) << c.path;
        EXPECT_EQ(f.error(), c.error) << c.path;
    }
}

TEST(Files, ImageSourceReadsAnyOffsetAndRefusesTooLarge) {
    Scratch scratch;
    const std::string path = scratch.write("image.bin", "abcdefghij");
    std::unique_ptr<vtl::image::FileSource> source;
    ASSERT_TRUE(vtl::image::FileSource::open(path, 1 << 20, source).ok());
    EXPECT_EQ(source->size(), 10u);
    char out[4];
    ASSERT_TRUE(source->read(6, out, 4));
    EXPECT_EQ(std::string(out, 4), "ghij");
    // The read before this one ends exactly at byte 10 and succeeds. This one would need bytes 8
    // to 11, and it fails as a whole rather than returning the two that exist.
    EXPECT_FALSE(source->read(8, out, 4));
    const vtl::Status big = vtl::image::FileSource::open(path, 4, source);
    EXPECT_FALSE(big.ok());
    EXPECT_NE(big.message().find("file is 10 bytes"), std::string::npos) << big.message();
}

TEST(Files, ReplaceFileAndRecordLines) {
    Scratch scratch;
    const std::string out = scratch.write("out.img", "old contents");
    const std::string bytes = "new";
    ASSERT_EQ(
        mkimage::replaceFile(out, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
        0);
    EXPECT_EQ(Scratch::read(out), "new");
    // The count holds only while out.img is the one file here, so it must come before the records
    // file is made.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.file("")), {}), 1);  // no temp left

    const std::string records = scratch.file("records.jsonl");
    int first = -1, second = -1;
    ASSERT_EQ(vtlrecord::openRecordFile(records, first), 0);
    ASSERT_EQ(vtlrecord::openRecordFile(records, second), 0);
    // The two descriptors take turns, so each line must go to the current end of the file. The
    // first line is 8 bytes long; if a descriptor wrote at its own position, the third line would
    // start at byte 8 and overwrite the second.
    EXPECT_EQ(vtlrecord::appendRecordLine(first, "{\"a\":1}\n"), 0);
    EXPECT_EQ(vtlrecord::appendRecordLine(second, "{\"b\":2}\n"), 0);
    EXPECT_EQ(vtlrecord::appendRecordLine(first, "{\"c\":3}\n"), 0);
    vtlrecord::closeRecordFile(first);
    vtlrecord::closeRecordFile(second);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(Scratch::read(records), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    EXPECT_FALSE(vtlrecord::hostName().empty());
}

// A raw TCP server on 127.0.0.1 that echoes what it gets, one client.
class EchoServer {
  public:
    EchoServer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays zero, which lets the system pick a free one; getsockname() then tells
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listener_, 1);
        // The socket already listens when the thread starts, so a client may connect as soon as
        // the constructor returns, even before accept() runs.
        thread_ = std::thread([this] {
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            // This is the way out when no client came: the destructor closes the listener and
            // accept() fails.
            if (client == INVALID_SOCKET) return;
            char buffer[4096];
            for (int n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
                ::send(client, buffer, n, 0);
            closesocket(client);
        });
    }
    ~EchoServer() {
        // Closing the listener wakes a thread still waiting in accept(), so it must come before
        // the join. A thread serving a client ends only when that client disconnects, so a port
        // connected to this server must be destroyed first, that is, declared after it.
        closesocket(listener_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

TEST(Winsock, RawTcpPortCarriesBytesBothWays) {
    EchoServer server;
    vtl::link::NetPort port;
    const vtl::Status opened =
        port.open("tcp://127.0.0.1:" + std::to_string(server.port()), 115200);
    ASSERT_TRUE(opened.ok()) << opened.message();
    // More than the server's 4096-byte buffer, so the echo comes back in several pieces that
    // readExact() must join. The values wrap at 256 (index 37 gives 259, stored as 3), so lost or
    // shifted bytes show up.
    std::vector<uint8_t> out(20000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    const vtl::link::IoResult w = port.write(out.data(), out.size(), 2s);
    ASSERT_EQ(w.status, vtl::link::IoStatus::kOk);
    std::vector<uint8_t> in(out.size());
    const vtl::link::IoResult r = port.readExact(in.data(), in.size(), 5s);
    ASSERT_EQ(r.status, vtl::link::IoStatus::kOk) << r.count;
    EXPECT_EQ(in, out);
    // Nothing more comes: a read ends at its time-out, within loose bounds.
    const auto start = std::chrono::steady_clock::now();
    uint8_t extra;
    EXPECT_EQ(port.readExact(&extra, 1, 200ms).status, vtl::link::IoStatus::kTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the read really waited, with 50 ms of slack for coarse timers;
    // the upper one catches a read that overstays.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
}

TEST(Winsock, RefusedAndTlsPortsFailWithTheirCause) {
    int port = 0;
    {
        EchoServer closed;  // a port that was just free: nobody listens there afterwards
        port = closed.port();
        // Connecting lets the server's accept() return. This port is destroyed before the server,
        // which ends the echo loop so that the join can finish.
        vtl::link::NetPort connect;
        ASSERT_TRUE(connect.open("tcp://127.0.0.1:" + std::to_string(port), 115200).ok());
    }
    // The TLS address fails with the refused connection too, so the TCP connect comes before any
    // complaint about TLS; that complaint needs the listening server further down. Names under
    // .invalid are reserved and never resolve.
    struct Case {
        std::string url, message;
    } cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(port), "connection refused"},
        {"tcp+tls://127.0.0.1:" + std::to_string(port), "connection refused"},
        {"tcp://no-such-host.invalid:4000", "host not found"},
    };
    for (const Case &c : cases) {
        vtl::link::NetPort p;
        const vtl::Status s = p.open(c.url, 115200);
        EXPECT_FALSE(s.ok()) << c.url;
        EXPECT_NE(s.message().find(c.message), std::string::npos) << c.url << ": " << s.message();
    }
    EchoServer server;
    vtl::link::NetPort tls;
    const vtl::Status s = tls.open("tcp+tls://127.0.0.1:" + std::to_string(server.port()), 115200);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("this build of the library has no TLS"), std::string::npos)
        << s.message();
}

TEST(Interrupts, CtrlCIsCaughtOnceThenLeftToTheSystem) {
    // The test is skipped only if all three fail: joining the parent's console, already having
    // one, and making a new one.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetConsoleWindow() == nullptr && !AllocConsole()) {
        GTEST_SKIP() << "no console to send Ctrl-C on";
    }
    // The catcher must exist before the event is sent, since the default handler would end the
    // process.
    vtlflash::InterruptCatcher catcher;
    EXPECT_EQ(vtlflash::InterruptCatcher::caught().load(), 0);
    // Group 0 addresses all processes that share this console, this one among them.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
    // Windows runs console handlers on a thread of their own, so the flag may change after the
    // call has returned. If it never does, the loop gives up after 5 seconds and the last check
    // fails on the 0.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (vtlflash::InterruptCatcher::caught().load() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // A Ctrl-Break is recorded as SIGINT, the same value as for an interrupt.
    EXPECT_EQ(vtlflash::InterruptCatcher::caught().load(), SIGINT);
}

}  // namespace
