// The tool takes whatever libvtl.so the dynamic linker gives it: another
// implementation of the 23 functions replaces ours through LD_LIBRARY_PATH
// or LD_PRELOAD, without a rebuild.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

const char *const kOurs = "Vantrel lib version: vtl ";
const char *const kReplacement = "Vantrel lib version: fake-vtl 0.0.0\n";

TEST(LibraryReplacement, TheBuiltLibraryIsUsedByDefault) {
    auto r = run({binPath("vtlflash"), "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, ::testing::HasSubstr(kOurs));
}

TEST(LibraryReplacement, LibraryPathAndPreloadTakeItsPlace) {
    const std::string dir = VTL_REPLACEMENT_DIR;
    // The sanitizer runtime must not insist on coming first in a preload.
    const std::pair<std::string, std::string> asan{"ASAN_OPTIONS", "verify_asan_link_order=0"};
    auto viaPath = run({binPath("vtlflash"), "-v"}, {{"LD_LIBRARY_PATH", dir}, asan});
    EXPECT_EQ(viaPath.out, "Vantrel demo version: 1.3.0\n" + std::string(kReplacement))
        << viaPath.err;
    auto viaPreload = run({binPath("vtlflash"), "-v"}, {{"LD_PRELOAD", dir + "/libvtl.so"}, asan});
    EXPECT_EQ(viaPreload.out, "Vantrel demo version: 1.3.0\n" + std::string(kReplacement))
        << viaPreload.err;
}

}  // namespace
}  // namespace e2e
