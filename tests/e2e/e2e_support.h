// Support for end-to-end tests: runs the built programs as a user would.
//
// The scratch folders, program runs and emulated devices come from the shared
// test support (tests/support); this adds what only these tests need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "temp_dir.h"

namespace e2e {

using testsupport::binPath;
using testsupport::Emulator;
using testsupport::readFile;
using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

// Starts `program` (vtl-devsim or vtl-qemu-device) with its link at
// `linkPath` on `flashPath`, plus `extra`; a device that does not come up
// fails the test (its log said).
std::unique_ptr<Emulator> startDevice(const std::string &linkPath, const std::string &flashPath,
                                      std::vector<std::string> extra = {},
                                      const std::string &program = "vtl-devsim");

// Runs vtlflash with `args` on port 1 at 921,600 baud, port 1 being `device`.
RunResult vtlflashOn(const Emulator &device, std::vector<std::string> args);

// Bytes that look like firmware: code-like words, then 0xFF padding.
std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed);

}  // namespace e2e
