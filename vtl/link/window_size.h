// How many requests a transfer keeps in flight.
//
// The device answers each request once it has taken it whole, so with W
// requests in flight the line towards the device (or, for reads, back from
// it) stays busy only while the first answer comes back before the last of
// the W has crossed: W frames' line time must cover one frame's line time
// plus the round trip the port measured (a network between the host and the
// serial port server). One frame more absorbs the round trip's jitter. Over
// a local port (no measured round trip) the window stays at kBaseWindow,
// which also covers what no port measures (an adapter's latency, the
// device's program time). Never more than the device announced: that is its
// promise of what it can take in a row, and a device that announces 8 keeps
// 8.
//
// Thread-safety: a pure function.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vtl::link {

// The window every transfer gets, where the device allows as many.
inline constexpr int kBaseWindow = 8;

// The window for requests whose longer frame (the request or its answer) is
// `frameBytes` long on a line of `baud` (8N1: ten bits a byte), over a port
// whose round trip is `roundTrip`, to a device that announced `announced`
// (taken as at least 1).
int windowFor(int announced, std::chrono::microseconds roundTrip, size_t frameBytes, uint32_t baud);

}  // namespace vtl::link
