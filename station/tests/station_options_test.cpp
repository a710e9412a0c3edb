// The station's options and channel file: what is taken, and mistakes named
// by option or by file line and column.
#include "station_options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "channel_file.h"
#include "temp_dir.h"

namespace station {
namespace {

// Puts a program name in front of the arguments, because parseCommandLine takes the whole argument
// vector, name included. Without it the first real option would sit in the name's place. The
// vector is taken by value, so the caller's list stays unchanged and can be printed when a check
// fails.
std::vector<std::string> argv(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "vtl-station");
    return rest;
}

// Turns the outcome of a parse into one string that the tables below can compare. Only UsageError
// is caught; another exception type escapes and fails the test that called.
std::string usageErrorOf(const std::vector<std::string> &args) {
    try {
        parseCommandLine(argv(args));
    } catch (const UsageError &error) {
        return error.what();
    }
    // None of the expected fragments occurs in this text, so a mistake that is wrongly let through
    // fails the search and shows up as "(accepted)" in the failure output.
    return "(accepted)";
}

TEST(StationCommandLine, TakesPortsAndOptions) {
    // Mixes the long --port with the short -p, so both spellings must add to the same channel
    // list, in the order given.
    const CommandLine cl = parseCommandLine(argv({"--image",
                                                  "fw.vimg",
                                                  "--port",
                                                  "/dev/ttyUSB0",
                                                  "-p",
                                                  "rfc2217://h:4001",
                                                  "-k",
                                                  "3",
                                                  "-s",
                                                  "1",
                                                  "-b",
                                                  "115200",
                                                  "--jobs",
                                                  "4",
                                                  "--retries",
                                                  "2",
                                                  "--serial-at",
                                                  "0x1ff000",
                                                  "--serial-journal",
                                                  "j.jsonl",
                                                  "--serial-first",
                                                  "1000",
                                                  "--loop",
                                                  "--units",
                                                  "10",
                                                  "--expect-sha256",
                                                  std::string(64, 'A'),
                                                  "--skip-unchanged"}));
    // A reference into cl, which therefore has to stay a named local for the rest of the test.
    const StationConfig &c = cl.config;
    // ASSERT rather than EXPECT: the lines below index the list, and going on with fewer than two
    // channels would read past its end.
    ASSERT_EQ(c.channels.size(), 2u);
    EXPECT_EQ(c.channels[1].name, "rfc2217://h:4001");  // the name defaults to the port
    // Unit options given once on the command line go to the channels created by --port. The checks
    // read some from the first channel and skipUnchanged from the second.
    EXPECT_EQ(c.channels[0].options.imagePath, "fw.vimg");
    EXPECT_EQ(c.channels[0].options.verifyFlags, 3);
    EXPECT_EQ(c.channels[0].options.bootImageIndex, 1);
    EXPECT_EQ(c.channels[0].options.baudRate, 115200);
    EXPECT_TRUE(c.channels[1].options.skipUnchanged);
    EXPECT_EQ(c.jobs, 4);
    EXPECT_EQ(c.retries, 2);
    // Has to stop the test when no serial settings were made, since the next lines dereference
    // them.
    ASSERT_TRUE(c.serial);
    // The address was written in hexadecimal with its 0x prefix, while the other numbers are
    // decimal.
    EXPECT_EQ(c.serial->address, 0x1ff000u);
    EXPECT_EQ(c.serial->first, 1000u);
    EXPECT_TRUE(c.loop);
    EXPECT_EQ(c.units, 10u);
    // The digest was given in capitals and is kept in lower case, so code that compares it needs
    // just one form.
    EXPECT_EQ(c.expectSha256, std::string(64, 'a'));
}

// Each row is a command line with one thing wrong, so the message can be pinned to that mistake.
// Several values sit just past a limit: -k 4 where 3 is taken above, 0x1001 one byte after a
// sector start, and 4294967296, which is 2^32 and one more than 32 bits hold.
TEST(StationCommandLine, MistakesNameTheOption) {
    // A digest of valid length to spoil in two ways: one digit added gives 65 characters, and
    // dropping one digit before adding 'g' keeps 64 but with a character that is not hexadecimal.
    const std::string sha(64, '0');
    // The expected text is a fragment of the message, not the whole. A negative number is refused
    // as "not a number" rather than as out of range. In a failure rate P/N the upper limit of P
    // depends on the form: 99 for a percentage, N - 1 for a count, so 10/10 is refused with 9 as
    // the highest.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--image", "f", "--port", "a", "--bogus"}, "unknown option --bogus"},
        {{"--image", "f", "--port", "a", "-x"}, "unknown option -x"},
        {{"--image", "f", "--port"}, "--port needs an argument"},
        {{"--image", "f"}, "no channels"},
        {{"--port", "a"}, "--image FILE is required"},
        {{"--image", "f", "--port", "a", "--port", "a"}, "already the port of channel 'a'"},
        {{"--image", "f", "--port", "a", "-k", "4"}, "-k: 4 is out of range"},
        {{"--image", "f", "--port", "a", "-s", "x"}, "-s: 'x' is not a number"},
        {{"--image", "f", "--port", "a", "-b", "12"}, "-b: 12 is out of range"},
        {{"--image", "f", "--port", "a", "--jobs", "-1"}, "--jobs: '-1' is not a number"},
        {{"--image", "f", "--port", "a", "--units", "3"}, "--units needs --loop"},
        {{"--image", "f", "--port", "a", "--serial-at", "0x1000"}, "needs --serial-journal"},
        {{"--image", "f", "--port", "a", "--serial-at", "0x1001", "--serial-journal", "j"},
         "--serial-at: 0x1001 is not at the start of a 4 KiB sector"},
        {{"--image", "f", "--port", "a", "--serial-first", "5"},
         "--serial-first needs --serial-at"},
        {{"--image", "f", "--port", "a", "--expect-sha256", sha + "0"}, "not a SHA-256 digest"},
        {{"--image", "f", "--port", "a", "--expect-sha256", sha.substr(1) + "g"},
         "not a SHA-256 digest"},
        {{"--image", "f", "--port", "a", "--serial-at", "0", "--serial-journal", "j",
          "--serial-format", "bcd"},
         "--serial-format: 'bcd' is not one of"},
        {{"--image", "f", "--port", "a", "--channels", "c.toml"}, "cannot be used together"},
        {{"--image", "f", "--port", "a", "extra"}, "unexpected argument 'extra'"},
        {{"--image", "f", "--channels", "/nonexistent/c.toml"}, "--channels: cannot read"},
        {{"--image", "f", "--port", "a", "--http-token", "t"}, "--http-token needs --http"},
        {{"--image", "f", "--port", "a", "--serial-at", "0", "--serial-journal", "j",
          "--serial-first", "4294967296"},
         "--serial-first: 4294967296 does not fit a le32 serial number (at most 4294967295)"},
        {{"--image", "f", "--port", "a", "--serial-at", "0", "--serial-journal", "j",
          "--serial-format", "ascii", "--serial-first", "1000000000000000"},
         "--serial-first: 1000000000000000 is out of range"},
        {{"--image", "f", "--port", "a", "--serial-at", "0", "--serial-journal", "j",
          "--serial-first", "-3"},
         "--serial-first: '-3' is not a number"},
        {{"--image", "f", "--port", "a", "--max-failures", "-1"}, "--max-failures: '-1' is not"},
        {{"--image", "f", "--port", "a", "--max-failure-rate", "20%"}, "'20%' is not P/N"},
        {{"--image", "f", "--port", "a", "--max-failure-rate", "100%/10"},
         "--max-failure-rate (P): 100 is out of range (0 to 99)"},
        {{"--image", "f", "--port", "a", "--max-failure-rate", "10/10"},
         "--max-failure-rate (P): 10 is out of range (0 to 9)"},
        {{"--image", "f", "--port", "a", "--max-failure-rate", "1/0"},
         "--max-failure-rate (N): 0 is out of range"},
    };
    for (const auto &c : cases) {
        const std::string error = usageErrorOf(c.args);
        // EXPECT lets the remaining rows run after a failure, and the printed arguments tell which
        // row it was.
        EXPECT_NE(error.find(c.expected), std::string::npos)
            << "args: " << testing::PrintToString(c.args) << "\nerror: " << error;
    }
}

TEST(StationCommandLine, SamePortWrittenTwoWaysIsOnePort) {
    testsupport::TempDir dir("vtl-station-cl");
    // An empty ordinary file stands in for the device; the check needs a path that exists and a
    // link to it, not a serial port.
    const std::string target = dir.write("ttyX", {});
    std::filesystem::create_symlink(target, dir / "by-id-link");
    // The two paths differ as text, so the duplicate is found only if the link is followed to its
    // target.
    EXPECT_NE(usageErrorOf({"--image", "f", "--port", target, "--port", dir.path("by-id-link")})
                  .find("already the port"),
              std::string::npos);
    // Neither capitals in the scheme nor a trailing slash makes a different endpoint.
    EXPECT_NE(usageErrorOf({"--image", "f", "--port", "TCP://h:1", "--port", "tcp://h:1/"})
                  .find("already the port"),
              std::string::npos);
    // One endpoint by two names, whatever the protocol on top; another port
    // of the same host is another channel.
    EXPECT_NE(usageErrorOf({"--image", "f", "--port", "tcp://localhost:4001", "--port",
                            "rfc2217://127.0.0.1:4001"})
                  .find("already the port of channel 'tcp://localhost:4001'"),
              std::string::npos);
    EXPECT_EQ(usageErrorOf({"--image", "f", "--port", "tcp://localhost:4001", "--port",
                            "tcp://127.0.0.1:4002"}),
              "(accepted)");
}

TEST(StationCommandLine, BlockingRules) {
    // Calls parseCommandLine directly, so the program name is written into the list here instead
    // of coming from argv(). A UsageError is not caught and would fail the test.
    const auto config = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"vtl-station", "--image", "f", "--port", "a"};
        args.insert(args.end(), extra.begin(), extra.end());
        return parseCommandLine(args).config;
    };
    // The values in force with no blocking option given: a limit of 3 failures, and a window of 0
    // because no failure rate was set.
    EXPECT_EQ(config({}).maxFailures, 3);
    EXPECT_EQ(config({}).failureRateWindow, 0u);
    // Zero is a valid setting, unlike the -1 refused in the table of mistakes.
    EXPECT_EQ(config({"--max-failures", "0"}).maxFailures, 0);
    // The percentage is stored as written: 20%/50 gives limit 20, window 50 and the percent flag,
    // not a limit converted to 10 units. Code that reads failureRateLimit must look at the flag
    // first.
    const StationConfig percent = config({"--max-failure-rate", "20%/50"});
    EXPECT_EQ(percent.failureRateWindow, 50u);
    EXPECT_EQ(percent.failureRateLimit, 20);
    EXPECT_TRUE(percent.failureRatePercent);
    // The same field now holds a plain count, 4 units out of 10.
    const StationConfig count = config({"--max-failure-rate", "4/10"});
    EXPECT_EQ(count.failureRateLimit, 4);
    EXPECT_FALSE(count.failureRatePercent);
}

TEST(ChannelFile, ChannelsTakeTheirOwnOptionsOverTheDefaults) {
    UnitOptions defaults;
    defaults.imagePath = "main.vimg";
    defaults.verifyFlags = 1;
    const auto channels = parseChannelText(R"(
[[channel]]
name = "bay1"
port = "/dev/ttyUSB0"

[[channel]]
port = "tcp://fixture2:4002"
image = "special.vimg"
verify = 3
boot = 1
baud = 460800
skip_unchanged = true
)",
                                           "/srv/line/channels.toml", defaults);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].name, "bay1");
    // The default image keeps its path as given; only an image named in the channel file is placed
    // relative to that file's directory.
    EXPECT_EQ(channels[0].options.imagePath, "main.vimg");
    EXPECT_EQ(channels[0].options.verifyFlags, 1);
    EXPECT_EQ(channels[0].sourceLine, 2);
    EXPECT_EQ(channels[1].options.imagePath, "/srv/line/special.vimg");  // beside the file
    EXPECT_EQ(channels[1].options.verifyFlags, 3);
    EXPECT_EQ(channels[1].options.bootImageIndex, 1);
    EXPECT_EQ(channels[1].options.baudRate, 460800);
    // Settings of the second channel must not reach the first, which keeps the default.
    EXPECT_FALSE(channels[0].options.skipUnchanged);
    EXPECT_TRUE(channels[1].options.skipUnchanged);
}

// A channel's TLS settings become its URL's query: files beside the
// channel file, the bytes a query cannot hold escaped; the port itself, as
// shown and recorded, stays as written.
TEST(ChannelFile, TlsSettingsGoIntoTheUrlTheLibraryOpens) {
    UnitOptions defaults;
    defaults.imagePath = "main.vimg";
    const auto channels = parseChannelText(R"(
[[channel]]
port = "rfc2217+tls://rack1:4001"
tls_ca = "pki/ca.pem"
tls_cert = "/etc/vtl/bay 1&2.crt"
tls_key = "/etc/vtl/bay1.key"
tls_pin = "AB:CD"
tls_name = "rack1.example"

[[channel]]
port = "/dev/ttyUSB0"
)",
                                           "/srv/line/channels.toml", defaults);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].port, "rfc2217+tls://rack1:4001");
    // The query has a fixed order, with name before pin although the file has them the other way
    // round. In the certificate path the space becomes %20 and the ampersand %26; a bare ampersand
    // would end the value and start a new parameter. Slashes and colons stay. The relative CA path
    // is joined to /srv/line, while the absolute ones are kept.
    EXPECT_EQ(channels[0].openPath(),
              "rfc2217+tls://rack1:4001?ca=/srv/line/pki/ca.pem&cert=/etc/vtl/bay%201%262.crt"
              "&key=/etc/vtl/bay1.key&name=rack1.example&pin=AB:CD");
    // Without TLS settings nothing is appended, and the path to open equals the port.
    EXPECT_EQ(channels[1].openPath(), "/dev/ttyUSB0");
}

TEST(ChannelFile, MistakesNameLineAndColumn) {
    // Lines and columns count from 1. An unknown key is reported at the key, as with the indented
    // speed at column 3; a bad value at the value, so the 5 in "port = 5" is at column 8; a
    // missing port at the header of its table, since there is no key to point to.
    const struct {
        const char *text;
        std::string expected;
    } cases[] = {
        {"[[channel]]\nport = \"/dev/a\"\nname = \"x\n", "c.toml:3:"},  // unterminated string
        {"[[channel]]\nport = \"/dev/a\"\n  speed = 9600\n", "c.toml:3:3: unknown key 'speed'"},
        {"[[channel]]\nport = 5\n", "c.toml:2:8: 'port' must be a string"},
        {"[[channel]]\nport = \"/dev/a\"\nverify = 9\n",
         "c.toml:3:10: 'verify' = 9 is out of range"},
        {"[[channel]]\nport = \"/dev/a\"\nskip_unchanged = 1\n",
         "c.toml:3:18: 'skip_unchanged' must be true or false"},
        {"[[channel]]\nname = \"x\"\n", "c.toml:1:1: channel without a port"},
        {"port = \"/dev/a\"\n", "c.toml:1:1: unknown key 'port'"},
        {"[channel]\nport = \"/dev/a\"\n", "write [[channel]] above each one"},
        {"# nothing\n", "no [[channel]] tables"},
        {"[[channel]]\nport = \"tcp://r:1\"\ntls_ca = \"ca.pem\"\n",
         "c.toml:3:10: TLS settings need a +tls URL (tcp://r:1 is not one)"},
        {"[[channel]]\nport = \"tcp+tls://r:1?pin=AA\"\ntls_ca = \"ca.pem\"\n",
         "c.toml:3:10: the port's URL has TLS settings of its own"},
        {"[[channel]]\nport = \"tcp+tls://r:1\"\ntls_password = \"x\"\n",
         "c.toml:3:1: unknown key 'tls_password' (TLS settings are tls_ca"},
    };
    for (const auto &c : cases) {
        // Set anew for each row, so a message from the row before cannot pass for this one. The
        // catch is repeated here because usageErrorOf() goes through the command line, not
        // parseChannelText.
        std::string error = "(accepted)";
        try {
            parseChannelText(c.text, "c.toml", UnitOptions{});
        } catch (const UsageError &e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << "\nerror: " << error;
    }
}

TEST(ChannelFile, DuplicatesInTheFileNameTheirLine) {
    testsupport::TempDir dir("vtl-station-cl");
    const std::string path = dir.path("line.toml");
    std::ofstream(path) << "[[channel]]\nport = \"/dev/a\"\n\n[[channel]]\nname = \"/dev/a\"\n"
                           "port = \"/dev/b\"\n\n[[channel]]\nport = \"/dev/a\"\n";
    EXPECT_NE(usageErrorOf({"--image", "f", "--channels", path}).find(path + ":4: two channels"),
              std::string::npos);
    // Opening the stream again empties the file, so the channels above are gone.
    std::ofstream(path) << "[[channel]]\nport = \"/dev/a\"\n[[channel]]\nport = \"/dev/b\"\n";
    // No --image is given and neither channel names one. The whole message is compared here: it
    // points at the first such channel, by its header line and default name.
    EXPECT_EQ(usageErrorOf({"--channels", path}),
              path + ":1: channel '/dev/a' has no image (give --image FILE)");
}

// --expect-boot and its companions: the pattern as a regular expression,
// the time to wait, the image -s selected; mistakes named.
TEST(StationCommandLine, BootExpectationAndItsMistakes) {
    const std::vector<std::string> base = {"--image", "f", "--port", "a"};
    // Copies the valid base and appends to it, so base can serve again for each row. The program
    // name is left out because argv() or usageErrorOf() adds it.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // No boot expectation exists unless it is asked for, so code using it has to test for that
    // first.
    EXPECT_FALSE(parseCommandLine(argv(base)).config.boot);
    const CommandLine cl =
        parseCommandLine(argv(with({"--expect-boot", "^app demo [0-9.]+ image", "--boot-timeout",
                                    "2.5", "--expect-boot-image", "auto"})));
    ASSERT_TRUE(cl.config.boot);
    EXPECT_EQ(cl.config.boot->pattern, "^app demo [0-9.]+ image");
    EXPECT_DOUBLE_EQ(cl.config.boot->timeoutSeconds, 2.5);
    EXPECT_TRUE(cl.config.boot->requireImage);
    // The pattern need not cover the whole line: the text after "image" is allowed to follow.
    EXPECT_TRUE(std::regex_search("app demo 1.4.0 image 1 unit 00", cl.config.boot->regex));
    // The same words behind "loader: " do not match, because ^ ties the pattern to the start of
    // the text.
    EXPECT_FALSE(std::regex_search("loader: app demo 1.4.0 image 1", cl.config.boot->regex));
    // The waiting time when --boot-timeout is absent is 10 seconds.
    EXPECT_DOUBLE_EQ(
        parseCommandLine(argv(with({"--expect-boot", "x"}))).config.boot->timeoutSeconds, 10.0);

    // The companion options are refused without --expect-boot. The timeout may have a fraction, as
    // 2.5 above, but zero and a trailing unit such as "5s" are refused. A broken pattern must come
    // out as a UsageError naming the option, since a plain std::regex_error would get past
    // usageErrorOf().
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {with({"--boot-timeout", "5"}), "--boot-timeout needs --expect-boot REGEX"},
        {with({"--expect-boot-image", "auto"}), "--expect-boot-image needs --expect-boot REGEX"},
        {with({"--expect-boot", "(app"}), "--expect-boot: '(app' is not a regular expression"},
        {with({"--expect-boot", "x", "--boot-timeout", "0"}), "--boot-timeout: '0' is not"},
        {with({"--expect-boot", "x", "--boot-timeout", "5s"}), "--boot-timeout: '5s' is not"},
        {with({"--expect-boot", "x", "--expect-boot-image", "1"}),
         "--expect-boot-image: '1' is not 'auto'"},
    };
    for (const auto &c : cases) {
        const std::string error = usageErrorOf(c.args);
        EXPECT_NE(error.find(c.expected), std::string::npos)
            << "args: " << testing::PrintToString(c.args) << "\nerror: " << error;
    }
}

}  // namespace
}  // namespace station
