// The device's boot check on flash programmed the way the flashing tool
// programs it (main image at 0, boot selection data from VTL_GenerateOTABuf,
// second image from secondImageOffset to the end of the file at otaAddress +
// otaSize), and on flash damaged afterwards.
#include "image/host_boot_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "devcore/device_boot_check.h"
#include "image/byte_source.h"
#include "image/section_walk.h"
#include "image_fixtures.h"
#include "vtl/vtl.h"

using namespace fixtures;

namespace {

// 1 MiB leaves room for the highest layout used here: with otaSize 0x10000 the second image starts
// at 0x50000 and ends below 0x55000. The chain tests also use this value as an address or data
// size that cannot fit.
constexpr uint32_t kFlash = 1u << 20;

// Keeps the file next to its plan so that a test can program a new flash from them for each case
// and each boot index.
struct Programmed {
    Bytes file;
    ToolPlan plan;
};

// Sends the file through the C parser, so the plan comes from the same calls the flashing tool
// makes. The name matters: a file without a container header counts as combined only when it ends
// in ".cimg". A parse failure is recorded with EXPECT because ASSERT needs a void function, so the
// plan is still returned.
Programmed planFor(const TempDir &dir, const std::string &name, const Bytes &file) {
    const std::string path = dir.write(name, file);
    ApiParser parser(path);
    EXPECT_EQ(parser.result, 0) << parser.message();
    return {file, toolPlan(parser, path, uint32_t(file.size()))};
}

// Passes the vector's current size as the flash size, so a case that shortens the vector also
// moves the end of the flash that the check sees.
std::string boot(const Bytes &flash) {
    return vtl::image::checkBoot(flash.data(), uint32_t(flash.size()));
}

// Covers both combined forms: the container with its second image at 0x40000 + 0x1800 = 0x41800,
// and the concatenated file with its own at 0x40000 + 0x10000 = 0x50000. Image 1 still counts
// three sections, because the boot section at flash 0 is shared and its app and third section
// follow at the second address.
TEST(BootCheck, BootsTheImageTheRecordNames) {
    TempDir dir;
    const Bytes second = build(secondImage());
    const Bytes unaligned = combine(build(mainImage(0x40000, 0x1800)), second, false);
    const Bytes aligned = combine(build(mainImage(0x40000, 0x10000)), second, true);
    struct Case {
        const char *name;
        Bytes file;
        int index;
        const char *verdict;
    } cases[] = {
        {"plain.bin", build(mainImage()), 0, "boot: image 0 OK (3 sections)"},
        {"ota.bin", build(mainImage(0x20000, 0x1000)), 0, "boot: image 0 OK (3 sections)"},
        {"unaligned.cimg", unaligned, 0, "boot: image 0 OK (3 sections)"},
        {"unaligned.cimg", unaligned, 1, "boot: image 1 OK (3 sections)"},
        {"aligned.cimg", aligned, 1, "boot: image 1 OK (3 sections)"},
    };
    // The index is part of the trace because the unaligned file appears twice, once for each
    // image, under one name.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " index " + std::to_string(c.index));
        Programmed p = planFor(dir, c.name, c.file);
        EXPECT_EQ(boot(programFlash(p.file, p.plan, c.index, kFlash)), c.verdict);
    }
}

TEST(BootCheck, NamesTheFaultAndWhereItIs) {
    TempDir dir;
    // Second image at 0x41800: not even 4 KiB aligned. Its second section
    // (app) starts there, its data 64 bytes on, its third section behind.
    const Programmed p = planFor(
        dir, "fw.cimg", combine(build(mainImage(0x40000, 0x1800)), build(secondImage()), false));
    // Worked out: 0x41800 + 0x40 header + 0x3000 app data = 0x44840, the header of section 3; its
    // data starts at 0x44880. The expected texts name a header's address for header faults and the
    // data's address for data faults.
    const uint32_t app1 = 0x41800, wlan1 = app1 + 64 + 0x3000;
    // The main image's app header follows the boot section's header and data: 0x40 + 0x100 =
    // 0x140, so its data starts at 0x180.
    const uint32_t app0 = 64 + 0x100;
    // `damage` changes a programmed flash in place and may also shorten it. `verdict` is the
    // beginning of the expected line, so CRC values that follow it need not be spelled out.
    struct Case {
        const char *name;
        int index;
        std::function<void(Bytes &)> damage;
        std::string verdict;
    } cases[] = {
        {"second image data", 1, [&](Bytes &f) { f[app1 + 64 + 9] ^= 1; },
         "boot: FAILED image 1: data CRC mismatch in section 2 at flash 0x00041840"},
        {"second image header", 1, [&](Bytes &f) { f[wlan1 + 0x10] ^= 1; },
         "boot: FAILED image 1: header CRC mismatch in section 3 at flash 0x00044840"},
        {"second image never written", 1,
         [&](Bytes &f) { std::fill(f.begin() + app1, f.end(), 0xFF); },
         "boot: FAILED image 1: bad section magic in section 2 at flash 0x00041800 (found "
         "0xFFFFFFFF)"},
        {"second image cut by the end of flash", 1, [&](Bytes &f) { f.resize(wlan1 + 100); },
         "boot: FAILED image 1: data of 4660 bytes cut short in section 3 at flash 0x00044880 "
         "(flash ends at 0x000448A4)"},
        // Image 0's application does not matter when image 1 boots, and
        // the reverse.
        {"main image app, booting image 1", 1, [&](Bytes &f) { f[app0 + 64] ^= 1; },
         "boot: image 1 OK (3 sections)"},
        {"main image app, booting image 0", 0, [&](Bytes &f) { f[app0 + 64] ^= 1; },
         "boot: FAILED image 0: data CRC mismatch in section 2 at flash 0x00000180"},
        {"second image, booting image 0", 0, [&](Bytes &f) { f[app1 + 64] ^= 1; },
         "boot: image 0 OK (3 sections)"},
        // The boot section is shared: its damage stops both.
        {"boot section", 1, [&](Bytes &f) { f[64 + 1] ^= 1; },
         "boot: FAILED image 0: data CRC mismatch in section 1 at flash 0x00000040"},
        {"record erased", 1,
         [&](Bytes &f) { std::fill(f.begin() + 0x40000, f.begin() + 0x41000, 0xFF); },
         "boot: FAILED: boot selection data at flash 0x00040000: bad magic 0xFFFFFFFF"},
        {"record damaged", 0, [&](Bytes &f) { f[0x40000 + 2000] ^= 0x80; },
         "boot: FAILED: boot selection data at flash 0x00040000: CRC mismatch"},
        {"nothing at flash 0", 0, [&](Bytes &f) { std::fill(f.begin(), f.begin() + 64, 0xFF); },
         "boot: FAILED image 0: bad section magic in section 1 at flash 0x00000000 (found "
         "0xFFFFFFFF)"},
        {"flash too small for the record", 0, [&](Bytes &f) { f.resize(0x40800); },
         "boot: FAILED: boot selection data at flash 0x00040000 lies outside the flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Programmed again for each case, so damage cannot carry over into the next one.
        Bytes flash = programFlash(p.file, p.plan, c.index, kFlash);
        c.damage(flash);
        // Compares just the length of the expected text; the full line is printed on a mismatch.
        EXPECT_EQ(boot(flash).substr(0, c.verdict.size()), c.verdict) << boot(flash);
    }
}

// A record can be intact and still be wrong for the image: its area size has to equal the one
// image 0 names, because the second image's address is computed from it.
TEST(BootCheck, RecordMustMatchTheImageThatNamesIt) {
    TempDir dir;
    Programmed p = planFor(dir, "fw.cimg",
                           combine(build(mainImage(0x40000, 0x1800)), build(secondImage()), false));
    // The record is then replaced by a valid one for an area of 0x2000 bytes. Following it would
    // lead to 0x42000, while image 1 was programmed at 0x41800.
    Bytes flash = programFlash(p.file, p.plan, 1, kFlash);
    // A record made for another area size would send the device elsewhere.
    ASSERT_EQ(VTL_GenerateOTABuf(flash.data() + 0x40000, 4096, 0x2000, 1), 0);
    EXPECT_EQ(boot(flash),
              "boot: FAILED: boot selection data at flash 0x00040000 names an area of 0x00002000 "
              "bytes, image 0 one of 0x00001800");
    // Bytes of the record anywhere in it count.
    for (uint32_t at : {4u, 8u, 12u, 100u, 4095u}) {
        // Restores the proper record before each flip, so exactly one bit differs. Offset 4095 is
        // the record's last byte and shows that the check reaches its end.
        flash = programFlash(p.file, p.plan, 1, kFlash);
        flash[0x40000 + at] ^= 0x01;
        // Looks for the common beginning of the record faults, since the reason given may depend
        // on which byte was hit.
        EXPECT_NE(boot(flash).find("boot: FAILED: boot selection data"), std::string::npos) << at;
    }
}

// The boot check is the device core's own, freestanding walk of the flash.
// On a plain image at flash 0 it must find the first fault the image
// library's section walk finds, in the same words.
TEST(BootCheck, FindsWhatTheSectionWalkFinds) {
    // The image goes to flash 0, so its header positions in the file are also flash addresses and
    // can be used directly as next_section values.
    const Bytes image = build(mainImage());
    const std::vector<size_t> heads = headerPositions(image);
    ASSERT_EQ(heads.size(), 3u);
    const auto at = [](size_t position) { return static_cast<uint32_t>(position); };
    // Most cases use setField, which renews the header CRC; otherwise the walk would stop at that
    // CRC and not reach the fault meant. The "header CRC" case flips a byte directly for the
    // opposite reason. Two positions worked out: heads[1] + 70 lies 6 bytes into the app's data,
    // behind its 64-byte header, and heads[2] + 40 leaves 40 of the last header's 64 bytes.
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
    } cases[] = {
        {"intact", [](Bytes &) {}},
        {"chain loops back", [&](Bytes &f) { setField(f, heads[1], 0x20, at(heads[0])); }},
        {"next into own data", [&](Bytes &f) { setField(f, heads[1], 0x20, at(heads[1] + 70)); }},
        {"gap", [&](Bytes &f) { setField(f, heads[1], 0x20, at(heads[2] + 4)); }},
        {"past the flash", [&](Bytes &f) { setField(f, heads[1], 0x20, kFlash + 0x100); }},
        {"data beyond the flash", [&](Bytes &f) { setField(f, heads[2], 0x0C, kFlash); }},
        {"descriptor count", [&](Bytes &f) { setField(f, heads[0], 0x28 + 8, 5); }},
        {"descriptor length", [&](Bytes &f) { setField(f, heads[0], 0x28 + 12, 17); }},
        {"head flag missing", [&](Bytes &f) { setField(f, heads[0], 0x18, 0); }},
        {"head flag later", [&](Bytes &f) { setField(f, heads[2], 0x18, 1); }},
        {"unknown flags", [&](Bytes &f) { setField(f, heads[1], 0x18, 0x10); }},
        {"header CRC", [&](Bytes &f) { f[heads[2] + 0x10] ^= 4; }},
        {"last header cut by the flash end", [&](Bytes &f) { f.resize(heads[2] + 40); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Erased flash reads 0xFF, so whatever lies behind the image looks unprogrammed to both
        // walks.
        Bytes flash(kFlash, 0xFF);
        std::copy(image.begin(), image.end(), flash.begin());
        c.damage(flash);
        // Created after the damage, because a case may resize the vector and the source is given
        // its pointer and size.
        vtl::image::MemorySource source(flash.data(), flash.size());
        vtl::image::WalkRequest walk;
        walk.source = &source;
        walk.regionEnd = source.size();
        // The walk's default words speak of a file; these make its fault texts comparable with
        // those of the boot check.
        walk.placeWord = "flash";
        walk.regionName = "flash";
        const vtl::image::WalkResult result = vtl::image::walkSections(walk);
        // Guards the comparison below: without it, a damage that both walks missed would pass as
        // agreement.
        EXPECT_EQ(result.status.ok(), std::string(c.name) == "intact") << result.status.message();
        // Built from the walk's own result and compared in full, CRC values included, unlike the
        // prefix comparisons in the other tests.
        const std::string expected =
            result.status.ok()
                ? "boot: image 0 OK (" + std::to_string(result.sections.size()) + " sections)"
                : "boot: FAILED image 0: " + result.status.message();
        EXPECT_EQ(boot(flash), expected);
    }
}

// A flash picture in memory as the loader reads it.
class PictureSource final : public devcore::FlashSource {
  public:
    // Keeps a reference, so the flash vector must outlive the source.
    explicit PictureSource(const Bytes &flash) : flash_(flash) {}
    bool read(uint32_t address, uint8_t *out, uint32_t length) override {
        // The sum is taken in 64 bits: in 32 bits, address 0xFFFFFFFF plus length 2 would wrap to
        // 1 and pass the check. A read that does not fit fails as a whole and leaves `out`
        // untouched.
        if (uint64_t{address} + length > flash_.size()) return false;
        std::memcpy(out, flash_.data() + address, length);
        return true;
    }

  private:
    const Bytes &flash_;
};

// The loader's choice: the selected image when it checks and has an app the
// board can load, the other one otherwise (saying why), none when both fail
// or the shared boot section does; the line tells which.
TEST(BootChoice, StartsTheSelectedImageOrFallsBack) {
    TempDir dir;
    const Programmed p = planFor(
        dir, "fw.cimg", combine(build(mainImage(0x40000, 0x1800)), build(secondImage()), false));
    const uint32_t app1 = 0x41800, app0 = 64 + 0x100;
    const devcore::AppWindow any;
    // The fixtures' app loads at 0x20001000, and the main image's 0x2345 bytes end at 0x20003345,
    // below this window. Both images are intact but neither may start.
    const devcore::AppWindow high{0x30000000, 0x40000000};  // no app of the fixtures fits
    // `started` is -1 when no image may start; `appData` is then not compared. `line` is a prefix,
    // as CRC values can follow it.
    struct Case {
        const char *name;
        int index;
        std::function<void(Bytes &)> damage;
        const devcore::AppWindow *window;
        int started;
        uint32_t appData;  // flash address of the started image's app data
        std::string line;
    } cases[] = {
        {"image 0", 0, [](Bytes &) {}, &any, 0, app0 + 64, "loader: starting image 0"},
        {"image 1", 1, [](Bytes &) {}, &any, 1, app1 + 64, "loader: starting image 1"},
        {"image 1 damaged", 1, [&](Bytes &f) { f[app1 + 64 + 0x1800] ^= 4; }, &any, 0, app0 + 64,
         "loader: fall-back: image 1: data CRC mismatch in section 2 at flash 0x00041840 "
         "(stored 0x"},
        {"image 0 damaged", 0, [&](Bytes &f) { f[app0 + 64 + 9] ^= 4; }, &any, 1, app1 + 64,
         "loader: fall-back: image 0: data CRC mismatch in section 2 at flash 0x00000180"},
        {"record damaged", 1, [&](Bytes &f) { f[0x40000 + 8] ^= 1; }, &any, 0, app0 + 64,
         "loader: fall-back: boot selection data at flash 0x00040000: CRC mismatch"},
        {"record and image 0 damaged", 1,
         [&](Bytes &f) {
             // With the record unusable there is no selection to follow. The case before shows
             // image 0 being started then, even though the record named image 1; damaging image 0
             // as well leaves image 1.
             f[0x40000 + 8] ^= 1;
             f[app0 + 64] ^= 1;
         },
         &any, 1, app1 + 64,
         "loader: fall-back: boot selection data at flash 0x00040000: CRC mismatch (stored"},
        {"both damaged", 1,
         [&](Bytes &f) {
             // Offset 100 from an app header is byte 36 of its data. The shared boot section stays
             // intact, so the line blames the images and not the boot section.
             f[app1 + 100] ^= 1;
             f[app0 + 100] ^= 1;
         },
         &any, -1, 0, "loader: no good image (image 1: data CRC mismatch in section 2"},
        {"boot section damaged", 1, [&](Bytes &f) { f[64 + 1] ^= 1; }, &any, -1, 0,
         "loader: no good image (boot section: data CRC mismatch in section 1 at flash "
         "0x00000040"},
        {"apps outside the board's RAM", 0, [](Bytes &) {}, &high, -1, 0,
         "loader: no good image (image 0: app load range 0x20001000..0x20003345 outside the "
         "board's RAM for apps; image 1: app load range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes flash = programFlash(p.file, p.plan, c.index, kFlash);
        c.damage(flash);
        PictureSource source(flash);
        devcore::BootChoice choice;
        devcore::Line line;
        // kFlash is passed separately from the source; the two agree because no case here resizes
        // the flash.
        devcore::chooseBoot(source, kFlash, *c.window, choice, line);
        EXPECT_EQ(std::string(line.text()).substr(0, c.line.size()), c.line) << line.text();
        EXPECT_EQ(choice.started, c.started);
        if (c.started >= 0) {
            // The data address tells the images apart, 0x180 for image 0 and 0x41840 for image 1.
            // The load address is the same for both.
            EXPECT_EQ(choice.app.dataAddress, c.appData);
            EXPECT_EQ(choice.app.loadAddress, 0x20001000u);
        }
    }
}

// An image that checks but has no app section cannot start.
TEST(BootChoice, AnImageWithoutAnAppDoesNotStart) {
    ImageInput in = mainImage();
    // Replaces the three default sections by two of other kinds. The image is still built with
    // valid CRCs and a valid chain, so the missing app is the sole reason for refusing it.
    in.sections = {section(0, 0x100, 1), section(3, 0x200, 2)};
    Bytes flash(kFlash, 0xFF);
    const Bytes image = build(in);
    std::copy(image.begin(), image.end(), flash.begin());
    PictureSource source(flash);
    devcore::BootChoice choice;
    devcore::Line line;
    // The default window is the one the other test accepts apps with, so the load range plays no
    // part. The image names no boot selection area, which leaves no second image to fall back to.
    devcore::chooseBoot(source, kFlash, {}, choice, line);
    EXPECT_EQ(choice.started, -1);
    EXPECT_STREQ(line.text(),
                 "loader: no good image (image 0: no app section); staying in the loader");
}

}  // namespace
