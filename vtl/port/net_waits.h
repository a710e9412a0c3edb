// Every wait of a network port (net_port.cpp, rfc2217_options.cpp), host
// side, in one table, with the limits on what a port holds.
//
// Constants only.
#pragma once

#include <chrono>
#include <cstddef>

namespace vtl::link::net_waits {

using std::chrono::milliseconds;

// Every wait of a network port, host side.
//   kResolveTimeout      looking the host's name up: a name server that does
//                        not answer fails after this (getaddrinfo alone
//                        would wait as long as the resolver retries).
//   kConnectTimeout      per address tried: a host that does not answer the
//                        connection (dropped packets) fails after this.
//   kHandshakeTimeout    a TLS port: for the whole TLS handshake, a few
//                        round trips and the server's signature.
//   kNegotiationTimeout  opening an RFC 2217 port: for the server's answer to
//                        COM-PORT-OPTION, and then to the line settings.
//   kSettingTimeout      a speed change: for the server's answer to
//                        SET-BAUDRATE, plus the round trip. A server that
//                        stays silent is taken at its word (the link's own
//                        synchronisation at the new speed then tells). The
//                        same for the answer to PURGE-DATA on a flush (only
//                        until a server has once not answered it).
//   kControlSendTimeout  for sending telnet answers and commands, a few bytes
//                        that fit any socket buffer unless the server is stuck.
//   kCloseWatch          opening a raw TCP port: how long to watch for a
//                        server that closes at once (its port busy with
//                        another client); at least four round trips.
inline constexpr milliseconds kResolveTimeout{5000};
inline constexpr milliseconds kConnectTimeout{3000};
inline constexpr milliseconds kHandshakeTimeout{3000};
inline constexpr milliseconds kNegotiationTimeout{2000};
inline constexpr milliseconds kSettingTimeout{1000};
inline constexpr milliseconds kControlSendTimeout{500};
inline constexpr milliseconds kCloseWatch{50};
inline constexpr size_t kReceiveChunk = 16384;
// Data received and not yet read is held up to this much: a few windows of
// the largest answers. A server that sends more than that before the link
// asks for it (a flood) fails the port with EOVERFLOW instead of filling the
// memory.
inline constexpr size_t kMaxPending = 256 * 1024;
// A flush drains what is still arriving for at most this long; more than
// kMaxPending of it is a flood as well.
inline constexpr milliseconds kDrainTimeout{200};
// What a closing server sent last, quoted in the message ("Port's device
// already in use").
inline constexpr size_t kQuoteMax = 80;

}  // namespace vtl::link::net_waits
