// vtl, the bench command line, against emulated devices: every command in
// human and JSON form, the exit statuses, the port search.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "devcore/sha256.h"
#include "e2e_support.h"
#include "ser2net.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A pseudo-terminal whose other end the test holds: a port where no device
// answers, or a console the test writes.
class TestTerminal {
  public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process. The other end can be opened by its path only after grantpt and unlockpt have both
    // succeeded.
    TestTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        // ptsname may return a pointer to storage that its next call overwrites, so the name is
        // copied into a string. Several terminals can then exist side by side.
        path_ = ptsname(master_);
    }
    // Closing the master hangs up the other end, so the object has to outlive each vtl run that
    // was given path().
    ~TestTerminal() { ::close(master_); }
    // A copy would close the same descriptor a second time.
    TestTerminal(const TestTerminal &) = delete;
    TestTerminal &operator=(const TestTerminal &) = delete;
    const std::string &path() const { return path_; }
    // Plays the unit's side of the line: what is written here is what vtl reads from path(). A
    // short write counts as a failure. ASSERT_EQ leaves only this function, so the calling test
    // goes on after a failure.
    void write(const std::string &text) const {
        ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
    }

  private:
    int master_ = -1;
    std::string path_;
};

// Hashes the bytes on the test's side, so that the digests vtl reports are compared with a value
// it had no part in. Hex digits are lower case, as in vtl's JSON.
std::string sha256Hex(const std::vector<uint8_t> &bytes) {
    uint8_t digest[devcore::kSha256Size];
    devcore::Sha256::digest(bytes.data(), bytes.size(), digest);
    std::string text;
    // Two digits and the terminating zero that snprintf writes. The padding in %02x keeps two
    // characters per byte: 0x0A gives "0a", not "a".
    char digits[3];
    for (uint8_t b : digest) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// Each line of standard output as a JSON object.
std::vector<json> jsonLines(const std::string &out) {
    // Blank or non-JSON lines make json::parse throw, which fails the running test. Empty output
    // gives an empty vector, so callers either check the size or use at(0), which throws instead
    // of reading past the end.
    std::vector<json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
    return objects;
}

class VtlE2e : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture object, so each test gets an emulator of its own. A
    // failed ASSERT_TRUE here keeps the test body from running.
    void SetUp() override {
        // This folder stays empty. vtl() passes it as VTL_DEV_DIR unless told otherwise, so a port
        // search finds nothing there and does not depend on what is plugged into the machine.
        fs::create_directories(scratch_ / "nodev");
        device_ = startDevice(scratch_.path("dev"), scratch_.path("flash.bin"),
                              {"--uid", "0011223344556677", "--jedec", "9D7019"});
        ASSERT_TRUE(device_->ready());
    }

    // vtl with `args`; the port is the emulator's unless `port` says
    // otherwise ("" leaves VTL_PORT empty, so the search runs in `devices`).
    RunResult vtl(std::vector<std::string> args, const std::string &devices = "",
                  std::optional<std::string> port = std::nullopt) {
        // The arguments come by value, so putting the program's path in front leaves the caller's
        // list as it was. ExitStatuses relies on that when it runs the same case twice.
        args.insert(args.begin(), binPath("vtl"));
        const std::string folder = devices.empty() ? scratch_.path("nodev") : devices;
        // A missing port and an empty one differ: std::nullopt becomes the emulator's link, while
        // "" is a value in its own right and is passed on as it is.
        return run(args, {{"VTL_PORT", port ? *port : device_->link()}, {"VTL_DEV_DIR", folder}},
                   std::chrono::seconds(60));
    }

    std::string file(const std::string &name, const std::vector<uint8_t> &bytes) {
        return scratch_.write(name, bytes);
    }

    // A plain image of two sections, built by vtl-mkimage.
    std::string image(const std::string &name, const std::string &ota = "0x100000,0x10000") {
        // The parts are named after the image, so images with different names in one test do not
        // overwrite each other's parts.
        const std::string boot = file(name + ".boot", firmwareBytes(3000, 1));
        const std::string app = file(name + ".app", firmwareBytes(90000, 2));
        const std::string out = scratch_.path(name);
        RunResult built = run({binPath("vtl-mkimage"), "build", "-o", out, "--ota", ota,
                               "--section", "boot=" + boot, "--section", "app=" + app});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a string. If the build fails, the caller still gets a path, and the failure is
        // recorded.
        EXPECT_EQ(built.status, 0) << built.err;
        return out;
    }

    // Members are destroyed in reverse order, so the emulator goes first, while the folder that
    // holds its link and its flash file still exists. Keep scratch_ declared before device_.
    TempDir scratch_;
    std::unique_ptr<Emulator> device_;
};

// Every exit status in one table: what the command line asks, the status,
// and a text that says why.
TEST_F(VtlE2e, ExitStatuses) {
    // Two files of equal length with different bytes: one verifies against the flash, the other
    // does not. data.bin also stands in for a path that is no serial port and for a file that is
    // no firmware image.
    const std::string data = file("data.bin", firmwareBytes(5000, 3));
    const std::string other = file("other.bin", firmwareBytes(5000, 4));
    // The second argument puts the boot selection data at 0x500000, past the 0x400000 bytes of the
    // emulated flash. The image itself is well formed, so only the check against the device can
    // refuse it.
    const std::string tooLarge = image("large.img", "0x500000,0x1000");
    TestTerminal silent;
    // Fills 0x2000..0x3387, which the verify cases address as 8k. It stays clear of the two ranges
    // that are checked for 0xFF at the end.
    ASSERT_EQ(vtl({"write", "0x2000", data}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> port;  // nothing: the emulator
        int status;
        // An empty text matches any output, since each string contains the empty one; such cases
        // check the status alone.
        std::string says;  // on standard error
    };
    // Status 1 stands for work that was tried and failed or found a difference, 2 for a request
    // that is refused. The range cases all cross 0x400000: 4M plus 1 byte, 0x3FF000 plus 8k =
    // 0x401000, and 0x3FFF00 plus 5000 bytes = 0x401288. The overlap comes from 5000 bytes at 0
    // reaching 0x1387, past the second file's start at 0x1000. With -s 2 the same oversized image
    // has to fail on the option, not on its size.
    const std::vector<Case> cases = {
        {{"info"}, {}, 0, ""},
        {{"verify", "8k", data}, {}, 0, ""},
        {{"verify", "8k", other}, {}, 1, ""},
        {{"info"}, silent.path(), 1, "no device answers on " + silent.path()},
        {{"reset"}, silent.path(), 1, "no device answers"},
        {{"monitor", "--no-reset", "--until", "never", "--timeout", "0.3"},
         {},
         1,
         "no line matched"},
        {{"info"}, scratch_.path("no-such-port"), 2, "missing"},
        {{"info"}, data, 2, "not a serial port"},
        {{"write", "0xZZ", data}, {}, 2, "ADDR '0xZZ' is not a number"},
        {{"read", "0", "64q", "x.bin"}, {}, 2, "LEN '64q' is not a number"},
        {{"read", "4M", "1", scratch_.path("x.bin")}, {}, 2, "runs past the end of the flash"},
        {{"erase", "0x3FF000", "8k"}, {}, 2, "runs past the end of the flash"},
        {{"write", "0x3FFF00", data}, {}, 2, "runs past the end of the flash"},
        {{"write", "0", scratch_.path("missing.bin")}, {}, 2, "cannot read"},
        {{"write", "0", data, "64k"}, {}, 2, "pairs"},
        {{"write", "0", data, "0x1000", other}, {}, 2, "overlaps"},
        {{"flash", scratch_.path("missing.img")}, {}, 2, "cannot read"},
        {{"flash", data}, {}, 2, "not a firmware image"},
        {{"flash", tooLarge}, {}, 2, "beyond the device's"},
        {{"flash", tooLarge, "-s", "2"}, {}, 2, "-s '2' must be 0 or 1"},
        {{"list", data}, {}, 2, "not a firmware image"},
        {{"monitor", "--until", "("}, {}, 2, "not a regular expression"},
        {{"--baud", "fast", "info"}, {}, 2, "--baud 'fast' is not a number"},
        {{"frobnicate"}, {}, 2, "unknown command"},
        {{"info", "--frob"}, {}, 2, "unknown option --frob"},
    };
    for (const Case &c : cases) {
        // Adds the case's arguments to each failure message in this pass; without it the table
        // would not tell which row failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = vtl(c.args, "", c.port);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // The same failure as JSON: one object with the status.
        if (c.status != 0 && c.args[0] != "verify" && c.args[0] != "monitor") {
            // --json goes before the command. verify is left out because a difference is a result
            // there, with an "equal" field and no "error"; monitor is left out whatever its reason
            // for failing.
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "--json");
            const RunResult j = vtl(args, "", c.port);
            EXPECT_EQ(j.status, c.status);
            const std::vector<json> objects = jsonLines(j.out);
            // back() on an empty vector is undefined, so the test stops here if nothing was
            // printed. The last object is the one looked at, since a command may print several.
            ASSERT_FALSE(objects.empty()) << j.err;
            EXPECT_EQ(objects.back()["status"], c.status);
            EXPECT_THAT(objects.back()["error"].get<std::string>(), HasSubstr(c.says));
        }
    }
    // The refusals touched nothing.
    EXPECT_EQ(device_->flash(0x3FF000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
    // Erased flash reads 0xFF, so data programmed at address 0 by one of the refused write or
    // flash cases would show up here.
    EXPECT_EQ(device_->flash(0, 0x2000), std::vector<uint8_t>(0x2000, 0xFF));
}

// The human texts are matched with their line ends, so a value with extra characters behind it
// does not pass.
TEST_F(VtlE2e, InfoTellsTheDevice) {
    const RunResult human = vtl({"info"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_THAT(human.out, HasSubstr("unit id    0011223344556677\n"));
    EXPECT_THAT(human.out, HasSubstr("jedec id   9D7019\n"));
    EXPECT_THAT(human.out, HasSubstr("flash      4 MiB (4194304 bytes)\n"));
    EXPECT_THAT(human.out, HasSubstr("erase      64 KiB and 4 KiB units\n"));
    EXPECT_THAT(human.out, HasSubstr("link       921600 baud\n"));

    // The rate differs from the 921600 that the run without --baud reports, so the "baud" field
    // checked below proves that the option took effect.
    const RunResult r = vtl({"--json", "--baud", "460800", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> objects = jsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u);
    const json &info = objects[0];
    EXPECT_EQ(info["unit_id"], "0011223344556677");
    EXPECT_EQ(info["jedec_id"], "9D7019");
    EXPECT_EQ(info["flash_size"], 4194304);
    EXPECT_EQ(info["large_erase_unit"], 65536);
    EXPECT_EQ(info["small_erase_unit"], 4096);
    EXPECT_EQ(info["protocol"], 3);
    EXPECT_EQ(info["digest"], true);
    EXPECT_EQ(info["baud"], 460800);
}

// Three files in one write, at suffixed addresses; the bytes of their
// erase units outside the files are kept.
TEST_F(VtlE2e, WriteThreeFilesEachChecked) {
    // Three 4 KiB units of a value that is neither 0xFF nor part of the files, so bytes that were
    // kept can be told from bytes that were only erased.
    const std::vector<uint8_t> base(0x3000, 0x5A);
    ASSERT_EQ(vtl({"write", "0", file("base.bin", base)}).status, 0);
    // Lengths chosen for different cases: a small part of one erase unit, more than 64 KiB, and
    // exactly one 4 KiB unit.
    const auto a = firmwareBytes(100, 5), b = firmwareBytes(70000, 6), c = firmwareBytes(4096, 7);
    const RunResult r = vtl({"--json", "write", "0x100", file("a.bin", a), "64k", file("b.bin", b),
                             "1M", file("c.bin", c)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> objects = jsonLines(r.out);
    ASSERT_EQ(objects.size(), 4u);  // one per file, then the whole
    // In command line order, which is also the order of the objects. The suffixed addresses appear
    // here as plain numbers: 64k is 0x10000 and 1M is 0x100000.
    const std::vector<std::pair<uint32_t, const std::vector<uint8_t> *>> files = {
        {0x100, &a}, {0x10000, &b}, {0x100000, &c}};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(objects[i]["address"], files[i].first);
        EXPECT_EQ(objects[i]["bytes"], files[i].second->size());
        EXPECT_EQ(objects[i]["digest"], sha256Hex(*files[i].second));
        EXPECT_EQ(objects[i]["checked"], "device digest");
        EXPECT_EQ(device_->flash(files[i].first, uint32_t(files[i].second->size())),
                  *files[i].second);
    }
    // The 100 bytes at 0x100 lie inside the first 4 KiB unit, so the erased range starts at 0,
    // below the file's own address, and is 4096 bytes long.
    EXPECT_EQ(objects[0]["erased_address"], 0);
    EXPECT_EQ(objects[0]["erased_length"], 4096);
    EXPECT_EQ(objects[3]["files"], 3);
    EXPECT_EQ(objects[3]["bytes"], 100 + 70000 + 4096);
    EXPECT_EQ(device_->flash(0, 0x100), std::vector<uint8_t>(0x100, 0x5A));
    // 0x100 plus 100 bytes is 0x164, the first byte behind the file. The unit was erased as a
    // whole, so this holds only if the old bytes around the file were programmed again.
    EXPECT_EQ(device_->flash(0x164, 0x3000 - 0x164), std::vector<uint8_t>(0x3000 - 0x164, 0x5A));

    // The printed end address is inclusive: 0x2000 + 100 - 1 = 0x2063. The expected text stops
    // before the duration, which changes from run to run.
    const RunResult human = vtl({"write", "0x2000", file("d.bin", a)});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_THAT(human.out, HasSubstr("wrote " + scratch_.path("d.bin") +
                                     " at 0x00002000..0x00002063: 100 bytes in "));
    EXPECT_THAT(human.out, HasSubstr("checked by device digest\n"));
    EXPECT_EQ(human.err, "");  // no progress off a terminal
}

// On a terminal (script(1) gives the run one), standard error carries a
// progress line redrawn in place and cleared before the result.
TEST_F(VtlE2e, ProgressOnATerminalOnly) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
    auto slow = startDevice(scratch_.path("slow"), scratch_.path("slow.bin"), {"--line-timing"});
    // The length fixes the numbers expected below: 200000 bytes are 195.3 KiB, shown rounded up as
    // 196, and the last address is 200000 - 1 = 0x30D3F.
    const std::string big = file("big.bin", firmwareBytes(200000, 14));
    // script takes the command as one string and hands it to a shell, so the paths must not
    // contain spaces. The port is given by --port because this run does not go through vtl().
    const std::string command = binPath("vtl") + " --port " + slow->link() + " write 0 " + big;
    // With -e script returns the command's own exit status, which the next check needs; -q drops
    // its start and end messages, and the recording goes to /dev/null. The terminal carries both
    // of vtl's output streams, so the progress line arrives in r.out.
    const RunResult r = run({"/usr/bin/script", "-qec", command, "/dev/null"},
                            {{"VTL_DEV_DIR", scratch_.path("nodev")}}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.out;
    // A carriage return and the escape sequence that erases to the end of the line come before
    // each redraw. The same pair has to come before "wrote", or remains of the bar would stay on
    // the result line.
    EXPECT_THAT(r.out, HasSubstr("\r\033[K[====="));
    EXPECT_THAT(r.out, HasSubstr("] 100%  196/196 KiB"));
    EXPECT_THAT(r.out, HasSubstr("\r\033[Kwrote " + big + " at 0x00000000..0x00030D3F"));
    // Without a terminal: nothing on standard error (ExitStatuses and
    // WriteThreeFilesEachChecked look at that).
    const RunResult plain = vtl({"write", "0", big}, "", slow->link());
    EXPECT_EQ(plain.err, "");
}

// A device that says a write succeeded but programs nothing: the write
// fails its check (the library's own, by the device's digest, comes first).
TEST_F(VtlE2e, WriteWhoseCheckFailsExitsOne) {
    // The fault is tied to 0x10000, so the write below has to use that address to meet it.
    auto liar = startDevice(scratch_.path("liar"), scratch_.path("liar.bin"),
                            {"--fault", "write-lie@0x10000:1"});
    const RunResult r =
        vtl({"write", "0x10000", file("x.bin", firmwareBytes(4096, 8))}, "", liar->link());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("writing flash at 0x00010000"));
    EXPECT_THAT(r.err, HasSubstr("does not hold the data written"));
}

TEST_F(VtlE2e, ReadVerifyErase) {
    // Three 4 KiB units at 0x10000..0x12FFF, so that the middle one can be erased later and both
    // neighbours checked.
    const auto data = firmwareBytes(0x3000, 9);
    ASSERT_EQ(vtl({"write", "0x10000", file("data.bin", data)}).status, 0);

    const std::string out = scratch_.path("out.bin");
    // Reads with 64k what was written with 0x10000, so both spellings have to lead to the same
    // address.
    const RunResult read = vtl({"--json", "read", "64k", "0x3000", out});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(readFile(out), data);
    json object = jsonLines(read.out).at(0);
    EXPECT_EQ(object["length"], 0x3000);
    EXPECT_EQ(object["digest"], sha256Hex(data));
    EXPECT_EQ(object["checked"], "device digest");

    auto changed = data;
    // Flips a single bit of byte 777, the smallest difference there can be. vtl reports it as a
    // flash address, not as an offset in the file: 0x10000 + 777 = 0x10309.
    changed[777] ^= 0x01;
    const RunResult differs = vtl({"--json", "verify", "0x10000", file("changed.bin", changed)});
    EXPECT_EQ(differs.status, 1);
    object = jsonLines(differs.out).at(0);
    EXPECT_EQ(object["equal"], false);
    EXPECT_EQ(object["first_difference"], 0x10000 + 777);
    const RunResult human = vtl({"verify", "0x10000", scratch_.path("changed.bin")});
    EXPECT_EQ(human.status, 1);
    EXPECT_THAT(human.out, HasSubstr("first at 0x00010309"));
    EXPECT_THAT(vtl({"verify", "0x10000", scratch_.path("data.bin")}).out, HasSubstr("equals"));

    // Asks for 100 bytes and gets the whole 4 KiB unit around them erased; the reply tells the
    // real range. The comparisons below make sure that the units on either side still hold their
    // data.
    const RunResult erase = vtl({"--json", "erase", "0x11000", "100"});
    ASSERT_EQ(erase.status, 0) << erase.err;
    object = jsonLines(erase.out).at(0);
    EXPECT_EQ(object["erased_address"], 0x11000);
    EXPECT_EQ(object["erased_length"], 4096);
    EXPECT_EQ(device_->flash(0x11000, 4096), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(device_->flash(0x10000, 4096),
              std::vector<uint8_t>(data.begin(), data.begin() + 4096));
    EXPECT_EQ(device_->flash(0x12000, 4096),
              std::vector<uint8_t>(data.begin() + 0x2000, data.end()));

    // The range's end is inclusive, 0x400000 - 1 = 0x3FFFFF. The flash still holds two units of
    // data at this point, so the check for 0xFF afterwards proves something.
    const RunResult all = vtl({"erase-all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_THAT(all.out, HasSubstr("erased the whole flash, 0x00000000..0x003FFFFF (4 MiB)"));
    EXPECT_EQ(device_->flash(0x10000, 0x3000), std::vector<uint8_t>(0x3000, 0xFF));
}

TEST_F(VtlE2e, ListAndFlashAnImage) {
    // Uses the default boot selection address 0x100000, which the listing has to show as one 4 KiB
    // range, 0x00100000..0x00100FFF.
    const std::string img = image("fw.img");
    const RunResult list = vtl({"list", img});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("2 sections"));
    EXPECT_THAT(list.out, HasSubstr("section 1  app"));
    EXPECT_THAT(list.out, HasSubstr("boot selection data  0x00100000..0x00100FFF"));
    const json listed = jsonLines(vtl({"--json", "list", img}).out).at(0);
    EXPECT_EQ(listed["sections"].size(), 2u);
    EXPECT_EQ(listed["layout"][0]["piece"], "main image");
    EXPECT_EQ(listed["boot_selection_address"], 0x100000);

    // The file is read back to get its true length and bytes, since vtl-mkimage decides how large
    // the image becomes.
    const auto bytes = readFile(img);
    const RunResult flashed = vtl({"--json", "flash", img});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    const json object = jsonLines(flashed.out).at(0);
    EXPECT_EQ(object["result"], "updated");
    EXPECT_EQ(object["rebooted"], true);
    EXPECT_EQ(object["unit_id"], "0011223344556677");
    EXPECT_EQ(object["digest"], sha256Hex(bytes));
    EXPECT_EQ(object["bytes"], bytes.size() + 4096);  // the image and the boot selection data
    EXPECT_EQ(device_->flash(0, uint32_t(bytes.size())), bytes);
    EXPECT_THAT(device_->log(), HasSubstr("reboot: boot: image 0 OK"));

    const RunResult human = vtl({"flash", img, "-k", "1"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_THAT(human.out, HasSubstr("flashed " + img + " on " + device_->link()));
    EXPECT_THAT(human.out, HasSubstr("; rebooted\n"));

    // Again, leaving what the flash already holds: every stretch is.
    const json again = jsonLines(vtl({"--json", "flash", img, "--skip-unchanged"}).out).at(0);
    EXPECT_EQ(again["skip_used"], true);
    // Without this the equality below would also hold for 0 of 0 blocks, that is, if nothing had
    // been compared.
    EXPECT_GT(again["blocks_total"], 0);
    EXPECT_EQ(again["blocks_skipped"], again["blocks_total"]);
}

TEST_F(VtlE2e, ResetAndMonitorRebootTheUnit) {
    const RunResult reset = vtl({"--json", "reset"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    // The reply alone is only vtl's word; the emulator's log, checked next, shows that the reboot
    // reached the device.
    EXPECT_EQ(jsonLines(reset.out).at(0)["rebooted"], true);
    EXPECT_THAT(device_->log(), HasSubstr("reboot"));

    const auto started = std::chrono::steady_clock::now();
    // Without --until, running into the timeout is the normal end, so the status is 0. In
    // ExitStatuses a pattern is given and never matched, and the same timeout gives 1.
    const RunResult monitor = vtl({"--json", "monitor", "--timeout", "0.5"});
    EXPECT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const json object = jsonLines(monitor.out).at(0);
    EXPECT_EQ(object["ended"], "timeout");
    EXPECT_EQ(object["port"], device_->link());
}

// The console as the unit writes it: lines shown as they come, the run
// ended by the line --until names.
TEST_F(VtlE2e, MonitorShowsLinesUntilOneMatches) {
    TestTerminal unit;
    // Started as a child process and not through vtl(), because the test has to write to the
    // console while monitor runs. --no-reset is needed since nothing behind this terminal could
    // answer a reset request.
    testsupport::ChildProcess monitor(
        {binPath("vtl"), "--port", unit.path(), "monitor", "--no-reset", "--until",
         "^app .* image 1", "--timeout", "20"},
        {{"VTL_DEV_DIR", scratch_.path("nodev")}}, testsupport::ChildProcess::Output::kMerged);
    // Monitor prints this once it has started. The test writes only afterwards, so that the
    // console text does not arrive before there is a reader.
    ASSERT_TRUE(monitor.waitForLine("Ctrl-C ends"));
    // The matching line is cut in the middle of the unit id, so monitor has to join what it reads
    // into whole lines before it shows or matches them. The \r\n of the console comes out as \n.
    unit.write("loader: image 1 selected\r\napp vtl-demo 1.4.0 image 1 unit 00");
    // The extra line comes in the same write as the end of the match, so it may already have been
    // read when the match is found; it still must not be shown.
    unit.write("11223344556677\r\nafter the match\r\n");
    const std::optional<int> status = monitor.waitForExit(std::chrono::seconds(20));
    // An empty result means that the process has not ended in time, so the test stops here before
    // the status is dereferenced.
    ASSERT_TRUE(status);
    EXPECT_EQ(testsupport::exitCode(*status), 0) << monitor.standardOutput();
    EXPECT_THAT(monitor.standardOutput(),
                HasSubstr("loader: image 1 selected\napp vtl-demo 1.4.0 image 1 unit "
                          "0011223344556677\n"));
    EXPECT_THAT(monitor.standardOutput(), Not(HasSubstr("after the match")));
}

// The QEMU device runs what it was flashed with: monitor shows the sample
// application's banner after the reboot, for the image -s selected.
TEST_F(VtlE2e, MonitorShowsTheBannerOfTheImageFlashed) {
    if (!fs::exists(VTL_FIRMWARE_PATH)) GTEST_SKIP() << "the device firmware was not built";
    // Starts vtl-qemu-device in place of the default emulator. It has its own link and flash file,
    // so device_ keeps running beside it undisturbed.
    auto board =
        startDevice(scratch_.path("board"), scratch_.path("board.bin"), {}, "vtl-qemu-device");
    const RunResult flashed = vtl({"flash", VTL_DEMO_CIMAGE, "-s", "1"}, "", board->link());
    ASSERT_EQ(flashed.status, 0) << flashed.err << board->log();
    // No --no-reset here: the reboot makes the unit print its banner again after flashing. The
    // pattern names image 1, so a unit that started image 0 would run into the timeout and give
    // status 1.
    const RunResult monitor =
        vtl({"--json", "monitor", "--until", "^app vtl-demo .* image 1 unit", "--timeout", "20"},
            "", board->link());
    ASSERT_EQ(monitor.status, 0) << monitor.out << monitor.err << board->log();
    const json object = jsonLines(monitor.out).at(0);
    EXPECT_EQ(object["matched"], "app vtl-demo 1.4.0 image 1 unit 00000001");
    // The lines are an array; dumped to one string, they can be searched without knowing which of
    // them holds the text.
    EXPECT_THAT(object["lines"].dump(), HasSubstr("loader: starting image 1"));
    EXPECT_EQ(object["ended"], "match");
}

TEST_F(VtlE2e, MonitorEndsOnCtrlC) {
    TestTerminal unit;
    testsupport::ChildProcess monitor(
        {binPath("vtl"), "--port", unit.path(), "monitor", "--no-reset"},
        {{"VTL_DEV_DIR", scratch_.path("nodev")}}, testsupport::ChildProcess::Output::kMerged);
    ASSERT_TRUE(monitor.waitForLine("Ctrl-C ends"));
    unit.write("tick 1\r\n");
    // Seeing the line come back proves that monitor is in its reading loop, so the signal does not
    // arrive while it is still starting up.
    ASSERT_TRUE(monitor.waitForLine("tick 1"));
    monitor.signal(SIGINT);
    const std::optional<int> status = monitor.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    // Ctrl-C is the normal way to end monitor, hence 0; an interrupted flash or write gives 1.
    EXPECT_EQ(testsupport::exitCode(*status), 0);
}

// Ctrl-C stops a flash or a write between two library calls: the link is
// released, the unit is not rebooted into a half-written image, and the
// status says the work was not done.
TEST_F(VtlE2e, CtrlCStopsAtTheNextSafePoint) {
    auto slow = startDevice(scratch_.path("slow"), scratch_.path("slow.bin"), {"--line-timing"});
    const std::string big = file("big.bin", firmwareBytes(400000, 12));
    // The list is built once before the first pass, including the run of vtl-mkimage, and lives
    // until the loop ends, so the reference stays valid.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"flash", image("fw.img")},
                                                 std::vector<std::string>{"write", "0", big}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {binPath("vtl"), "--port", slow->link()};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess child(argv, {{"VTL_DEV_DIR", scratch_.path("nodev")}});
        // Has to be long enough for vtl to start and handle SIGINT, and short enough that the
        // transfer is still running. A change to the file sizes or to the device's speed has to
        // keep both true.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        child.signal(SIGINT);
        const std::optional<int> status = child.waitForExit(std::chrono::seconds(20));
        ASSERT_TRUE(status);
        EXPECT_EQ(testsupport::exitCode(*status), 1) << child.standardError();
        EXPECT_THAT(child.standardError(), HasSubstr("interrupted"));
    }
    // Looked at after both passes, so neither the flash nor the write may have caused a reboot.
    EXPECT_THAT(slow->log(), Not(HasSubstr("reboot")));
    // The port is free again at once.
    EXPECT_EQ(vtl({"info"}, "", slow->link()).status, 0);
}

// The search: one device answers among several candidates, none does, two
// do.
TEST_F(VtlE2e, PortSearchUsesTheOneAnsweringDevice) {
    TestTerminal silent;
    const fs::path devices = scratch_ / "devices";
    fs::create_directories(devices / "serial/by-id");
    // This link and ttyACM0 lead to the same device. The search has to count it once and report it
    // under the by-id name, which the checks on byId below rely on.
    fs::create_symlink(device_->link(), devices / "serial/by-id/usb-Vantrel_Bench-if00");
    fs::create_symlink(device_->link(), devices / "ttyACM0");  // the same device: one candidate
    fs::create_symlink(silent.path(), devices / "ttyUSB0");
    // A link whose target does not exist, as a symlink may be. It still has to be listed, with the
    // detail "missing".
    fs::create_symlink(scratch_.path("unplugged"), devices / "ttyUSB1");
    const std::string byId = (devices / "serial/by-id/usb-Vantrel_Bench-if00").string();

    const RunResult ports = vtl({"--json", "ports"}, devices.string(), "");
    ASSERT_EQ(ports.status, 0) << ports.err;
    const json listed = jsonLines(ports.out).at(0);
    // Four links but three ports, because two of them share a target: the emulator, the silent
    // terminal and the missing one, in this order.
    ASSERT_EQ(listed["ports"].size(), 3u) << ports.out;
    EXPECT_EQ(listed["answering"], 1);
    EXPECT_EQ(listed["ports"][0]["path"], byId);
    EXPECT_EQ(listed["ports"][0]["answers"], true);
    EXPECT_EQ(listed["ports"][0]["unit_id"], "0011223344556677");
    EXPECT_EQ(listed["ports"][1]["answers"], false);
    EXPECT_EQ(listed["ports"][2]["detail"], "missing");
    const RunResult human = vtl({"ports"}, devices.string(), "");
    EXPECT_THAT(human.out, HasSubstr(byId + " -> "));
    EXPECT_THAT(human.out, HasSubstr("device answers: unit 0011223344556677"));

    const RunResult info = vtl({"info"}, devices.string(), "");
    ASSERT_EQ(info.status, 0) << info.err;
    // The note about the chosen port goes to standard error, so standard output holds nothing but
    // the result.
    EXPECT_THAT(info.err, HasSubstr("using " + byId));
    EXPECT_THAT(info.out, HasSubstr("unit id    0011223344556677"));

    // A second answering device, named by a VTL_PORT_<n> variable.
    auto second = startDevice(scratch_.path("dev2"), scratch_.path("flash2.bin"));
    // Calls run() directly, because vtl() has no way to set VTL_PORT_4. VTL_PORT is left empty so
    // that the search takes place at all.
    RunResult two =
        run({binPath("vtl"), "info"},
            {{"VTL_PORT", ""}, {"VTL_DEV_DIR", devices.string()}, {"VTL_PORT_4", second->link()}});
    // With two answering devices vtl refuses with status 2 instead of picking one, and names both
    // so that the user can choose.
    EXPECT_EQ(two.status, 2);
    EXPECT_THAT(two.err, HasSubstr("2 devices answer"));
    EXPECT_THAT(two.err, HasSubstr(second->link() + " ("));
    EXPECT_THAT(two.err, HasSubstr("[VTL_PORT_4]: a device answers"));

    // Removes the links only; the emulator behind them goes on running. Both have to go, since
    // either one alone would still lead the search to the device.
    fs::remove(devices / "serial/by-id/usb-Vantrel_Bench-if00");
    fs::remove(devices / "ttyACM0");
    const auto started = std::chrono::steady_clock::now();
    const RunResult none = vtl({"info"}, devices.string(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("no device answers on the ports found"));
    EXPECT_THAT(none.err, HasSubstr(devices.string() + "/ttyUSB0"));
    EXPECT_THAT(none.err, HasSubstr(devices.string() + "/ttyUSB1 [device]: missing"));

    // With no candidate at all the message is another one than for candidates that stay silent,
    // which was checked just above.
    const RunResult nothing = vtl({"--json", "info"}, scratch_.path("nodev"), "");
    EXPECT_EQ(nothing.status, 2);
    EXPECT_THAT(jsonLines(nothing.out).at(0)["error"].get<std::string>(),
                HasSubstr("no serial port found"));
}

// A port that is not there fails at once, one with no device behind it
// soon: neither waits through retries.
TEST_F(VtlE2e, WrongPortsFailQuickly) {
    TestTerminal silent;
    for (const std::string &port : {scratch_.path("ttyUSB9"), silent.path()}) {
        // The clock starts before image(), so the three seconds also cover building the image with
        // vtl-mkimage.
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = vtl({"flash", image("fw.img")}, "", port);
        // Only failure is asked for, because the two ports may fail with different statuses: for
        // info, ExitStatuses has 2 for the missing one and 1 for the silent one.
        EXPECT_NE(r.status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << port;
    }
}

// A port on another machine, by its URL: info, a write and a verify go
// through ser2net (RFC 2217), as the local line does.
TEST_F(VtlE2e, PortsByUrl) {
    if (testsupport::Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed";
    testsupport::Ser2net server(scratch_.path(), {{true, device_->link(), 921600}});
    ASSERT_TRUE(server.ready());
    // The index counts the entries given to the server; there is one, the emulator's link.
    const std::string url = server.url(0);
    const json info = jsonLines(vtl({"--json", "info"}, "", url).out).at(0);
    EXPECT_EQ(info["port"], url);
    EXPECT_EQ(info["unit_id"], "0011223344556677");
    const std::string data = file("net.bin", firmwareBytes(20000, 13));
    // 128k is 0x20000, the address that verify and the last check use. That last check reads the
    // emulator's flash directly, not through the network.
    const RunResult w = vtl({"write", "128k", data}, "", url);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(vtl({"verify", "0x20000", data}, "", url).status, 0);
    EXPECT_EQ(device_->flash(0x20000, 20000), readFile(data));
}

// The bash completion the package installs: commands, then each command's
// options and values, files where a file goes.
TEST_F(VtlE2e, BashCompletion) {
    const std::string script = std::string(VTL_SOURCE_DIR) + "/vtlcli/vtl.bash-completion";
    // One byte is enough, since the completion is asked for the file's name and nothing reads its
    // content.
    file("fw.cimg", {1});
    // Plays the part of the shell: it fills COMP_WORDS and COMP_CWORD by hand, calls _vtl and
    // prints COMPREPLY joined by spaces. The index counts from "vtl" as 0, so in "vtl er" the word
    // to complete is 1. After -c the first extra argument becomes $0, here the folder to change
    // to, and the second $1, the script to source.
    const auto complete = [&](const std::string &words, int word) {
        const RunResult r = run({"/bin/bash", "-c",
                                 "cd \"$0\" && source \"$1\" && COMP_WORDS=(" + words +
                                     ") && COMP_CWORD=" + std::to_string(word) +
                                     " && _vtl && echo \"${COMPREPLY[*]}\"",
                                 scratch_.path(), script});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(complete("vtl er", 1), "erase erase-all\n");
    EXPECT_EQ(complete("vtl --json flash fw.img -", 4), "-s -k --skip-unchanged --help\n");
    // The option and its value come before the command, so the completion has to step over /dev/x
    // to find monitor at index 3.
    EXPECT_EQ(complete("vtl --port /dev/x monitor --", 4), "--until --timeout --no-reset --help\n");
    // The quoted empty word stands for a cursor behind a space, where nothing has been typed yet;
    // both values are offered.
    EXPECT_EQ(complete("vtl flash fw.img -s ''", 4), "0 1\n");
    EXPECT_EQ(complete("vtl write 0 fw.c", 3), "fw.cimg\n");
    EXPECT_EQ(complete("vtl --b", 1), "--baud\n");
}

TEST_F(VtlE2e, HelpAndVersion) {
    const RunResult help = vtl({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *command : {"ports", "info", "flash", "list", "write", "read", "verify",
                                "erase", "erase-all", "monitor", "reset"}) {
        // The line break and indent make the name count only at the start of a list line, not
        // where the help text happens to mention it.
        EXPECT_THAT(help.out, HasSubstr(std::string("\n  ") + command)) << command;
        const RunResult page = vtl({command, "--help"});
        EXPECT_EQ(page.status, 0);
        EXPECT_THAT(page.out, HasSubstr(std::string("usage: vtl ")));
        EXPECT_THAT(page.out, HasSubstr("Examples:\n  vtl ")) << command;
    }
    const RunResult version = vtl({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the major versions of the program and the library are fixed, so a new minor version
    // does not break the test.
    EXPECT_THAT(version.out, HasSubstr("vtl 1."));
    EXPECT_THAT(version.out, HasSubstr("library: vtl 2."));
}

}  // namespace
}  // namespace e2e
