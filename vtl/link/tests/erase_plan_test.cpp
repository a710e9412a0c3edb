// The erase plan: the span a call names, covered exactly by the device's
// units, or refused.
#include "link/erase_plan.h"

#include <gtest/gtest.h>

namespace vtl::link {
namespace {

constexpr uint32_t K = 1024;

// The expected plans widen the span to whole nominal units, then split it: 0x2F000+0x2000 in 64
// KiB units becomes 0x20000 to 0x40000. Large units take the aligned middle and small ones the
// edges: 0x30000 to 0x90000 with 256 KiB sectors gives one sector at 0x40000 and 64 KiB in 4 KiB
// units on either side.
TEST(ErasePlan, CoversTheNamedSpanExactlyWithTheDevicesUnits) {
    using Pieces = std::vector<ErasePiece>;
    struct Case {
        const char *name;
        uint32_t address, length, nominal, large, small;
        bool useLarge;
        // nullopt is a refusal; an empty list is a valid plan with nothing to do, which a length
        // of 0 gets even where no unit would fit.
        std::optional<Pieces> plan;
    } cases[] = {
        {"usual units: one request as before", 0x2F000, 0x2000, 64 * K, 64 * K, 4 * K, true,
         Pieces{{0x20000, 0x20000, 64 * K}}},
        {"usual units, 4 KiB call", 0x1FFF, 2, 4 * K, 64 * K, 4 * K, false,
         Pieces{{0x1000, 0x2000, 4 * K}}},
        {"256 KiB sectors: a 64 KiB block in small units", 0x10000, 0x10000, 64 * K, 256 * K, 4 * K,
         true, Pieces{{0x10000, 0x10000, 4 * K}}},
        {"256 KiB sectors: whole sectors inside, small at the edges", 0x30000, 0x60000, 64 * K,
         256 * K, 4 * K, true,
         Pieces{{0x30000, 0x10000, 4 * K}, {0x40000, 0x40000, 256 * K}, {0x80000, 0x10000, 4 * K}}},
        {"128 KiB sectors: a whole sector", 0x20000, 0x20000, 64 * K, 128 * K, 4 * K, true,
         Pieces{{0x20000, 0x20000, 128 * K}}},
        {"32 KiB large unit covers 64 KiB", 0x10000, 1, 64 * K, 32 * K, 4 * K, true,
         Pieces{{0x10000, 0x10000, 32 * K}}},
        {"4 KiB call never uses the large unit", 0, 0x40000, 4 * K, 64 * K, 4 * K, false,
         Pieces{{0, 0x40000, 4 * K}}},
        {"no unit fits a 64 KiB block", 0x10000, 0x10000, 64 * K, 256 * K, 128 * K, true,
         std::nullopt},
        {"no unit fits a 4 KiB unit", 0x1000, 1, 4 * K, 64 * K, 8 * K, false, std::nullopt},
        {"nothing to erase", 0x1234, 0, 64 * K, 256 * K, 128 * K, true, Pieces{}},
        {"the span leaves 32-bit addresses", 0xFFFFF000, 0x2000, 4 * K, 64 * K, 4 * K, false,
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the comparison
        // covers the order of the pieces as well as their units.
        EXPECT_EQ(planErase(c.address, c.length, c.nominal, c.large, c.small, c.useLarge), c.plan);
    }
}

}  // namespace
}  // namespace vtl::link
