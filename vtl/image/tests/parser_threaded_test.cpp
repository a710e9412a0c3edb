// Two workers parse at once, each with its own parser instances, while
// instances are created and released: every result must be the one for the
// worker's own file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "image_fixtures.h"
#include "vtl/vtl.h"

using namespace fixtures;

// The file that is parsed picks the expected answers: worker 0's is a combined file and worker 1's
// a single image, so a result leaking between instances shows up as a wrong value.
TEST(ParserThreads, TwoWorkersParseAtOnce) {
    TempDir dir;
    const Bytes main = build(mainImage(0x40000, 0x1800));
    const std::string files[2] = {dir.write("a.cimg", combine(main, build(secondImage()), false)),
                                  dir.write("b.bin", build(mainImage()))};
    Bytes bad = main;
    // Offset 100 lies past the 64-byte section header, in the first section's data, so the data
    // CRC check is what must fail.
    bad[100] ^= 1;
    const std::string badFile = dir.write("bad.bin", bad);
    // Both threads add to this count, so it is atomic; the one assertion runs after the joins.
    std::atomic<int> failures{0};
    auto worker = [&](int which) {
        for (int i = 0; i < 40; ++i) {
            // True for i = 4, 9, ... 39: 8 of the 40 rounds fail among good ones.
            const bool broken = i % 5 == 4;
            const int h = VTL_FwParserInitHandle();
            VTL_FwParserSetFilePathByHandle(h, broken ? badFile.c_str() : files[which].c_str());
            const int rc = VTL_FwParserFileParseByHandle(h);
            // Copied into a string because the returned text is only valid until the next call for
            // this handle.
            const std::string message = VTL_GetMsgByHandle(h);
            if (broken) {
                if (rc != -1 || message.find("data CRC mismatch in section 1") == std::string::npos)
                    ++failures;
            } else {
                const SectionRecord *const *records = VTL_FwParserGetFileInfoByHandle(h);
                // The null test must stay ahead of records[0], which the short-circuit protects.
                if (rc != 0 || !records || VTL_FwParserGetBinCntByHandle(h) != 3 ||
                    records[0]->version != 7 ||
                    VTL_FwParserCheckCombinedImgByHandle(h) != (which == 0 ? 1 : 0) ||
                    VTL_FwParserGetOtaAddrByHandle(h) != (which == 0 ? 0x40000u : kNone) ||
                    !message.empty())
                    ++failures;
            }
            if (VTL_FwParserDeinitByHandle(h) != 0) ++failures;
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}
