// What the station makes of the lines a unit writes after its reboot.
#include "boot_watch.h"

#include <gtest/gtest.h>

namespace station {
namespace {

// Each line goes through two separate functions. classifyBootLine judges it against the pattern,
// while bootImageOf only picks out an image number, so a line of kind kOther can still name an
// image, as 1.3.9 does with image 0.
TEST(BootWatch, LinesAreTheBannerTheLoadersFailureOrNothing) {
    BootExpectation e;
    e.pattern = "^app vtl-demo 1\\.4\\.0 ";
    e.regex = std::regex(e.pattern);
    const struct {
        const char *line;
        BootLineKind kind;
        // A fall-back line names two images, and the expected one is the image that failed:
        // "fall-back: image 1: ...; starting image 0" gives 1.
        std::optional<int> image;
    } cases[] = {
        {"app vtl-demo 1.4.0 image 1 unit 00000001", BootLineKind::kMatch, 1},
        {"app vtl-demo 1.3.9 image 0 unit 00000001", BootLineKind::kOther, 0},
        {"loader: starting image 1", BootLineKind::kOther, 1},
        {"loader: fall-back: image 1: data CRC mismatch in section 2 at flash 0x00011040; "
         "starting image 0",
         BootLineKind::kLoaderFailed, 1},
        {"loader: no good image (boot section: bad section magic); staying in the loader",
         BootLineKind::kLoaderFailed, std::nullopt},
        {"app vtl-demo 1.4.0 image 12 unit 7", BootLineKind::kMatch, 12},
        {"app vtl-demo 1.4.0 images", BootLineKind::kMatch, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(classifyBootLine(c.line, e), c.kind);
        EXPECT_EQ(bootImageOf(c.line), c.image);
    }
}

TEST(BootWatch, APortThatCannotBeOpenedFailsAtOnce) {
    BootExpectation e;
    e.pattern = "x";
    e.regex = std::regex("x");
    // The path does not exist, so the pattern never gets a line to match; only the fixed start of
    // the message is compared.
    const BootWatchResult r = watchBoot("/nonexistent/tty", e, 0);
    EXPECT_FALSE(r.good);
    EXPECT_NE(r.message.find("the unit's boot could not be watched: "), std::string::npos)
        << r.message;
}

}  // namespace
}  // namespace station
