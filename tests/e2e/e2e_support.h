// Support for end-to-end tests: runs the built programs as a user would.
//
// The scratch folders, program runs and emulated devices come from the shared
// test support (tests/support); this adds what only these tests need.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Bytes that look like firmware: code-like words, then 0xFF padding.
std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed);

}  // namespace e2e
