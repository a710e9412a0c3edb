// Listen addresses, token files and the checks on every request.
#include "access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace station::web {
namespace {

// Tables of inputs pin down the access rules: which listen addresses parse, which hosts count as
// loopback, which Authorization and Host headers pass, and which token files are taken. All but
// the last test work on strings alone; that one writes real files to a temporary folder, so it
// depends on file modes and on the user running it. Parsers refuse with AccessError, while the
// checks return false.
TEST(ListenAddress, ReadsHostAndPortOrRefusesWithTheReason) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        int port;
    };
    // Ports 0 and 65535 are the accepted ends of the range, with -1 and 65536 just outside it. An
    // IPv6 host needs brackets in the text but comes back without them.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {":9100", "127.0.0.1", 9100},  // no host: loopback, never every address
        {"[::1]:0", "::1", 0},
        {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"8080", nullptr, 0},
        {"localhost:", nullptr, 0},
        {"localhost:http", nullptr, 0},
        {"localhost:65536", nullptr, 0},
        {"localhost:-1", nullptr, 0},
        {"::1:8080", nullptr, 0},  // ambiguous without brackets
        {"[::1:8080", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.host) {
            const ListenAddress a = parseListenAddress(c.text);
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            EXPECT_THROW(parseListenAddress(c.text), AccessError);
        }
    }
}

TEST(ListenAddress, LoopbackIsOnlyThisMachine) {
    for (const char *host : {"127.0.0.1", "127.8.9.10", "localhost", "::1"})
        EXPECT_TRUE(isLoopback(host)) << host;
    for (const char *host : {"0.0.0.0", "128.0.0.1", "10.0.0.1", "127.0.0", "127.0.0.256",
                             "127.0.0.1.example.net", "localhost.example.net", "::", ""})
        EXPECT_FALSE(isLoopback(host)) << host;
}

TEST(Authorization, AcceptsTheTokenAsBearerOrBasicPasswordOnly) {
    const std::string token = "s3cret-token-0123456789";
    struct Case {
        std::string header;
        bool accepted;
    };
    // The scheme's case and a trailing space do not matter, and the user part of a Basic pair may
    // be anything, even empty. Tokens one character longer or shorter are refused, which catches a
    // comparison of prefixes only.
    const Case cases[] = {
        {"Bearer s3cret-token-0123456789", true},
        {"bearer s3cret-token-0123456789 ", true},
        // "user:s3cret-token-0123456789" and ":s3cret-token-0123456789"
        {"Basic dXNlcjpzM2NyZXQtdG9rZW4tMDEyMzQ1Njc4OQ==", true},
        {"Basic OnMzY3JldC10b2tlbi0wMTIzNDU2Nzg5", true},
        // "s3cret-token-0123456789" with no user part: not a Basic pair
        {"Basic czNjcmV0LXRva2VuLTAxMjM0NTY3ODk=", false},
        // "user:s3cret-token-012345678" (one character short)
        {"Basic dXNlcjpzM2NyZXQtdG9rZW4tMDEyMzQ1Njc4", false},
        {"Basic !!!!", false},
        {"Bearer s3cret-token-01234567890", false},
        {"Bearer s3cret-token-012345678", false},
        {"Bearer ", false},
        {"s3cret-token-0123456789", false},
        {"Token s3cret-token-0123456789", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(authorizationCarries(c.header, token), c.accepted) << c.header;
}

TEST(Authorization, HostHeaderMustNameLoopbackWithoutAToken) {
    for (const char *host :
         {"localhost:8080", "127.0.0.1", "127.0.0.1:80", "[::1]:9100", "localhost"})
        EXPECT_TRUE(hostHeaderIsLoopback(host)) << host;
    // The host has to match as a whole: a prefix test would let localhost.evil.example through.
    for (const char *host : {"evil.example:8080", "localhost.evil.example",
                             "127.0.0.1.evil.example", "[::2]:80", "10.1.2.3:8080", ""})
        EXPECT_FALSE(hostHeaderIsLoopback(host)) << host;
}

// A token file is held as a private key is: the user's own, private, one
// line of token characters; anything else is refused, saying why.
TEST(TokenFile, OnlyAPrivateFileOfOneStrongTokenIsTaken) {
    testsupport::TempDir dir("vtl-web");
    struct Case {
        std::string contents;
        mode_t mode;
        const char *token;  // nullptr: refused with `why`
        // Only a part of the expected message, so the wording around it may change.
        const char *why;
    };
    const Case cases[] = {
        {"0123456789abcdef\n", 0600, "0123456789abcdef", nullptr},
        {"0123456789abcdef", 0400, "0123456789abcdef", nullptr},
        {"0123456789abcdef\r\n", 0600, "0123456789abcdef", nullptr},
        {"0123456789abcdef\n", 0640, nullptr, "group or others"},
        {"0123456789abcdef\n", 0604, nullptr, "group or others"},
        {"0123456789abcdef\n", 0620, nullptr, "group or others"},
        {"0123456789abcdef\nsecond line\n", 0600, nullptr, "more than one line"},
        {"0123456789abcde\n", 0600, nullptr, "too short"},  // 15 characters
        {"", 0600, nullptr, "no token"},
        {"\n0123456789abcdef\n", 0600, nullptr, "more than one line"},
        {" 0123456789abcdef\n", 0600, nullptr, "printable"},
        {std::string("0123456789\x01abcdef\n"), 0600, nullptr, "printable"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents);
        // A new file for each case: one left at mode 0400 could not be opened for writing again by
        // an ordinary user.
        const std::string path = dir.path() + "/token" + std::to_string(n++);
        std::ofstream(path, std::ios::binary) << c.contents;
        // The mode is set after writing, since the umask shapes the mode at creation and a 0400
        // file must be filled first. The temporary stream above has closed the file by now.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.token) {
            EXPECT_EQ(readTokenFile(path), c.token);
            continue;
        }
        // EXPECT_THROW would not show the message, which has to name the right reason; otherwise a
        // file refused on other grounds would pass.
        try {
            readTokenFile(path);
            ADD_FAILURE() << "taken";
        } catch (const AccessError &e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
    // Not files of the user's own, or not regular files (a FIFO must not
    // hold the start).
    const std::string fifo = dir.path() + "/fifo", theirs = dir.path() + "/theirs";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so such
    // an open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(theirs) << "0123456789abcdef\n";
    ::chmod(theirs.c_str(), 0600);
    std::vector<std::string> refused{dir.path() + "/missing", fifo, dir.path(), "/etc/passwd"};
    // Giving a file away normally takes root, so this case is added only if the chown worked.
    // Under its original owner the file would be acceptable and the check below would fail.
    if (::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0) refused.push_back(theirs);
    for (const std::string &path : refused) EXPECT_THROW(readTokenFile(path), AccessError) << path;
}

}  // namespace
}  // namespace station::web
