// The client end of a telnet connection with the COM-PORT-OPTION of RFC 2217:
// the byte-level codec that a network serial port (net_port.h) puts between
// the link's frames and the socket. It touches no socket, so every rule can
// be tested on plain byte strings.
//
// What it does:
//  - escapes data for sending: 0xFF (IAC) is doubled; while the server has
//    not agreed that we send binary, CR goes out as CR NUL as plain telnet
//    wants;
//  - splits what arrives into data (IAC IAC back to one 0xFF, CR NUL back to
//    CR while the server does not send binary), answers to option
//    negotiation (queued for sending), and COM-PORT-OPTION notifications;
//    any split across reads is fine, the state carries over;
//  - negotiates the options a serial link needs: BINARY both ways (so 0xFF
//    and CR pass unchanged), SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION on
//    our side; it refuses everything else, the server's ECHO included (an
//    echo would send our own frames back to us);
//  - builds the COM-PORT-OPTION commands the port needs: line settings,
//    PURGE-DATA, flow control.
// Answers to control commands are recorded but never needed: some servers do
// not answer SET-CONTROL at all.
//
// Thread-safety: none; one owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vtl::link::telnet {

// Telnet commands (RFC 854) and the options used here.
enum : uint8_t {
    kSe = 240,  // end of subnegotiation
    kNop = 241,
    kSb = 250,  // start of subnegotiation
    kWill = 251,
    kWont = 252,
    kDo = 253,
    kDont = 254,
    kIac = 255,
};
enum : uint8_t {
    kOptBinary = 0,
    kOptEcho = 1,
    kOptSuppressGoAhead = 3,
    kOptComPort = 44,
};

// COM-PORT-OPTION commands, client to server; the server's answers and
// notifications carry the same code plus 100.
enum class ComPort : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,  // u32, big-endian
    kSetDataSize = 2,
    kSetParity = 3,    // 1 none
    kSetStopSize = 4,  // 1 one stop bit
    kSetControl = 5,   // 1 no flow control
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,  // 3 both directions
};
constexpr uint8_t kServerCode = 100;
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopBitsOne = 1;
constexpr uint8_t kControlNoFlowControl = 1;
constexpr uint8_t kPurgeBoth = 3;

class Codec {
  public:
    // Our opening offers: WILL/DO BINARY, WILL/DO SUPPRESS-GO-AHEAD, WILL
    // COM-PORT-OPTION. Call once, before anything else is sent.
    void start(std::vector<uint8_t> &out);

    // Appends `n` data bytes, escaped for sending, to `out`.
    void encodeData(const uint8_t *data, size_t n, std::vector<uint8_t> &out) const;
    // How many of the `n` data bytes at `data` the first `sent` bytes of
    // their encoding carry in full (for a send cut short).
    size_t dataBytesIn(const uint8_t *data, size_t n, size_t sent) const;

    // Appends a COM-PORT-OPTION command with its value, escaped.
    static void encodeComPort(ComPort command, const uint8_t *value, size_t n,
                              std::vector<uint8_t> &out);
    static void encodeBaudRate(uint32_t baud, std::vector<uint8_t> &out);
    // 8 data bits, no parity, 1 stop bit, no flow control.
    static void encodeRaw8N1(std::vector<uint8_t> &out);
    static void encodePurgeBoth(std::vector<uint8_t> &out);

    // Takes received bytes: data goes to `data`, answers that negotiation
    // calls for go to `reply` (send them soon, before further data).
    void decode(const uint8_t *in, size_t n, std::vector<uint8_t> &data,
                std::vector<uint8_t> &reply);

    // Whether the server has agreed to (or refused) COM-PORT-OPTION.
    bool comPortAgreed() const { return us_[kOptComPort] == State::kYes; }
    bool comPortRefused() const { return comPortRefused_; }
    bool binaryOut() const { return us_[kOptBinary] == State::kYes; }
    bool binaryIn() const { return him_[kOptBinary] == State::kYes; }
    // The rate the server last reported (its answer to SET-BAUDRATE); taken
    // once.
    std::optional<uint32_t> takeBaudAnswer();
    // Whether the server has answered PURGE-DATA since the last call.
    bool takePurgeAnswer();

  private:
    // Each side of each option, after RFC 1143 (without its queue bit: we
    // never change our mind while a request is open).
    enum class State : uint8_t { kNo, kYes, kWantYes, kWantNo };
    enum class Rx : uint8_t { kData, kCr, kIac, kVerb, kSb, kSbIac };

    void negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t> &reply);
    void subnegotiation();

    std::array<State, 256> us_{};   // options on our side (we WILL)
    std::array<State, 256> him_{};  // options on the server's side (we DO)
    bool comPortRefused_ = false;
    Rx rx_ = Rx::kData;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;  // the subnegotiation being received, unescaped
    std::optional<uint32_t> baudAnswer_;
    bool purgeAnswer_ = false;
};

}  // namespace vtl::link::telnet
