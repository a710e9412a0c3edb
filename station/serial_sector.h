// The serial number's own 4 KiB sector on a unit: its bytes (the number in
// the chosen encoding at the sector's start, the rest erased) and the write
// through the device library: a 4 KiB erase, the write, a read back and a
// comparison.
//
// Thread-safety: plain functions; one thread per device handle, as the
// library asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

namespace station {

constexpr uint32_t kSerialSectorSize = 4096;

// The sector's bytes for `serial` (0xFF after the encoded number).
std::vector<uint8_t> serialSector(uint64_t serial, SerialFormat format);

// Erases the sector at `address` (4 KiB), writes `serial` into it, reads it
// back and compares, up to three times. False with `error` set.
bool writeSerialSector(int handle, uint32_t address, uint64_t serial, SerialFormat format,
                       std::string &error);

}  // namespace station
