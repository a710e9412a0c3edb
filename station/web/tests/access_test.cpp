// Listen addresses, token files and the checks on every request.
#include "access.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace station::web {
namespace {

// Checks the access rules through tables of inputs: listen addresses, loopback names, the
// Authorization and Host headers, and token files. Each table puts accepted values next to near
// misses, so a looser comparison fails a row. Parsers report a refusal by throwing AccessError,
// while the header checks return false.
TEST(ListenAddress, ReadsHostAndPortOrRefusesWithTheReason) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        int port;
    };
    // Port 0 and 65535 are the accepted ends of the range; 65536 and -1 fall just outside.
    // Brackets are removed from the host, so "[::1]:0" gives "::1".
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
        // The port in a refused row is only a filler and is not compared.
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
    // The scheme ignores case, a trailing space is dropped, and the Basic user name may be
    // anything or empty. Tokens one character longer or shorter fail, so the whole value must
    // match. Undecodable Basic data is refused without an exception.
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
    // The port is optional and does not affect the answer; an IPv6 host comes in brackets.
    for (const char *host :
         {"localhost:8080", "127.0.0.1", "127.0.0.1:80", "[::1]:9100", "localhost"})
        EXPECT_TRUE(hostHeaderIsLoopback(host)) << host;
    for (const char *host : {"evil.example:8080", "localhost.evil.example",
                             "127.0.0.1.evil.example", "[::2]:80", "10.1.2.3:8080", ""})
        EXPECT_FALSE(hostHeaderIsLoopback(host)) << host;
}

TEST(TokenFile, FirstLineTrimmedAndWeakTokensRefused) {
    testsupport::TempDir dir("vtl-web");
    struct Case {
        std::string contents;
        const char *token;  // nullptr: refused
    };
    // Sixteen characters pass and fifteen do not. The control character row has 17, so its length
    // is not the cause. It is split into two literals because \x would take the hex digits a to f
    // that follow.
    const Case cases[] = {
        {"0123456789abcdef\n", "0123456789abcdef"},
        {"  0123456789abcdef \r\nsecond line\n", "0123456789abcdef"},
        {"0123456789abcde\n", nullptr},  // 15 characters
        {"", nullptr},
        {"\n0123456789abcdef\n", nullptr},  // the first line is the token
        {std::string("0123456789\x01"
                     "abcdef\n"),
         nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string path = dir.path() + "/token" + std::to_string(n++);
        // Binary mode keeps \r\n as written. The temporary stream closes at the end of this
        // statement, so the contents are on file before readTokenFile opens it.
        std::ofstream(path, std::ios::binary) << c.contents;
        if (c.token)
            EXPECT_EQ(readTokenFile(path), c.token);
        else
            EXPECT_THROW(readTokenFile(path), AccessError) << c.contents;
    }
    // An unreadable path throws the same type as a bad token, so callers handle one error.
    EXPECT_THROW(readTokenFile(dir.path() + "/missing"), AccessError);
}

}  // namespace
}  // namespace station::web
