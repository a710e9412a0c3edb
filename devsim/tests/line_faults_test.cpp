/*
 * Checks how a list of fault specs folds into one plan for the line, and how applying that plan
 * changes a byte buffer in place. The table rows run under SCOPED_TRACE, so a failure names its
 * row. Byte tests start from a counting pattern, which shows a lost or altered byte by its value.
 */
#include "line_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace devsim {
namespace {

using Kind = FaultSpec::Kind;

TEST(LineFaultPlanTest, CollectsTheLineFaultsOfAFaultList) {
    const FaultSpec mute{Kind::kMute, 0, 2, 0};
    const FaultSpec moreMute{Kind::kMute, 0, 1, 0};
    const FaultSpec noise{Kind::kNoise, 0, 0, 0.25};
    const FaultSpec drop{Kind::kDrop, 0, 0, 0.5};
    // The count of 7 must not leak into the mute sum, nor the rate of `random` into noise or drop.
    const FaultSpec write{Kind::kWrite, 0x100, 7, 0};
    const FaultSpec random{Kind::kRandom, 0, 0, 0.5};
    struct Case {
        const char *name;
        std::vector<FaultSpec> faults;
        LineFaultPlan plan;
    };
    // Mutes give 2 + 1 = 3; two drops of 0.5 give 1 - 0.5 * 0.5 = 0.75, not 1.0.
    const Case cases[] = {
        {"none", {}, {}},
        {"flash faults are left out", {write, random}, {}},
        {"mute counts add up", {mute, write, moreMute}, {3, 0.0, 0.0}},
        {"rates combine as independent chances", {drop, noise, drop}, {0, 0.25, 0.75}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LineFaultPlan plan = planLineFaults(c.faults);
        EXPECT_EQ(plan.mutedSyncs, c.plan.mutedSyncs);
        EXPECT_DOUBLE_EQ(plan.noise, c.plan.noise);
        EXPECT_DOUBLE_EQ(plan.drop, c.plan.drop);
    }
}

// Values wrap after 255, so they are distinct only up to n = 256.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

TEST(LineFaultsTest, CorruptsAndDropsBytesAtThePlansRates) {
    const auto sent = counting(200);
    struct Case {
        const char *name;
        LineFaultPlan plan;
        bool garbled;
        size_t minKept, maxKept;
        bool allChanged;
    };
    // For drop 0.5 the expected count is 100 of 200; the wide bounds leave room for chance.
    const Case cases[] = {
        {"a clean line", {}, false, 200, 200, false},
        {"noise 1 changes every byte", {0, 1.0, 0.0}, false, 200, 200, true},
        {"drop 1 loses every byte", {0, 0.0, 1.0}, false, 0, 0, false},
        {"drop 0.5 loses about half", {0, 0.0, 0.5}, false, 60, 140, false},
        {"another speed garbles what arrives", {}, true, 200, 200, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> got[2];
        for (auto &bytes : got) {
            // Built anew for each run, so both start from the same seed state.
            LineFaults faults(c.plan, 7);
            bytes = sent;
            faults.apply(bytes, 0, c.garbled);
        }
        EXPECT_EQ(got[0], got[1]) << "the same seed must give the same line";
        EXPECT_GE(got[0].size(), c.minKept);
        EXPECT_LE(got[0].size(), c.maxKept);
        if (c.allChanged) {
            // Indexing by the sent size needs a row that keeps all 200 bytes.
            for (size_t i = 0; i < sent.size(); ++i) EXPECT_NE(got[0][i], sent[i]) << i;
        }
        // Tested first because the garbled row also has an empty plan and would otherwise be
        // expected unchanged.
        if (c.garbled) {
            EXPECT_NE(got[0], sent);
        } else if (c.plan == LineFaultPlan{}) {
            EXPECT_EQ(got[0], sent);
        }
    }
}

TEST(LineFaultsTest, BytesBeforeTheStartAreLeftAlone) {
    LineFaults faults({0, 0.0, 1.0}, 1);
    auto bytes = counting(10);
    // Of bytes 0 to 9, the six from index 4 on go, leaving 0 to 3.
    faults.apply(bytes, 4);
    EXPECT_EQ(bytes, counting(4));
    faults.apply(bytes, 4);  // nothing after the start
    EXPECT_EQ(bytes, counting(4));
}

}  // namespace
}  // namespace devsim
