// The telnet / COM-PORT-OPTION codec on plain byte strings: escaping both
// ways, option negotiation as a serial port server runs it, and input cut
// anywhere between reads.
#include "port/telnet_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtl::link::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t IAC = kIac;
constexpr uint8_t SB = kSb;
constexpr uint8_t SE = kSe;
constexpr uint8_t WILL = kWill;
constexpr uint8_t WONT = kWont;
constexpr uint8_t DO = kDo;
constexpr uint8_t DONT = kDont;
constexpr uint8_t COM = kOptComPort;

// What a server sends on connect (ser2net 4 with a telnet(rfc2217)
// accepter): WILL/DO SUPPRESS-GO-AHEAD, WILL ECHO, DONT ECHO, DO/WILL
// BINARY, DO COM-PORT-OPTION.
const Bytes kServerHello = {IAC, WILL, 3,  IAC, DO,  3,    IAC, WILL, 1,  IAC, DONT,
                            1,   IAC,  DO, 0,   IAC, WILL, 0,   IAC,  DO, COM};

// Both buffers gather over a whole feed(): decode() appends to them, so output from several pieces
// ends up joined in order.
struct Decoded {
    Bytes data;
    Bytes reply;
};

// Feeds `in` cut at `cuts` (offsets, ascending) into the codec.
Decoded feed(Codec &codec, const Bytes &in, const std::vector<size_t> &cuts = {}) {
    Decoded d;
    size_t from = 0;
    // Each pass hands over the bytes from the last cut up to this one, and the call after the loop
    // takes the rest. Six bytes with cuts {2, 3} go in as 2, 1 and 3 bytes; without cuts, one call
    // takes all. A cut below the previous one would wrap the unsigned length.
    for (size_t cut : cuts) {
        codec.decode(in.data() + from, cut - from, d.data, d.reply);
        from = cut;
    }
    codec.decode(in.data() + from, in.size() - from, d.data, d.reply);
    return d;
}

// start() has to run before the hello is fed: it marks our requests as pending, so the server's DO
// and WILL count as answers to them. The offer bytes themselves are dropped, since no real server
// reads them. The result has COM-PORT-OPTION and binary both ways agreed.
Codec agreedCodec() {
    Codec codec;
    Bytes offers;
    codec.start(offers);
    feed(codec, kServerHello);
    return codec;
}

TEST(TelnetCodec, NegotiatesASerialLinkWithAServerAndRefusesItsEcho) {
    Codec codec;
    Bytes offers;
    codec.start(offers);
    EXPECT_EQ(offers, (Bytes{IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, COM, IAC, DO, 0, IAC, DO, 3}));
    // Sending the offer is not agreement; that takes the server's DO.
    EXPECT_FALSE(codec.comPortAgreed());
    const Decoded d = feed(codec, kServerHello);
    // Our own offers answered: no reply, or the two sides would loop. Only
    // the server's ECHO is refused.
    EXPECT_EQ(d.reply, (Bytes{IAC, DONT, 1}));
    EXPECT_TRUE(d.data.empty());
    EXPECT_TRUE(codec.comPortAgreed());
    EXPECT_FALSE(codec.comPortRefused());
    EXPECT_TRUE(codec.binaryIn());
    EXPECT_TRUE(codec.binaryOut());
    // The same offers again change nothing and call for no answer but the
    // repeated refusal.
    EXPECT_EQ(feed(codec, kServerHello).reply, (Bytes{IAC, DONT, 1}));
}

TEST(TelnetCodec, AnswersOptionsItDoesNotOfferAndWithdrawalsOfAgreedOnes) {
    struct Case {
        const char *name;
        Bytes in;
        Bytes reply;
        // The state expected afterwards. Each case starts from true, false, true, true, so a row
        // with those values says that its input changed nothing.
        bool comPort, refused, binaryIn, binaryOut;
    };
    const Case cases[] = {
        {"unknown options are refused",
         {IAC, DO, 24, IAC, WILL, 5},
         {IAC, WONT, 24, IAC, DONT, 5},
         true,
         false,
         true,
         true},
        {"the server withdraws binary both ways",
         {IAC, DONT, 0, IAC, WONT, 0},
         {IAC, WONT, 0, IAC, DONT, 0},
         true,
         false,
         false,
         false},
        {"a refusal of something already off needs no answer",
         {IAC, DONT, 1, IAC, WONT, 24},
         {},
         true,
         false,
         true,
         true},
        {"the server turns COM-PORT-OPTION off",
         {IAC, DONT, COM},
         {IAC, WONT, COM},
         false,
         true,
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Negotiation state outlives a call, so each case needs its own codec. Starting from
        // agreed options also matters for the replies: DONT 0 withdraws something in force here
        // and must be confirmed with WONT 0, while as an answer to a pending offer it gets none.
        Codec codec = agreedCodec();
        const Decoded d = feed(codec, c.in);
        EXPECT_EQ(d.reply, c.reply);
        EXPECT_EQ(codec.comPortAgreed(), c.comPort);
        EXPECT_EQ(codec.comPortRefused(), c.refused);
        EXPECT_EQ(codec.binaryIn(), c.binaryIn);
        EXPECT_EQ(codec.binaryOut(), c.binaryOut);
    }
}

TEST(TelnetCodec, AServerWithoutComPortOptionOrBinaryIsSeenAsSuch) {
    Codec codec;
    Bytes offers;
    codec.start(offers);
    // These arrive while our requests are still pending, unlike the withdrawals in the test above.
    const Decoded d = feed(codec, {IAC, DONT, COM, IAC, WONT, 0, IAC, DONT, 0});
    EXPECT_TRUE(d.reply.empty());  // refusals of our own requests are final
    EXPECT_TRUE(codec.comPortRefused());
    EXPECT_FALSE(codec.comPortAgreed());
    EXPECT_FALSE(codec.binaryIn());
    EXPECT_FALSE(codec.binaryOut());
}

TEST(TelnetCodec, EscapesDataForSending) {
    struct Case {
        bool binary;
        Bytes in;
        Bytes out;
    };
    // 0xFF is doubled in both modes, so six bytes with three 0xFF become nine. Outside binary mode
    // each CR also gets a NUL right behind it, even as the last byte, without waiting to see what
    // follows.
    const Case cases[] = {
        {true,
         {0x00, 0xFF, 0x0D, 0x0A, 0xFF, 0xFF},
         {0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {false, {0x0D, 0xFF, 0x0D}, {0x0D, 0x00, 0xFF, 0xFF, 0x0D, 0x00}},
        {true, {}, {}},
    };
    for (const Case &c : cases) {
        // A codec that has negotiated nothing is in plain telnet mode.
        Codec codec = c.binary ? agreedCodec() : Codec{};
        Bytes out;
        codec.encodeData(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.out);
    }
}

TEST(TelnetCodec, ASendCutShortCountsOnlyDataBytesWhoseWholeEncodingWentOut) {
    const Bytes data = {0xFF, 0x01, 0x0D, 0x02};
    const Codec binary = agreedCodec();  // FF FF 01 0D 02
    const Codec plain;                   // FF FF 01 0D 00 02
    // The index is the number of encoded bytes sent. One byte of FF FF counts as no data, two as
    // one. In plain mode four sent bytes, FF FF 01 0D, still count as two, because the CR is
    // complete only with its NUL at five.
    const size_t binaryCounts[] = {0, 0, 1, 2, 3, 4};
    const size_t plainCounts[] = {0, 0, 1, 2, 2, 3, 4};
    for (size_t sent = 0; sent < std::size(binaryCounts); ++sent) {
        EXPECT_EQ(binary.dataBytesIn(data.data(), data.size(), sent), binaryCounts[sent]) << sent;
    }
    for (size_t sent = 0; sent < std::size(plainCounts); ++sent) {
        EXPECT_EQ(plain.dataBytesIn(data.data(), data.size(), sent), plainCounts[sent]) << sent;
    }
}

TEST(TelnetCodec, DecodesDataAndCommandsCutAnywhereBetweenReads) {
    struct Case {
        const char *name;
        bool binary;
        Bytes in;
        Bytes data;
        std::optional<uint32_t> baud;
    };
    // The baud rate travels as four bytes, highest first: 00 16 E3 60 is 0x16E360, or 1500000. In
    // the escaped case four IACs stand for two 0xFF value bytes, and only the fifth, followed by
    // SE, ends the block.
    const Case cases[] = {
        {"doubled IAC is one 0xFF", true, {1, IAC, IAC, IAC, IAC, 2}, {1, 0xFF, 0xFF, 2}, {}},
        {"commands without data vanish", true, {1, IAC, 241, 2, IAC, 249, 3}, {1, 2, 3}, {}},
        {"CR NUL is kept in binary mode",
         true,
         {0x0D, 0x00, 0x0D, 0x0A},
         {0x0D, 0x00, 0x0D, 0x0A},
         {}},
        {"CR NUL is CR in plain telnet",
         false,
         {0x0D, 0x00, 0x0D, 0x0A, 0x0D, IAC, IAC},
         {0x0D, 0x0D, 0x0A, 0x0D, 0xFF},
         {}},
        {"the answer to SET-BAUDRATE, between data",
         true,
         {7, IAC, SB, COM, 101, 0x00, 0x16, 0xE3, 0x60, IAC, SE, 8},
         {7, 8},
         1500000},
        {"an escaped 0xFF inside a subnegotiation",
         true,
         {IAC, SB, COM, 101, 0x00, 0x00, IAC, IAC, IAC, IAC, IAC, SE, 9},
         {9},
         0xFFFF},
        {"notifications and other options' subnegotiations",
         true,
         {IAC, SB, COM, 107, 0x30, IAC, SE, IAC, SB, 24, 1, IAC, SE, 5},
         {5},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every single cut, and one byte at a time, gives the same result.
        std::vector<std::vector<size_t>> splits{{}};
        // An input of n bytes is run n + 1 times: whole, with each of the n - 1 single cuts, and
        // byte by byte. Four bytes give {}, {1}, {2}, {3} and {1, 2, 3}. This puts a cut inside
        // every escape and command, where the codec must remember its place between calls.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.in.size(); ++i) {
            splits.push_back({i});
            everyByte.push_back(i);
        }
        splits.push_back(everyByte);
        for (const auto &cuts : splits) {
            Codec codec = c.binary ? agreedCodec() : Codec{};
            const Decoded d = feed(codec, c.in, cuts);
            EXPECT_EQ(d.data, c.data)
                << cuts.size() << " cuts from " << (cuts.empty() ? 0 : cuts[0]);
            EXPECT_TRUE(d.reply.empty());
            EXPECT_EQ(codec.takeBaudAnswer(), c.baud);
            EXPECT_EQ(codec.takeBaudAnswer(), std::nullopt);  // taken once
        }
    }
}

TEST(TelnetCodec, BuildsComPortCommandsWithTheirValuesEscaped) {
    Bytes out;
    Codec::encodeBaudRate(1500000, out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM, 1, 0x00, 0x16, 0xE3, 0x60, IAC, SE}));
    out.clear();
    // The two middle bytes are 0xFF and must be doubled, so the four-byte value takes six bytes on
    // the wire.
    Codec::encodeBaudRate(0x00FFFF00, out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM, 1, 0x00, IAC, IAC, IAC, IAC, 0x00, IAC, SE}));
    out.clear();
    // Both calls append to the same buffer, so one comparison checks the content and the order of
    // all five commands.
    Codec::encodeRaw8N1(out);
    Codec::encodePurgeBoth(out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM, 2,  8,   IAC, SE,  IAC, SB, COM, 3,  1,
                          IAC, SE, IAC, SB, COM, 4,   1,   IAC, SE, IAC, SB, COM,
                          5,   1,  IAC, SE, IAC, SB,  COM, 12,  3,  IAC, SE}));
}

}  // namespace
}  // namespace vtl::link::telnet
