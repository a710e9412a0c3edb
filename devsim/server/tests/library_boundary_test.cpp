// The C interface under memory exhaustion: every VTL_* call is run again and
// again with its 1st, 2nd, 3rd ... allocation failing. No exception may leave
// the library (one would end the test program); a call that fails says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "image/image_builder.h"
#include "pty_device.h"
#include "vtl/vtl.h"

namespace {

// Allocation failure of this thread only (the emulator's thread allocates
// as usual): the allocation numbered tFailAt fails, counting from arm().
thread_local long tFailAt = 0;
thread_local long tCount = 0;
thread_local bool tHit = false;

void arm(long n) {
    tCount = 0;
    tFailAt = n;
    tHit = false;
}
bool disarm() {
    tFailAt = 0;
    return tHit;
}

}  // namespace

void *operator new(std::size_t size) {
    if (tFailAt > 0 && ++tCount == tFailAt) {
        tHit = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

struct Call {
    const char *name;
    int failure;                         // the call's failure value
    std::function<int()> run;            // the call, its result as int
    std::function<int()> messageHandle;  // where a failure's reason goes
};

TEST(LibraryBoundary, NoExceptionLeavesTheLibraryAndFailuresSayWhy) {
    devsim::testing::PtyDevice device(707);
    const std::string dir = ::testing::TempDir();
    vtl::image::ImageInput input;
    input.otaAddress = 0x10000;
    input.otaSize = 0x1000;
    input.sections = {{0, 0, 0, std::vector<uint8_t>(300, 1)},
                      {1, 0, 0, std::vector<uint8_t>(900, 2)}};
    const std::string image = dir + "boundary.img";
    {
        auto bytes = vtl::image::buildImage(input).bytes;
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    const int parser = VTL_FwParserInitHandle();
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(parser, image.c_str()), 0);
    const int link = VTL_InitHandle(707, 115200);
    ASSERT_GE(link, 0) << VTL_GetMsgByHandle(-1);
    std::vector<uint8_t> data(5000, 0x5A), back(5000);
    std::vector<int> created;
    const auto none = [] { return -1; };
    const Call calls[] = {
        {"parser init", -1, [&] { return created.emplace_back(VTL_FwParserInitHandle()); }, none},
        {"set path", -1, [&] { return VTL_FwParserSetFilePathByHandle(parser, image.c_str()); },
         [&] { return parser; }},
        {"parse", -1, [&] { return VTL_FwParserFileParseByHandle(parser); },
         [&] { return parser; }},
        {"records", 0, [&] { return VTL_FwParserGetFileInfoByHandle(parser) != nullptr ? 1 : 0; },
         [&] { return parser; }},
        {"boot selection data", -1,
         [&] { return VTL_GenerateOTABuf(back.data(), 4096, 0x1000, 1); }, none},
        {"open a missing port", -1, [&] { return VTL_InitHandle(98764, 115200); }, none},
        {"open", -1,
         [&] {
             const int h = VTL_InitHandle(707, 115200);
             if (h >= 0) created.push_back(-h);
             return h;
         },
         none},
        {"erase", -1, [&] { return VTL_EraseFlashByHandle(link, 0, 8192); }, [&] { return link; }},
        {"write", -1, [&] { return VTL_WriteFlashByHandle(link, 0, data.data(), 5000); },
         [&] { return link; }},
        // Of a range this handle neither wrote nor erased: such a read goes
        // to the device (the others are answered from what the handle knows).
        {"read", -1, [&] { return VTL_ReadFlashByHandle(link, 0x20000, back.data(), 5000); },
         [&] { return link; }},
        {"message", 1, [&] { return VTL_GetMsgByHandle(link) != nullptr ? 0 : 1; }, none},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        long n = 1;
        for (; n < 2000; ++n) {
            arm(n);
            const int result = call.run();
            const bool hit = disarm();
            if (!hit) break;  // the call made fewer than n allocations
            if (result == call.failure) {
                EXPECT_STRNE(VTL_GetMsgByHandle(call.messageHandle()), "") << "allocation " << n;
            }
            // Handles the call made while allocations failed go again.
            for (int h : created) h < 0 ? VTL_DeinitByHandle(-h) : VTL_FwParserDeinitByHandle(h);
            created.clear();
        }
        EXPECT_LT(n, 2000);
        const std::string name = call.name;
        if (name == "parse" || name == "open" || name == "write" || name == "read") {
            EXPECT_GT(n, 5) << "the allocations were not reached";
        }
        for (int h : created) h < 0 ? VTL_DeinitByHandle(-h) : VTL_FwParserDeinitByHandle(h);
        created.clear();
        // The library still works after its allocations failed.
        EXPECT_EQ(VTL_FwParserFileParseByHandle(parser), 0) << VTL_GetMsgByHandle(parser);
        EXPECT_EQ(VTL_ReadFlashByHandle(link, 0, back.data(), 16), 0) << VTL_GetMsgByHandle(link);
    }
    EXPECT_EQ(VTL_DeinitByHandle(link), 0);
    EXPECT_EQ(VTL_FwParserDeinitByHandle(parser), 0);
    std::filesystem::remove(image);
}

}  // namespace
