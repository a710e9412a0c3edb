/*
 * Turns serial data and port settings into telnet bytes, and parses the server's stream one byte
 * at a time. decode() drives the receiving side: plain bytes go to the caller, option verbs to
 * negotiate(), which may queue an answer, and finished subnegotiations to subnegotiation(), which
 * stores results for the take functions. The option states that start() and negotiate() set also
 * decide how CR is treated, through binaryOut() when encoding and binaryIn() when decoding.
 * start() has to come first, so that the server's agreements are recognised as answers to our
 * requests.
 */
#include "port/telnet_codec.h"

#include <utility>

namespace vtl::link::telnet {
namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kNul = 0;
// A longer subnegotiation than any COM-PORT-OPTION one (the longest, a
// signature, is text) is kept only in part.
constexpr size_t kMaxSubnegotiation = 256;

// Options we agree to perform when the server sends DO.
bool weOffer(uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}

// Options we let the server perform when it sends WILL. COM-PORT-OPTION is missing because only
// our side offers it.
bool weAccept(uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead;
}

void command(std::vector<uint8_t> &out, uint8_t verb, uint8_t option) {
    out.insert(out.end(), {kIac, verb, option});
}

}  // namespace

void Codec::start(std::vector<uint8_t> &out) {
    for (uint8_t option : {kOptBinary, kOptSuppressGoAhead, kOptComPort}) {
        // Marks the request as open, so that negotiate() takes the server's agreement as the
        // answer and does not reply to it again.
        us_[option] = State::kWantYes;
        command(out, kWill, option);
    }
    for (uint8_t option : {kOptBinary, kOptSuppressGoAhead}) {
        him_[option] = State::kWantYes;
        command(out, kDo, option);
    }
}

// Before binary is agreed, the data bytes 0xFF 0x0D go out as 0xFF 0xFF 0x0D 0x00; afterwards as
// 0xFF 0xFF 0x0D.
void Codec::encodeData(const uint8_t *data, size_t n, std::vector<uint8_t> &out) const {
    const bool binary = binaryOut();
    for (size_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac) out.push_back(kIac);
        if (data[i] == kCr && !binary) out.push_back(kNul);
    }
}

// Repeats encodeData's size rule, so the two must change together, and binaryOut() must not have
// changed since the encoding. For data 0x41 0xFF 0x42 with 2 bytes sent, the running size is 1,
// then 3, which exceeds 2: the result is 1, as the doubled 0xFF went out only by half.
size_t Codec::dataBytesIn(const uint8_t *data, size_t n, size_t sent) const {
    const bool binary = binaryOut();
    size_t encoded = 0;
    for (size_t i = 0; i < n; ++i) {
        encoded += 1 + (data[i] == kIac || (data[i] == kCr && !binary) ? 1 : 0);
        if (encoded > sent) return i;
    }
    return n;
}

void Codec::encodeComPort(ComPort c, const uint8_t *value, size_t n, std::vector<uint8_t> &out) {
    out.insert(out.end(), {kIac, kSb, kOptComPort, static_cast<uint8_t>(c)});
    for (size_t i = 0; i < n; ++i) {
        out.push_back(value[i]);
        // An undoubled 0xFF in the value would read as the start of a command and end the
        // subnegotiation early.
        if (value[i] == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

void Codec::encodeBaudRate(uint32_t baud, std::vector<uint8_t> &out) {
    // Most significant byte first: 115200 is 0x0001C200 and goes out as 00 01 C2 00.
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    encodeComPort(ComPort::kSetBaudRate, value, sizeof value, out);
}

void Codec::encodeRaw8N1(std::vector<uint8_t> &out) {
    const uint8_t bits = 8;
    encodeComPort(ComPort::kSetDataSize, &bits, 1, out);
    encodeComPort(ComPort::kSetParity, &kParityNone, 1, out);
    encodeComPort(ComPort::kSetStopSize, &kStopBitsOne, 1, out);
    encodeComPort(ComPort::kSetControl, &kControlNoFlowControl, 1, out);
}

void Codec::encodePurgeBoth(std::vector<uint8_t> &out) {
    encodeComPort(ComPort::kPurgeData, &kPurgeBoth, 1, out);
}

std::optional<uint32_t> Codec::takeBaudAnswer() {
    // Copied and then cleared, so an old answer cannot pass for the reply to a later SET-BAUDRATE.
    auto answer = baudAnswer_;
    baudAnswer_.reset();
    return answer;
}

bool Codec::takePurgeAnswer() {
    return std::exchange(purgeAnswer_, false);
}

void Codec::decode(const uint8_t *in, size_t n, std::vector<uint8_t> &data,
                   std::vector<uint8_t> &reply) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (rx_) {
            case Rx::kCr:
                // A plain-telnet CR is followed by NUL (or LF): the NUL is
                // padding, anything else is data of its own.
                rx_ = Rx::kData;
                if (b == kNul) break;
                [[fallthrough]];
            case Rx::kData:
                if (b == kIac) {
                    rx_ = Rx::kIac;
                } else {
                    data.push_back(b);
                    // The CR is delivered at once and only the byte after it is checked, so a read
                    // that ends on CR holds nothing back.
                    if (b == kCr && !binaryIn()) rx_ = Rx::kCr;
                }
                break;
            case Rx::kIac:
                rx_ = Rx::kData;
                if (b == kIac) {
                    data.push_back(kIac);
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    rx_ = Rx::kVerb;
                } else if (b == kSb) {
                    sb_.clear();
                    rx_ = Rx::kSb;
                }
                // Other commands (NOP, GA, DM, BRK, ...) carry nothing for a
                // serial link.
                break;
            case Rx::kVerb:
                negotiate(verb_, b, reply);
                rx_ = Rx::kData;
                break;
            case Rx::kSb:
                if (b == kIac) {
                    rx_ = Rx::kSbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    sb_.push_back(b);
                }
                break;
            case Rx::kSbIac:
                if (b == kIac) {
                    if (sb_.size() < kMaxSubnegotiation) sb_.push_back(kIac);
                    rx_ = Rx::kSb;
                } else {
                    // IAC SE ends it; any other command after IAC is a
                    // server's fault, and ends it too.
                    subnegotiation();
                    rx_ = Rx::kData;
                }
                break;
        }
    }
}

void Codec::subnegotiation() {
    // sb_ holds the option, the command code, then the value; anything shorter or for another
    // option is ignored.
    if (sb_.size() < 2 || sb_[0] != kOptComPort) return;
    const uint8_t code = sb_[1];
    // A rate needs four value bytes, six in all: 44 101 00 01 C2 00 reports 115200. A shorter
    // answer leaves baudAnswer_ as it was.
    if (code == kServerCode + static_cast<uint8_t>(ComPort::kSetBaudRate) && sb_.size() >= 6) {
        baudAnswer_ = uint32_t{sb_[2]} << 24 | uint32_t{sb_[3]} << 16 | uint32_t{sb_[4]} << 8 |
                      uint32_t{sb_[5]};
    }
    if (code == kServerCode + static_cast<uint8_t>(ComPort::kPurgeData)) purgeAnswer_ = true;
    // Line and modem state notifications, and the answers to the other
    // settings, change nothing here. A server asking to suspend the flow
    // (FLOWCONTROL-SUSPEND) is not followed: the link paces itself with its
    // window of requests.
}

// DO and DONT concern our side, WILL and WONT the server's; one set of rules serves both. A reply
// is sent only for a request we did not open or to confirm a switch-off, which keeps the two ends
// from answering each other forever. For example, WILL ECHO finds kNo, weAccept() says no, and
// DONT ECHO goes out with the state unchanged.
void Codec::negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t> &reply) {
    const bool aboutUs = verb == kDo || verb == kDont;
    State &state = aboutUs ? us_[option] : him_[option];
    const bool enable = verb == kDo || verb == kWill;
    const uint8_t yes = aboutUs ? kWill : kDo;
    const uint8_t no = aboutUs ? kWont : kDont;
    if (enable) {
        switch (state) {
            case State::kNo:
                if (aboutUs ? weOffer(option) : weAccept(option)) {
                    state = State::kYes;
                    command(reply, yes, option);
                } else {
                    command(reply, no, option);
                }
                break;
            case State::kYes:
                break;
            case State::kWantYes:
                state = State::kYes;
                break;
            case State::kWantNo:
                // It ignored our refusal; the refusal stands.
                state = State::kNo;
                break;
        }
        return;
    }
    // Tested before the state is cleared below: only a DONT that turns down our offer or withdraws
    // an agreement counts as a refusal. The flag stays set from then on.
    if (aboutUs && option == kOptComPort && state != State::kNo) comPortRefused_ = true;
    // Only an option that was on needs its end confirmed; a refusal of our open request gets no
    // reply.
    if (state == State::kYes) command(reply, no, option);
    state = State::kNo;
}

}  // namespace vtl::link::telnet
