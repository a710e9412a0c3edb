// VTL_InitHandleByPath: a port named by its path gives the same kind of
// handle as a numbered one (no VTL_PORT_<n> involved); a path that cannot be
// opened, a null path and a bad baud rate fail with -1 and a message that
// names the port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "temp_dir.h"
#include "vtl/vtl.h"

namespace {

using testsupport::Emulator;

TEST(OpenByPath, OpensTheDeviceBehindAPathAndWorksOnIt) {
    testsupport::TempDir scratch("vtl-open-by-path");
    std::vector<uint8_t> flash(1 << 20, 0xFF);
    for (size_t i = 0; i < 4096; ++i) flash[i] = uint8_t(i * 7);
    scratch.write("dev.flash", flash);
    Emulator device(scratch.path("dev.link"), scratch.path("dev.flash"),
                    {"--size", std::to_string(flash.size())});
    ASSERT_TRUE(device.ready()) << device.log();
    ::unsetenv("VTL_PORT_0");

    const int h = VTL_InitHandleByPath(device.link().c_str(), 921600);
    ASSERT_GE(h, 0) << VTL_GetMsgByHandle(-1);
    std::vector<uint8_t> read(4096);
    ASSERT_EQ(VTL_ReadFlashByHandle(h, 0, read.data(), read.size()), 0) << VTL_GetMsgByHandle(h);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), flash.begin()));
    // The port is the library's until the handle goes: a second open of the
    // same path is refused as busy.
    EXPECT_EQ(VTL_InitHandleByPath(device.link().c_str(), 921600), -1);
    EXPECT_EQ(VTL_DeinitByHandle(h), 0);
}

TEST(OpenByPath, FailuresNameThePort) {
    const struct {
        const char *path;
        int baud;
        const char *said;
    } cases[] = {
        {"/nonexistent/ttyX9", 921600, "/nonexistent/ttyX9"},
        {nullptr, 921600, "no port named"},
        {"", 921600, "no port named"},
        {"/dev/null", 7, "unsupported baud rate 7"},
        {"tcp://127.0.0.1:1", 921600, "tcp://127.0.0.1:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(VTL_InitHandleByPath(c.path, c.baud), -1);
        EXPECT_NE(std::string(VTL_GetMsgByHandle(-1)).find(c.said), std::string::npos)
            << VTL_GetMsgByHandle(-1);
    }
}

}  // namespace
