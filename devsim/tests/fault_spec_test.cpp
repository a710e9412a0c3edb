/*
 * Checks the text form of faults in both directions: parsing good and bad texts, the number parser
 * with its limit, and formatting. The first two tests use hand-written texts, while the last walks
 * the table from faultKinds(), so a new row is covered without a new case. Together they hold the
 * parser, the formatter and the table to the same names and forms.
 */
#include "fault_spec.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace devsim {
namespace {

using Kind = FaultSpec::Kind;

// The expected result for one text. Fields that the kind's form does not carry are expected to be
// 0, so the parser must not leave them unset.
struct GoodSpec {
    const char *text;
    Kind kind;
    uint32_t address;
    uint32_t count;
    double rate;
};

TEST(FaultSpecTest, ParsesEveryKindInDecimalAndHex) {
    const GoodSpec cases[] = {
        {"erase@0x10000:2", Kind::kErase, 0x10000, 2, 0},
        {"erase4k@4096:1", Kind::kErase4k, 4096, 1, 0},
        {"write@0X1f:0x10", Kind::kWrite, 0x1f, 16, 0},
        {"read@0:1", Kind::kRead, 0, 1, 0},
        {"write-lie@0x20000:3", Kind::kWriteLie, 0x20000, 3, 0},
        {"random:0.05", Kind::kRandom, 0, 0, 0.05},
        {"corrupt-read@0xFFFFFFFF:4294967295", Kind::kCorruptRead, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {"mute:3", Kind::kMute, 0, 3, 0},
        {"mute:0x0", Kind::kMute, 0, 0, 0},
        {"noise:0.01", Kind::kNoise, 0, 0, 0.01},
        {"drop:1", Kind::kDrop, 0, 0, 1.0},
        {"drop:.5", Kind::kDrop, 0, 0, 0.5},
        {"power@erase:0x11000:2", Kind::kPowerErase, 0x11000, 2, 0},
        {"power@write:100:1", Kind::kPowerWrite, 100, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto spec = parseFaultSpec(c.text, error);
        ASSERT_TRUE(spec.has_value()) << error;
        EXPECT_EQ(spec->kind, c.kind);
        EXPECT_EQ(spec->address, c.address);
        EXPECT_EQ(spec->count, c.count);
        EXPECT_DOUBLE_EQ(spec->rate, c.rate);
        const std::string text = c.text;
        // The power kinds have an '@' inside their name, so there the name ends at the first ':':
        // "power@erase:0x11000:2" gives "power@erase". For the others it ends at the first '@' or
        // ':', as in "erase" or "mute".
        const size_t nameEnd =
            text.rfind("power@", 0) == 0 ? text.find(':') : text.find_first_of("@:");
        EXPECT_STREQ(faultKindName(spec->kind), text.substr(0, nameEnd).c_str());
    }
}

TEST(FaultSpecTest, RejectsMalformedTextsWithAMessageNamingThem) {
    // Covers names in the wrong case, spaces, signs, missing parts, a form that belongs to another
    // kind, and numbers one above 32 bits. Rates must be plain decimals from 0 to 1, without sign
    // or exponent. The power kinds refuse a last number of 0, which "mute" accepts.
    const char *cases[] = {
        "",
        "erase",
        "flash@1:1",
        " erase@1:1",
        "Erase@1:1",
        "erase@1",
        "erase@:1",
        "erase@0x:1",
        "erase@1:",
        "erase@-1:1",
        "erase@+1:1",
        "erase@0x100000000:1",
        "erase@1:4294967296",
        "erase@1:2:3",
        "erase@1 :2",
        "write:3",
        "read@0x1g:1",
        "mute@1:2",
        "mute:",
        "mute:x",
        "noise",
        "noise:",
        "noise:1.5",
        "noise:-0.1",
        "noise:1e-3",
        "noise:0.1.2",
        "drop:.",
        "drop@1:0.5",
        "power@erase:1:0",
        "power@erase:1",
        "power@erase@1:1",
        "power@write:x:1",
        "power:1:1",
        "power@read:1:1",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseFaultSpec(text, error).has_value());
        EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
    }
}

TEST(FaultSpecTest, ParseUnsignedHonoursTheLimit) {
    // The limit itself is allowed, even when it is 0.
    EXPECT_EQ(parseUnsigned("0", 0), 0u);
    EXPECT_EQ(parseUnsigned("0x10", 16), 16u);
    EXPECT_FALSE(parseUnsigned("0x11", 16).has_value());
    EXPECT_EQ(parseUnsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    // This is 2^64, which wraps to 0 in 64 bits and would then pass the limit, so overflow must be
    // noticed while the digits are read. The 17-digit hexadecimal value below would wrap to
    // UINT64_MAX in the same way.
    EXPECT_FALSE(parseUnsigned("18446744073709551616", UINT64_MAX).has_value());
    EXPECT_EQ(parseUnsigned("0xffffffffffffffff", UINT64_MAX), UINT64_MAX);
    EXPECT_FALSE(parseUnsigned("0x1ffffffffffffffff", UINT64_MAX).has_value());
    EXPECT_EQ(parseUnsigned("007", 100), 7u);  // leading zeros are decimal, not octal
    EXPECT_FALSE(parseUnsigned("0x", UINT64_MAX).has_value());
    EXPECT_FALSE(parseUnsigned("12k", UINT64_MAX).has_value());
}

// The formatter writes what the parser reads back as the same spec, for
// every kind of the table, the extremes of each number and rates that need
// many digits; every enumerator has its own row and name.
TEST(FaultSpecTest, FormatRoundTripsThroughTheParserForEveryKind) {
    std::set<std::string> names;
    std::set<Kind> kinds;
    for (const FaultKindInfo &info : faultKinds()) {
        SCOPED_TRACE(info.name);
        EXPECT_TRUE(names.insert(info.name).second) << "a name used twice";
        EXPECT_TRUE(kinds.insert(info.kind).second) << "a kind listed twice";
        // Compares addresses: the lookup must return the table's own row, not a copy. The loop
        // variable has to be a reference for this.
        EXPECT_EQ(&faultKindInfo(info.kind), &info);
        std::vector<FaultSpec> specs;
        // Only the fields that the form can express are set; a value in any other would be lost in
        // the text and fail the comparison.
        switch (info.form) {
            case FaultForm::kAddressCount:
                specs = {{info.kind, 0, 0, 0},
                         {info.kind, 0xFFFFFFFF, 0xFFFFFFFF, 0},
                         {info.kind, 0x1234, 7, 0}};
                break;
            case FaultForm::kCount:
                specs = {{info.kind, 0, 0, 0}, {info.kind, 0, 0xFFFFFFFF, 0}};
                break;
            case FaultForm::kAddressNth:
                // Starts at 1 because the parser refuses 0 for this form.
                specs = {{info.kind, 0, 1, 0},
                         {info.kind, 0xFFFFFFFF, 0xFFFFFFFF, 0},
                         {info.kind, 0x11000, 3, 0}};
                break;
            case FaultForm::kRate:
                // 1e-9 must be written without an exponent, which the parser refuses, and 0.1 +
                // 0.2 needs 17 significant digits to come back as the same double.
                for (double rate : {0.0, 1.0, 0.5, 1e-9, 0.1 + 0.2, 2.0 / 3.0})
                    specs.push_back({info.kind, 0, 0, rate});
                break;
        }
        for (const FaultSpec &spec : specs) {
            const std::string text = formatFaultSpec(spec);
            SCOPED_TRACE(text);
            EXPECT_EQ(text.rfind(std::string(info.name), 0), 0u);
            std::string error;
            const auto back = parseFaultSpec(text, error);
            ASSERT_TRUE(back.has_value()) << error;
            // Exact equality on purpose: a rate that is merely close means that digits were lost.
            EXPECT_TRUE(*back == spec) << back->rate << " vs " << spec.rate;
        }
    }
    // Counts on kPowerWrite being the last enumerator and on values that run from 0 without gaps;
    // a kind added after it needs this line changed.
    EXPECT_EQ(kinds.size(), static_cast<size_t>(Kind::kPowerWrite) + 1) << "a kind without a row";
}

}  // namespace
}  // namespace devsim
