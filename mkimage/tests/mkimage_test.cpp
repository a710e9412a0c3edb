// vtl-mkimage commands run in-process: build, combine and info round trips,
// and the inputs and layouts it refuses.
#include "mkimage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/image_file.h"
#include "temp_dir.h"

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// GoogleTest creates a new fixture for each test, so a test starts with its own temporary
// directory and the blobs from SetUp, and may overwrite or damage files freely. The flash
// addresses and byte counts expected further down are derived from the blob sizes, so changing a
// size changes those numbers.
class Mkimage : public ::testing::Test {
  protected:
    void SetUp() override {
        // A section takes a 64-byte record plus its data, so this blob becomes a 0x140-byte boot
        // section. boot2.bin has the same size but other bytes, which combine accepts with a
        // warning, while short_boot.bin gives 0xC0 bytes and is refused as a second image's boot
        // section.
        blob("boot.bin", 0x100, 1);
        blob("boot2.bin", 0x100, 2);
        blob("short_boot.bin", 0x80, 3);
        blob("app.bin", 0x2345, 4);
        blob("app2.bin", 0x3000, 5);
        blob("net.bin", 0x80, 6);
        blob("tiny.bin", 4, 7);
    }

    std::string p(const std::string &name) const { return dir_.path(name); }
    void blob(const std::string &name, size_t size, int seed) const {
        std::ofstream out(p(name), std::ios::binary);
        // The bytes depend on seed and position: boot.bin starts 31, 38, 45 and boot2.bin 62, 69,
        // 76. The conversion to char wraps larger values.
        for (size_t i = 0; i < size; ++i) out.put(char(seed * 31 + i * 7));
    }
    // Runs a command; "@" starts a file name in the temp directory.
    Outcome run(std::vector<std::string> args) const {
        // An '@' is expanded wherever it stands, so boot=@boot.bin,sram=0x10000000 works as well
        // as a bare @fw.bin. The arguments are taken by value, which leaves the callers' tables
        // unexpanded.
        for (std::string &a : args) {
            for (size_t at; (at = a.find('@')) != std::string::npos;)
                a.replace(at, 1, dir_.path() + "/");
        }
        std::ostringstream out, err;
        int status = mkimage::run(args, out, err);
        return {status, out.str(), err.str()};
    }
    // main.bin (--ota given), second.bin: both boot + app (+ net for main).
    void buildPair(const std::string &ota) const {
        // Later tests count on these sizes: main.bin has 3 * 64 + 0x100 + 0x2345 + 0x80 = 0x2585
        // bytes, second.bin 2 * 64 + 0x100 + 0x3000 = 0x3180. The --ota value in the main image
        // decides where combine places the second one. A failed ASSERT here leaves this helper,
        // not the calling test.
        ASSERT_EQ(run({"build", "-o", "@main.bin", "--ota", ota, "--version", "7", "--section",
                       "boot=@boot.bin,sram=0x10000000", "--section",
                       "app=@app.bin,sram=0x20000000,attr=0x5", "--section", "net=@net.bin"})
                      .status,
                  0);
        ASSERT_EQ(run({"build", "-o", "@second.bin", "--section", "boot=@boot2.bin", "--section",
                       "app=@app2.bin"})
                      .status,
                  0);
    }

    testsupport::TempDir dir_{"vtl-mkimage-test"};
};

TEST_F(Mkimage, BuildWritesTheSectionsAsGiven) {
    // The -3 is a separate argument, so a value with a leading minus must not be taken for an
    // option. The last --section uses the = form instead. Both given ids fit their section type by
    // their lowest byte, 0x0A for unknown and 0x08 for app_ext.
    Outcome r =
        run({"build", "-o", "@fw.bin", "--version", "-3", "--section",
             "boot=@boot.bin,sram=0x10000000,attr=0x81", "--section",
             "unknown=@tiny.bin,id=0x0102030A", "--section=app_ext=@app.bin,id=0x00000108"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 192 record bytes and 256 + 4 + 9029 data bytes make 9481, so no padding is added, not even
    // behind the 4-byte section.
    EXPECT_EQ(r.out, "wrote " + p("fw.bin") + ": 3 sections, " +
                         std::to_string(3 * 64 + 0x100 + 4 + 0x2345) + " bytes\n");
    const vtl::image::ParseResult parsed = vtl::image::parseImageFile(p("fw.bin"));
    ASSERT_TRUE(parsed.status.ok()) << parsed.status.message();
    const auto &s = parsed.file.images[0].sections;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].record.version, -3);
    EXPECT_EQ(s[0].record.sram_offs, 0x10000000u);
    EXPECT_EQ(s[0].record.attribute, 0x81u);
    EXPECT_EQ(s[1].record.id, 0x0102030Au);
    EXPECT_EQ(s[1].record.data_size, 4u);
    EXPECT_EQ(s[2].record.id, 0x108u);
    // Without --ota the address reads back as kNone; such an image is refused as the main image of
    // a pair.
    EXPECT_EQ(parsed.file.layout.otaAddress, vtl::image::kNone);
}

TEST_F(Mkimage, CombinedFilesCheckOutWithInfo) {
    // The second image is placed at the --ota address plus size: 0x40000 + 0x1800 = 0x41800, or
    // 0x40000 + 0x10000 = 0x50000. Without its boot section it takes 0x3040 bytes, so its last
    // byte is at 0x41800 + 0x3040 - 1 = 0x4483F. The start need not be 4 KiB aligned, as the first
    // case shows.
    struct Case {
        const char *ota;
        bool concat;
        const char *secondRange;  // flash range of the programmed second image
    } cases[] = {
        // 64 + 0x3000 bytes of the second image behind its 0x140-byte boot section.
        {"0x40000,0x1800", false, "flash 0x00041800..0x0004483F"},
        {"0x40000,0x10000", true, "flash 0x00050000..0x0005303F"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ota);
        // The --ota value is stored in the main image, so the pair must be rebuilt for each case.
        buildPair(c.ota);
        std::vector<std::string> args = {"combine", "-o", "@fw.cimg", "@main.bin", "@second.bin"};
        if (c.concat) args.push_back("--concat");
        Outcome combined = run(args);
        ASSERT_EQ(combined.status, 0) << combined.err;
        // The text is compared whole, not searched, so an additional diagnostic would fail the
        // test too.
        EXPECT_EQ(combined.err,
                  "warning: the second image's boot section differs from the main "
                  "image's; it is not programmed (the device always starts the "
                  "main image's boot section)\n");
        Outcome info = run({"info", "@fw.cimg"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find(c.concat ? "two images one after the other" : "container"),
                  std::string::npos);
        // A container is recognised by its contents and reports 1. For two plain images in a row
        // the contents do not settle it, so the check reports 0 and the .cimg name decides.
        EXPECT_NE(info.out.find("combined check: " +
                                std::string(c.concat ? "0 (combined by its .cimg name)"
                                                     : "1 (consistent container)")),
                  std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("main image           flash 0x00000000..0x00002584"),
                  std::string::npos)
            << info.out;
        // The record takes 4096 bytes whatever size --ota reserves, so the range ends at 0x40FFF
        // in both cases, although 0x1800 and 0x10000 bytes are set aside.
        EXPECT_NE(info.out.find("boot selection data  flash 0x00040000..0x00040FFF"),
                  std::string::npos);
        EXPECT_NE(info.out.find(std::string("second image         ") + c.secondRange),
                  std::string::npos)
            << info.out;
        EXPECT_NE(info.out.find("boot check, image 0 selected: boot: image 0 OK (3 sections)"),
                  std::string::npos);
        EXPECT_NE(info.out.find("boot check, image 1 selected: boot: image 1 OK (2 sections)"),
                  std::string::npos);
        EXPECT_NE(info.out.find("result: OK"), std::string::npos);
    }
}

TEST_F(Mkimage, RefusesWhatCannotWork) {
    buildPair("0x40000,0x1800");
    ASSERT_EQ(run({"build", "-o", "@noota.bin", "--section", "boot=@boot.bin", "--section",
                   "app=@app.bin"})
                  .status,
              0);
    // build accepts an image with a boot section alone. combine refuses it in either place; as a
    // second image it would leave nothing to program, since its boot section is dropped.
    ASSERT_EQ(
        run({"build", "-o", "@one.bin", "--ota", "0x40000,0x1800", "--section", "boot=@boot.bin"})
            .status,
        0);
    // The boot section comes to 64 + 0x80 = 0xC0 bytes against 0x140 in main.bin. A different
    // length is refused, whereas different content of equal length gets a warning.
    ASSERT_EQ(run({"build", "-o", "@shortboot.bin", "--section", "boot=@short_boot.bin",
                   "--section", "app=@app.bin"})
                  .status,
              0);
    ASSERT_EQ(run({"build", "-o", "@appfirst.bin", "--section", "app=@app.bin", "--section",
                   "boot=@boot.bin"})
                  .status,
              0);
    ASSERT_EQ(run({"combine", "-o", "@box.cimg", "@main.bin", "@second.bin"}).status, 0);
    // A pair whose record lies right behind the main image: under a plain
    // name the whole file goes to flash 0 and runs over the record.
    ASSERT_EQ(run({"build", "-o", "@close.bin", "--ota", "0x3000,0x1000", "--section",
                   "boot=@boot.bin", "--section", "app=@app.bin"})
                  .status,
              0);
    // close.bin has 0x24C5 bytes and second.bin 0x3180, so the pair ends at 0x5644 and covers the
    // record at 0x3000, which close.bin alone stays clear of.
    ASSERT_EQ(run({"combine", "-o", "@pair.bin", "@close.bin", "@second.bin", "--concat"}).status,
              0);
    ASSERT_EQ(run({"build", "-o", "@single.cimg", "--ota", "0x40000,0x1800", "--section",
                   "boot=@boot.bin", "--section", "app=@app.bin"})
                  .status,
              0);
    std::filesystem::copy_file(p("main.bin"), p("broken.bin"));
    {
        std::fstream f(p("broken.bin"), std::ios::in | std::ios::out | std::ios::binary);
        // The app section starts at 0x140 with its 64-byte record, so this is byte 10 of its data,
        // at 0x18A. That byte was 4 * 31 + 10 * 7 = 194, or 0xC2, so 0x55 really changes it. The
        // record stays intact, which is why the expected error is a data CRC mismatch at 0x180,
        // where the data begins.
        f.seekp(0x140 + 64 + 10);
        f.put('\x55');
    }
    std::vector<std::string> many = {"build", "-o", "@many.bin"};
    for (int i = 0; i < 65; ++i) many.insert(many.end(), {"--section", "app=@tiny.bin"});

    // Status 2 stands for a faulty command line, 1 for a bad file or a refused layout, and err is
    // a fragment that standard error must contain. Some rows also fix which fault wins: the
    // repeated --ota 1,2 gives the usage error although address 1 is not aligned either. Printed
    // ranges are inclusive: boot and app take 0x140 + 0x2385 = 0x24C5 bytes and end at 0x24C4.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"flash"}, 2, "unknown command 'flash'"},
        {{"build", "--section", "boot=@boot.bin"}, 2, "no output file (-o OUT)"},
        {{"build", "-o", "@x.bin"}, 2, "no --section given"},
        {{"build", "-o", "@x.bin", "--section", "bootloader=@boot.bin"},
         2,
         "unknown section name 'bootloader'"},
        {{"build", "-o", "@x.bin", "--section", "boot"}, 2, "expected NAME=FILE"},
        {{"build", "-o", "@x.bin", "--section", "boot=@absent.bin"}, 1, "absent.bin: cannot open"},
        {{"build", "-o", "@x.bin", "--section", "boot=@boot.bin,foo=1"}, 2, "unknown key 'foo'"},
        {{"build", "-o", "@x.bin", "--section", "boot=@boot.bin,sram=-1"}, 2, "is not KEY=NUMBER"},
        {{"build", "-o", "@x.bin", "--section", "app=@app.bin,id=0x102"},
         2,
         "does not have first byte 1"},
        {{"build", "-o", "@x.bin", "--section", "unknown=@app.bin,id=8"},
         2,
         "needs id=N with a first byte of 9 or more"},
        {{"build", "-o", "@x.bin", "--version", "1x", "--section", "boot=@boot.bin"},
         2,
         "--version 1x"},
        {{"build", "-o", "@x.bin", "--ota", "0x40000", "--section", "boot=@boot.bin"},
         2,
         "expected ADDR,SIZE"},
        {{"build", "-o", "@x.bin", "--ota", "1,2", "--ota", "1,2", "--section", "boot=@boot.bin"},
         2,
         "--ota given more than once"},
        {{"build", "-o", "@x.bin", "--ota", "0x40800,0x1800", "--section", "boot=@boot.bin"},
         1,
         "not 4 KiB aligned"},
        {{"build", "-o", "@x.bin", "--ota", "0x2000,0x1800", "--section", "boot=@boot.bin",
          "--section", "app=@app.bin"},
         1,
         "boot selection data at flash 0x00002000 lies inside the main image (flash "
         "0x00000000..0x000024C4)"},
        {{"build", "-o", "@x.bin", "--ota", "0x40000,0x800", "--section", "boot=@boot.bin"},
         1,
         "cannot hold the 4096-byte record"},
        {{"build", "-o", "@x.bin", "--ota", "0x10000000,0x1000", "--section", "boot=@boot.bin"},
         1,
         "ends past 256 MiB of flash"},
        {many, 1, "65 sections, at most 64"},
        {{"combine", "-o", "@x.cimg", "@main.bin"}, 2, "combine needs MAIN and SECOND"},
        {{"combine", "-o", "@x.cimg", "@noota.bin", "@second.bin"},
         1,
         "names no boot selection data"},
        {{"combine", "-o", "@x.cimg", "@one.bin", "@second.bin"},
         1,
         "the main image has only one section"},
        {{"combine", "-o", "@x.cimg", "@main.bin", "@one.bin"},
         1,
         "the second image has only its boot section"},
        {{"combine", "-o", "@x.cimg", "@main.bin", "@shortboot.bin"},
         1,
         "the second image's boot section is 0x000000C0 bytes long"},
        {{"combine", "-o", "@x.cimg", "@main.bin", "@appfirst.bin"},
         1,
         "the first section of the second image is 'app', not 'boot'"},
        {{"combine", "-o", "@x.cimg", "@main.bin", "@box.cimg"},
         1,
         "second image is not a single plain image"},
        {{"combine", "-o", "@x.cimg", "@broken.bin", "@second.bin"},
         1,
         "main image: data CRC mismatch in section 2"},
        {{"info"}, 2, "info needs one FILE"},
        {{"info", "@broken.bin"},
         1,
         "broken.bin: data CRC mismatch in section 2 at file offset 0x00000180"},
        {{"info", "@pair.bin"},
         1,
         "boot selection data at flash 0x00003000 lies inside the main image (flash "
         "0x00000000..0x00005644) "
         "(image descriptor in section 1 at file offset 0x00000028); a second image follows the "
         "main image: "
         "name the file *.cimg"},
        {{"info", "@single.cimg"},
         1,
         "combined image invalid: no second image behind the main image"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown.substr(0, 200));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Apart from many.bin, the outputs named in the refused rows are x.bin and x.cimg, so one
    // check after the loop covers them together.
    EXPECT_FALSE(std::filesystem::exists(p("x.bin")));
    EXPECT_FALSE(std::filesystem::exists(p("x.cimg")));
}

TEST_F(Mkimage, WarnsAboutNamesTheToolWouldMisread) {
    buildPair("0x40000,0x10000");
    Outcome r = run({"combine", "--concat", "-o", "@pair.img", "@main.bin", "@second.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.err.find("pair.img does not end in .cimg: the flashing tool takes two images one after "
                   "the other as a combined file only under such a name"),
        std::string::npos)
        << r.err;
    // Under that name the pair is one plain image, programmed whole at flash 0.
    Outcome info = run({"info", "@pair.img"});
    // Taken as one plain image the pair fills 0x2585 + 0x3180 = 0x5705 bytes from flash 0 and
    // stays clear of the record at 0x40000, so info passes with a warning. In
    // RefusesWhatCannotWork the record of pair.bin lies at 0x3000 and is overrun, which is an
    // error.
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("programmed only from a file named *.cimg"), std::string::npos);
    EXPECT_NE(info.out.find("combined check: 0 (not combined)"), std::string::npos);
    EXPECT_EQ(info.out.find("boot check, image 1"), std::string::npos);
}

// Inputs must be regular files: a FIFO is refused at once instead of
// blocking the run until a writer comes.
TEST_F(Mkimage, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    // Opening a FIFO for reading normally blocks until a writer opens it, and none does here. A
    // command that did so would hang this test instead of failing an expectation.
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"build", "-o", "@x.bin", "--section", "boot=@fifo"},
        {"info", "@fifo"},
        {"combine", "-o", "@x.cimg", "@fifo", "@fifo"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        Outcome r = run(args);
        EXPECT_EQ(r.status, mkimage::kExitBadInput);
        EXPECT_NE(r.err.find(p("fifo") + ": not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(p("x.bin")));
}

// An output that cannot be written whole (the file size limit stands in for
// a full disk) leaves the earlier file as it was and no temporary file.
TEST_F(Mkimage, AFailedWriteKeepsTheEarlierImage) {
    // This image has 64 + 0x100 = 320 bytes. The one that is to replace it needs 9413, which
    // cannot fit under the limit of 1000 set below.
    ASSERT_EQ(run({"build", "-o", "@fw.bin", "--section", "boot=@boot.bin"}).status, 0);
    const auto before = std::filesystem::file_size(p("fw.bin"));
    std::ifstream in(p("fw.bin"), std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), {});

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. While it is
    // ignored the write fails with EFBIG instead, the "File too large" expected below, so this has
    // to come before the limit is lowered.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered; an unprivileged process could not raise the hard limit again
    // afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Outcome r =
        run({"build", "-o", "@fw.bin", "--section", "boot=@boot.bin", "--section", "app=@app.bin"});
    // Limit and handler apply to the whole process, so they are restored before any expectation
    // can report or a later test can write files.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(r.status, mkimage::kExitBadInput);
    EXPECT_NE(r.err.find(p("fw.bin") + ": cannot write: File too large"), std::string::npos)
        << r.err;
    std::ifstream again(p("fw.bin"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), old);
    EXPECT_EQ(std::filesystem::file_size(p("fw.bin")), before);
    // The trailing dot in the searched text keeps fw.bin itself from matching; what must be absent
    // is a name made of the output's name and a further suffix.
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename().string().find("fw.bin."), std::string::npos)
            << entry.path();
}

}  // namespace

namespace {

// --flash-size: the layout's last byte must lie inside the device's flash.
// Boundaries are taken from the built files themselves: exactly enough
// flash is fine, one byte less is refused, and nothing is written then.
TEST_F(Mkimage, FlashSizeRefusesWhatCannotFit) {
    // Built without --flash-size to learn the length, 0x24C5 or 9413 bytes. A plain image starts
    // at flash 0, so its length is also the least flash size it needs.
    ASSERT_EQ(run({"build", "-o", "@plain.bin", "--section", "boot=@boot.bin", "--section",
                   "app=@app.bin"})
                  .status,
              0);
    const std::string plainLength = std::to_string(std::filesystem::file_size(p("plain.bin")));
    const std::string plainShort = std::to_string(std::filesystem::file_size(p("plain.bin")) - 1);
    buildPair("0x10000,0x1000");
    ASSERT_EQ(run({"combine", "-o", "@pair.cimg", "@main.bin", "@second.bin"}).status, 0);
    const vtl::image::ParseResult pair = vtl::image::parseImageFile(p("pair.cimg"));
    ASSERT_TRUE(pair.status.ok()) << pair.status.message();
    // flashEnd() is one past the last byte used. The second image starts at 0x10000 + 0x1000 =
    // 0x11000 and takes 0x3040 bytes without its boot section, which gives 0x14040: a flash of
    // that size is enough, one of 0x1403F is not.
    const uint64_t pairEnd = pair.file.layout.flashEnd();
    ASSERT_GT(pairEnd, 0x11000u) << "the second image lies behind the boot selection data";
    const std::string secondEnd = std::to_string(pairEnd);
    const std::string secondShort = std::to_string(pairEnd - 1);

    // The rows sit on both sides of a boundary. The record at 0x10000 reaches 0x10FFF, so a flash
    // of 0x10000 bytes is refused with status 1 and 0x11000 is enough. A size of 0 or 4M is a
    // usage error with status 2.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;  // expected in standard error (empty: none)
    } cases[] = {
        {"plain image, exactly enough",
         {"build", "-o", "@out.bin", "--flash-size", plainLength, "--section", "boot=@boot.bin",
          "--section", "app=@app.bin"},
         0,
         ""},
        {"plain image, a byte short",
         {"build", "-o", "@out.bin", "--flash-size", plainShort, "--section", "boot=@boot.bin",
          "--section", "app=@app.bin"},
         1,
         "more than the device's"},
        {"boot selection data past the end",
         {"build", "-o", "@out.bin", "--ota", "0x10000,0x1000", "--flash-size", "0x10000",
          "--section", "boot=@boot.bin", "--section", "app=@app.bin"},
         1,
         "needs flash up to 0x00010FFF"},
        {"boot selection data just inside",
         {"build", "-o", "@out.bin", "--ota", "0x10000,0x1000", "--flash-size", "0x11000",
          "--section", "boot=@boot.bin", "--section", "app=@app.bin"},
         0,
         ""},
        {"second image a byte past the end",
         {"combine", "-o", "@out.cimg", "--flash-size", secondShort, "@main.bin", "@second.bin"},
         1,
         "(--flash-size)"},
        {"second image, exactly enough",
         {"combine", "-o", "@out.cimg", "--flash-size", secondEnd, "@main.bin", "@second.bin"},
         0,
         ""},
        {"info names the fault",
         {"info", "@pair.cimg", "--flash-size", "0x11000"},
         1,
         "pair.cimg: needs flash up to"},
        {"info with room", {"info", "@pair.cimg", "--flash-size", "4194304"}, 0, ""},
        {"no size", {"info", "@pair.cimg", "--flash-size", "0"}, 2, "expected a byte count"},
        {"not a number",
         {"build", "-o", "@out.bin", "--flash-size", "4M", "--section", "boot=@boot.bin"},
         2,
         "expected a byte count"},
    };
    for (const Case &c : cases) {
        // Without this, a file written by a passing row would look like one that the next refused
        // row had left behind.
        std::filesystem::remove(p("out.bin"));
        std::filesystem::remove(p("out.cimg"));
        Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
        // For an empty text standard error is not checked at all, because a successful combine
        // still warns there about the differing boot sections.
        if (*c.err) {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << "\n" << o.err;
        }
        if (c.status != 0 && c.args[0] != "info") {
            EXPECT_FALSE(std::filesystem::exists(p("out.bin")) ||
                         std::filesystem::exists(p("out.cimg")))
                << c.name << ": a refused file must not be written";
        }
    }
    EXPECT_NE(
        run({"info", "@pair.cimg", "--flash-size", "4194304"}).out.find("flash size: 4194304"),
        std::string::npos);
}

}  // namespace
