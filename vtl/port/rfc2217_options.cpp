// The telnet side of an rfc2217:// port (RFC 2217): the option negotiation
// when it opens (binary both ways, COM-PORT-OPTION), the line settings, and
// the speed changes with their answers. The socket I/O is net_port.cpp's.
#include <algorithm>
#include <string>

#include "common/trace.h"
#include "port/net_port.h"
#include "port/net_waits.h"

namespace vtl::link {

using namespace net_waits;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::steady_clock;

Status NetPort::negotiate(uint32_t baud) {
    if (Status s = agreeOnComPort(); !s.ok()) return s;
    return setLine(baud);
}

// The telnet options: binary both ways and the COM-PORT-OPTION.
Status NetPort::agreeOnComPort() {
    tx_.clear();
    codec_.start(tx_);
    if (!sendControl(tx_)) {
        // A TLS server that refused the client certificate may have closed
        // before the first byte of the negotiation, and a busy server after
        // its text: closedText() says so, and quotes what it said.
        return Status::failure(closedText());
    }
    const auto deadline = steady_clock::now() + kNegotiationTimeout;
    size_t received = 0;
    while (!codec_.comPortAgreed()) {
        if (codec_.comPortRefused()) {
            return Status::failure(
                "the server does not take serial port settings (no RFC 2217 COM-PORT-OPTION); "
                "a raw port is tcp" +
                std::string(address_.tls ? "+tls" : "") + "://" + where_);
        }
        // Traffic does not extend the wait: a server that keeps negotiating
        // without ever agreeing is as good as a silent one.
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(closedText());
        }
        if (r == 0) {
            return Status::failure(
                received == 0 ? "no telnet negotiation from the server within " +
                                    std::to_string(kNegotiationTimeout.count()) + " ms"
                              : "the server's telnet negotiation did not agree on the serial "
                                "port option within " +
                                    std::to_string(kNegotiationTimeout.count()) + " ms (" +
                                    std::to_string(received) + " bytes received)");
        }
        received += static_cast<size_t>(r);
    }
    return {};
}

// 8N1 without flow control at `baud`; the time the server takes to confirm
// the speed is the round trip the link adds to its time-outs. A server that
// does not answer is taken at its word.
Status NetPort::setLine(uint32_t baud) {
    tx_.clear();
    telnet::Codec::encodeRaw8N1(tx_);
    telnet::Codec::encodeBaudRate(baud, tx_);
    codec_.takeBaudAnswer();
    const auto asked = steady_clock::now();
    // A busy server (ser2net: "Port's device already in use") makes its
    // offers, agrees on the COM-PORT-OPTION, says so and closes: the speed
    // setting then meets a closed socket and its text is in what was read.
    if (!sendControl(tx_)) {
        return Status::failure(closedText());
    }
    const auto deadline = asked + kNegotiationTimeout;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                return Status::failure("cannot set " + std::to_string(baud) +
                                       " baud: the server keeps " + std::to_string(*answer));
            }
            roundTrip_ =
                std::max(roundTrip_, duration_cast<microseconds>(steady_clock::now() - asked));
            return {};
        }
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(closedText());
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE; going on",
                  where_.c_str());
            return {};
        }
    }
}

Status NetPort::setSpeed(uint32_t baud) {
    if (Status s = requestSpeed(baud); !s.ok()) return s;
    return confirmSpeed();
}

Status NetPort::requestSpeed(uint32_t baud) {
    if (fd_ < 0) {
        return Status::failure("port is closed");
    }
    if (baud == baud_ && requested_ == 0) return {};
    if (!address_.rfc2217) {
        return Status::failure(
            "cannot set " + std::to_string(baud) +
            " baud: a raw TCP port keeps the server's speed (an rfc2217:// port can change it)");
    }
    codec_.takeBaudAnswer();
    tx_.clear();
    telnet::Codec::encodeBaudRate(baud, tx_);
    if (!sendControl(tx_)) {
        return Status::failure(errorText(lastError_));
    }
    // The server changes its line before it passes on what follows.
    requested_ = baud;
    baud_ = baud;
    return {};
}

Status NetPort::confirmSpeed() {
    if (requested_ == 0) return {};
    const uint32_t baud = requested_;
    requested_ = 0;
    const auto deadline = steady_clock::now() + kSettingTimeout + roundTrip_;
    for (;;) {
        if (const auto answer = codec_.takeBaudAnswer()) {
            if (*answer != baud) {
                baud_ = *answer;
                return Status::failure("cannot set " + std::to_string(baud) +
                                       " baud: the server keeps " + std::to_string(*answer));
            }
            break;
        }
        const int r = receiveBefore(deadline);
        if (r < 0) {
            return Status::failure(errorText(lastError_));
        }
        if (r == 0) {
            trace(kTraceErrors, "rfc2217://%s: no answer to SET-BAUDRATE %u; going on",
                  where_.c_str(), baud);
            break;
        }
    }
    return {};
}

}  // namespace vtl::link
