// Two workers drive two devices at once through libvtl, each with its own
// handle: the handle tables are shared and must keep the two apart.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pty_device.h"
#include "vtl/vtl.h"

namespace {

using devsim::testing::PtyDevice;

// Filled by one worker and read by the test thread only after that worker is joined, so it needs
// no lock. Failures are kept as text and asserted on the test thread.
struct WorkerResult {
    int handle = -1;
    std::vector<std::string> failures;
    std::string faultMessage;
};

// Runs one whole session on its own handle: open, raise the speed, then erase, write and read back
// four 64 KiB blocks. A failed init ends it at once, and its message is read from handle -1
// because there is no handle yet.
void worker(int port, uint32_t seed, WorkerResult &result) {
    auto fail = [&](const std::string &what) { result.failures.push_back(what); };
    const int h = VTL_InitHandle(port, 115200);
    result.handle = h;
    if (h < 0) return fail(std::string("init: ") + VTL_GetMsgByHandle(-1));
    if (VTL_UartSynchronByHandle(h, 921600) != 0)
        fail(std::string("speed: ") + VTL_GetMsgByHandle(h));
    std::vector<uint8_t> data(65536);
    std::vector<uint8_t> back(65536);
    for (uint32_t block = 0; block < 4; ++block) {
        // The seed makes the two workers' data differ, so bytes that crossed between handles would
        // show: at i = 100 in block 1, seed 3 gives 301, stored as 45, and seed 5 gives 501,
        // stored as 245.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * seed + block);
        const uint32_t a = block * 65536;
        if (VTL_EraseFlashByHandle(h, a, 65536) != 0 ||
            VTL_WriteFlashByHandle(h, a, data.data(), 65536) != 0 ||
            VTL_ReadFlashByHandle(h, a, back.data(), 65536) != 0) {
            fail(VTL_GetMsgByHandle(h));
        } else if (back != data) {
            fail("block " + std::to_string(block) + " reads back wrong");
        }
    }
    // Each device has its own fault; its message must stay on its handle.
    VTL_EraseFlashByHandle(h, 0x100000, 65536);
    if (VTL_WriteFlashByHandle(h, 0x100000, data.data(), 4096) == 0) fail("fault not reported");
    result.faultMessage = VTL_GetMsgByHandle(h);
    VTL_DeinitByHandle(h);
}

TEST(LinkThreaded, TwoDevicesFromTwoThreadsAtOnce) {
    PtyDevice first(721, {"write@0x100000:1"});
    PtyDevice second(722, {"write@0x100800:1"});
    WorkerResult a;
    WorkerResult b;
    std::thread ta(worker, 721, 3u, std::ref(a));
    std::thread tb(worker, 722, 5u, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_TRUE(a.failures.empty()) << a.failures.front();
    EXPECT_TRUE(b.failures.empty()) << b.failures.front();
    EXPECT_NE(a.handle, b.handle);
    EXPECT_EQ(a.faultMessage, "write 0x00100000+4096: device reports flash operation failed");
    EXPECT_EQ(b.faultMessage, "write 0x00100000+4096: device reports flash operation failed");
    EXPECT_EQ(first.logged("speed 921600 baud"), 1);
    EXPECT_EQ(second.logged("speed 921600 baud"), 1);
}

}  // namespace
