// The fake's own behaviour that other tests lean on: NOR flash rules, rule
// counting, effects, violations and the record layout.
#include "fake_vtl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vtl/vtl.h"

using fakevtl::Op;
using testing::ElementsAre;

namespace {

// The fake is one global object, so each test starts by resetting it. That also restarts the
// handle counters, which is why tests can expect literal handles such as 1 and 101.
class FakeVtlTest : public testing::Test {
  protected:
    void SetUp() override { fake.reset(); }
    fakevtl::FakeVtl &fake = fakevtl::fakeVtl();
};

TEST_F(FakeVtlTest, FlashFollowsNorRules) {
    int h = VTL_InitHandle(3, 921600);
    std::vector<uint8_t> data(8, 0x0F);
    ASSERT_EQ(VTL_WriteFlashByHandle(h, 0x10002, data.data(), 8), 0);
    std::vector<uint8_t> more(8, 0xF3);
    ASSERT_EQ(VTL_WriteFlashByHandle(h, 0x10002, more.data(), 8), 0);
    // 0x0F & 0xF3 = 0x03: the second write can only clear bits, because nothing erased the range
    // in between.
    EXPECT_EQ(fake.flashBytes(3, 0x10002, 1), std::vector<uint8_t>{0x03});  // AND

    // Each preset straddles a 64 KiB boundary, leaving a zero byte on both sides of 0x10000 and of
    // 0x20000 to show how far the erases below reach.
    fake.presetFlash(3, 0x0FFFF, {0x00, 0x00});
    fake.presetFlash(3, 0x1FFFF, {0x00, 0x00});
    // A 4 KiB erase of one byte clears its whole sector only.
    ASSERT_EQ(VTL_EraseFlashBy4KByHandle(h, 0x10FFF, 1), 0);
    // The sector holding 0x10FFF runs from 0x10000 to 0x10FFF, so the zero at 0x10000 goes and its
    // neighbour at 0x0FFFF stays.
    EXPECT_EQ(fake.flashBytes(3, 0x10000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(fake.flashBytes(3, 0x0FFFF, 1), std::vector<uint8_t>{0x00});
    // A 64 KiB erase of two bytes across a boundary clears both units.
    ASSERT_EQ(VTL_EraseFlashByHandle(h, 0x1FFFF, 2), 0);
    EXPECT_EQ(fake.flashBytes(3, 0x10000, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(fake.flashBytes(3, 0x20000, 1), std::vector<uint8_t>{0xFF});
    // The range 0x1FFFF to 0x20000 touches the units at 0x10000 and 0x20000; 0x0FFFF belongs to
    // the unit below them and keeps its zero.
    EXPECT_EQ(fake.flashBytes(3, 0x0FFFF, 1), std::vector<uint8_t>{0x00});
    // Past the end: fails, changes nothing.
    EXPECT_EQ(VTL_EraseFlashByHandle(h, 4u << 20, 1), -1);
    EXPECT_TRUE(fake.violations().empty());
}

TEST_F(FakeVtlTest, RulesCountMatchingCallsOnly) {
    int h = VTL_InitHandle(1, 115200);
    fake.fail(Op::Erase).at(0x10000).nth(2).times(2);
    fake.fail(Op::Erase).at(0x20000).always().result(7);
    std::vector<int> results;
    // The calls at 0x10000 are the 1st, 3rd, 4th and 5th here. The rule counts them as matches 1
    // to 4 and fires on 2 and 3; the erase at 0 does not advance its count.
    for (uint32_t a : {0x10000u, 0u, 0x10000u, 0x10000u, 0x10000u, 0x20000u, 0x20000u})
        results.push_back(VTL_EraseFlashByHandle(h, a, 65536));
    EXPECT_THAT(results, ElementsAre(0, 0, -1, -1, 0, 7, 7));
}

TEST_F(FakeVtlTest, InitResultsAndPortFilter) {
    fake.initResults(-1, 2);
    // With no nth() or times(), this fires once, on the first reboot of a port 5 device. The
    // reboot on port 4 does not use it up.
    fake.fail(Op::Reboot).port(5);
    EXPECT_EQ(VTL_InitHandle(4, 1), -1);
    EXPECT_EQ(VTL_InitHandle(4, 1), -1);
    // Failed tries consume no handle number, so the first success still gets 1.
    int a = VTL_InitHandle(4, 1);
    int b = VTL_InitHandle(5, 1);
    EXPECT_EQ(VTL_SysRebootByHandle(a), 0);
    EXPECT_EQ(VTL_SysRebootByHandle(b), -1);
    EXPECT_THAT(fake.calls(), ElementsAre("Init(4,1)=-1", "Init(4,1)=-1", "Init(4,1)=1",
                                          "Init(5,1)=2", "Reboot(1)=0", "Reboot(2)=-1"));
}

TEST_F(FakeVtlTest, FailureEffectsAndCorruptReads) {
    int h = VTL_InitHandle(2, 1);
    fake.presetFlash(2, 0, std::vector<uint8_t>(16, 0x11));
    // The erase clears the whole unit despite its -1, and the write below relies on that blank
    // flash.
    fake.fail(Op::Erase).withEffect();  // erased, but reports failure
    EXPECT_EQ(VTL_EraseFlashByHandle(h, 0, 16), -1);
    EXPECT_EQ(fake.flashBytes(2, 0, 1), std::vector<uint8_t>{0xFF});

    std::vector<uint8_t> data(16, 0x00);
    fake.fail(Op::Write).halfEffect();
    EXPECT_EQ(VTL_WriteFlashByHandle(h, 0, data.data(), 16), -1);
    // Half of 16 bytes is 8: offset 7 is the last one written and offset 8 is still erased.
    EXPECT_EQ(fake.flashBytes(2, 7, 2), (std::vector<uint8_t>{0x00, 0xFF}));
    ASSERT_EQ(fake.writes().size(), 1u);
    // The record keeps all 16 bytes the caller passed, not just the 8 that reached flash.
    EXPECT_EQ(fake.writes()[0].data, data);

    std::vector<uint8_t> back(16);
    fake.corruptRead().at(0).times(1);
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, back.data(), 16), 0);
    // With no byte() set, the last byte read is hit: 0xFF with bit 0 flipped is 0xFE. Flash itself
    // is untouched, so the next read returns 0xFF.
    EXPECT_EQ(back[15], 0xFE);
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, back.data(), 16), 0);
    EXPECT_EQ(back[15], 0xFF);
    fake.fail(Op::Read);
    EXPECT_EQ(VTL_ReadFlashByHandle(h, 0, back.data(), 16), -1);
    EXPECT_EQ(back[0], 0xA5);  // a failed read leaves junk, never flash bytes
}

TEST_F(FakeVtlTest, MisuseIsRecorded) {
    int h = VTL_InitHandle(1, 1);
    // One byte more than the largest transfer allowed.
    std::vector<uint8_t> big(65537);
    VTL_WriteFlashByHandle(h, 0, big.data(), 65537);
    VTL_ReadFlashByHandle(h, 0, big.data(), 65537);
    VTL_EraseFlashByHandle(42, 0, 1);
    VTL_DeinitByHandle(h);
    // A released handle is reported differently from one never issued, such as 42 above.
    VTL_ClearUartByHandle(h);
    VTL_DeinitByHandle(-1);          // accepted
    VTL_ClearUartByHandle(-1);       // accepted
    VTL_FwParserDeinitByHandle(-1);  // accepted
    EXPECT_THAT(
        fake.violations(),
        ElementsAre("Write: length 65537 over 65536", "Read: length 65537 over 65536",
                    "Erase: unknown device handle 42", "Clear: device handle 1 used after Deinit"));
    EXPECT_TRUE(fake.openHandles().empty());
}

TEST_F(FakeVtlTest, ParserHandsOverLittleEndianRecords) {
    fakevtl::SectionSpec spec{.version = -2,
                              .id = 0x04030201,
                              .dataSize = 0x100,
                              .sramOffs = 0x20000000,
                              .attribute = 5,
                              .nextSection = 0x140};
    spec.privateData[0] = 0xAB;
    spec.privateData[23] = 0xCD;
    // binCount is left unset, so the count of 2 comes from these two sections.
    fake.parser().sections = {spec, {}};
    fake.parser().message = "parsed";
    int p = VTL_FwParserInitHandle();
    ASSERT_EQ(VTL_FwParserSetFilePathByHandle(p, "/x.img"), 0);
    ASSERT_EQ(VTL_FwParserFileParseByHandle(p), 0);
    ASSERT_EQ(VTL_FwParserGetBinCntByHandle(p), 2);
    const SectionRecord *const *records = VTL_FwParserGetFileInfoByHandle(p);
    ASSERT_NE(records, nullptr);
    // Looking at raw bytes pins the record's offsets and byte order: -2 is 0xFFFFFFFE, so its low
    // byte 0xFE comes first at 0x04. The 24 private bytes fill 0x28 to 0x3F, the end of the
    // 64-byte record.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(records[0]);
    EXPECT_EQ(b[0x04], 0xFE);
    EXPECT_EQ(b[0x24], 0x01);
    EXPECT_EQ(b[0x27], 0x04);
    EXPECT_EQ(b[0x28], 0xAB);
    EXPECT_EQ(b[0x3F], 0xCD);
    EXPECT_STREQ(VTL_GetMsgByHandle(p), "parsed");
    VTL_FwParserDeinitByHandle(p);
    EXPECT_THAT(fake.callsFor(p),
                ElementsAre("PInit()=101", "PSetPath(101,/x.img)=0", "PParse(101)=0",
                            "PBinCnt(101)=2", "PFileInfo(101)=ok", "Msg(101)", "PDeinit(101)"));
    EXPECT_TRUE(fake.violations().empty());
}

TEST_F(FakeVtlTest, TwoThreadsKeepTheirOwnLogs) {
    auto work = [](int port) {
        int h = VTL_InitHandle(port, 1);
        std::vector<uint8_t> block(65536, uint8_t(port));
        for (int i = 0; i < 50; ++i) {
            VTL_EraseFlashByHandle(h, 0, 65536);
            VTL_WriteFlashByHandle(h, 0, block.data(), 65536);
        }
        VTL_DeinitByHandle(h);
    };
    std::thread a(work, 1), b(work, 2);
    // Both threads must end before the fake is inspected, and a std::thread destroyed while
    // joinable terminates the program.
    a.join();
    b.join();
    EXPECT_EQ(fake.flashBytes(1, 65535, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(fake.flashBytes(2, 0, 1), std::vector<uint8_t>{2});
    // Each thread logs one Init, 50 erase and write pairs and one Deinit: 1 + 100 + 1 = 102. Only
    // the total is checked, since the interleaving varies between runs.
    EXPECT_EQ(fake.calls().size(), 2u * 102u);
    EXPECT_TRUE(fake.violations().empty());
}

}  // namespace
