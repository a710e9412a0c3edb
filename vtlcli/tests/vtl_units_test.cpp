// vtl's own small parts: numbers as the bench types them, JSON text, and
// the command line's words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vtl_error.h"
#include "vtl_json.h"
#include "vtl_numbers.h"
#include "vtl_options.h"

namespace vtlcli {
namespace {

using ::testing::HasSubstr;

// The whole text has to be a number: a suffix multiplies by 1024 or 1048576 in either case, and
// stray characters or overflow give no value. 17592186044416 is 2^44, so with M it reaches 2^64,
// one past the range; one less gives 2^64 - 2^20, which is UINT64_MAX - 1048575.
TEST(VtlNumbers, DecimalHexAndSuffixes) {
    const struct {
        const char *text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"65536", 65536},
        {"0x10000", 65536},
        {"0X1fF", 0x1FF},
        {"64k", 65536},
        {"64K", 65536},
        {"1M", 1048576},
        {"0x40k", 65536},
        {"4m", 4194304},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"17592186044416M", std::nullopt},       // 2^64 with the suffix
        {"17592186044415M", UINT64_MAX - 1048575},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
        {"1.5k", std::nullopt},
        {"64kb", std::nullopt},
        {"0x10g", std::nullopt},
        {"12 ", std::nullopt},
        {"010", 10},  // decimal, not octal
    };
    for (const auto &c : cases) EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
}

// The error is caught by hand because both its exit status and its text are checked; FAIL covers
// the case that nothing is thrown.
TEST(VtlNumbers, ABadArgumentIsNamedAndEndsWithStatusTwo) {
    try {
        numberArgument("LEN", "12q");
        FAIL() << "no error";
    } catch (const VtlError &e) {
        EXPECT_EQ(e.status(), kExitWrong);
        EXPECT_THAT(e.what(), HasSubstr("LEN '12q' is not a number"));
    }
    EXPECT_THROW(numberArgument("ADDR", "4G"), VtlError);  // past 32 bits
    // The largest value that fits in 32 bits is still accepted.
    EXPECT_EQ(numberArgument("ADDR", "0xFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(secondsArgument("--timeout", "0.5"), 0.5);
    EXPECT_THROW(secondsArgument("--timeout", "-1"), VtlError);
    EXPECT_THROW(secondsArgument("--timeout", "5s"), VtlError);
}

TEST(VtlJson, StringsAreAlwaysValidJson) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nend\r\t", "\"line\\nend\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // UTF-8 kept
        {"bad \xff byte", "\"bad \\ufffd byte\""},      // not UTF-8
        {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},     // a sequence cut short
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
    };
    for (const auto &c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.text;
    // Members come out in the order they were added.
    EXPECT_EQ(JsonObject()
                  .add("a", uint64_t(1))
                  .add("b", true)
                  .addNull("c")
                  .add("d", std::vector<std::string>{"x", "y"})
                  .add("e", 0.25)
                  .text(),
              "{\"a\":1,\"b\":true,\"c\":null,\"d\":[\"x\",\"y\"],\"e\":0.25}");
}

TEST(VtlOptions, GlobalOptionsStandAnywhereBeforeTheEnd) {
    vtlflash::StdioConsole out(stdout), err(stderr);
    vtlflash::SteadyTimeSource time;
    vtlflash::SystemSleeper sleeper;
    VtlPlatform platform{out, err, time, sleeper, {{"VTL_PORT", "/dev/ttyUSB3"}}, false, {}};
    // Options stand before and after the command here, with values both joined by = and given as
    // the next word.
    VtlOptions o = parseOptions(
        {"--json", "write", "0", "a.bin", "--port=/dev/ttyACM0", "-b", "115200", "--", "--quiet"},
        platform);
    EXPECT_TRUE(o.json);
    EXPECT_FALSE(o.quiet);  // after "--": the command's word
    EXPECT_EQ(o.command, "write");
    // The command line wins over VTL_PORT; without --port the environment's value is used, as the
    // info line below shows.
    EXPECT_EQ(o.portChoice.port, "/dev/ttyACM0");
    EXPECT_EQ(o.portChoice.baud, 115200);
    EXPECT_EQ(o.words, (std::vector<std::string>{"0", "a.bin", "--", "--quiet"}));
    EXPECT_EQ(parseOptions({"info"}, platform).portChoice.port, "/dev/ttyUSB3");
    EXPECT_TRUE(parseOptions({}, platform).help);
    // A value option at the end of the line has no value to take.
    EXPECT_THROW(parseOptions({"--port"}, platform), VtlError);
    EXPECT_THROW(parseOptions({"--baud", "100", "info"}, platform), VtlError);

    // The two lists name the options that take a value and those that are plain flags; an option
    // in neither is an error, and so is a value option with nothing after it.
    const CommandArgs args =
        scanCommand("monitor", {"--until=^app", "--timeout", "3", "--no-reset"},
                    {"--until", "--timeout"}, {"--no-reset"});
    EXPECT_EQ(args.values.at("--until"), "^app");
    EXPECT_EQ(args.values.at("--timeout"), "3");
    EXPECT_TRUE(args.flags.count("--no-reset"));
    EXPECT_THROW(scanCommand("info", {"--frob"}, {}), VtlError);
    EXPECT_THROW(scanCommand("flash", {"fw.img", "-s"}, {"-s"}), VtlError);
}

}  // namespace
}  // namespace vtlcli
