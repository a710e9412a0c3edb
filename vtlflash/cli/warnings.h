// Warnings about values that the tool takes as it always has but that are
// probably not what the user meant: a number that is not one, a write that
// writes nothing, an erase that covers more than asked, no image. Each is
// one line on standard error; the run goes on unchanged.
//
// Pure functions over the caller's values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/run_settings.h"

namespace vtlflash {

// The warning for the argument `text` of option `option` read as `used`,
// or "" when the text is a number: decimal digits only for the decimal
// options (-b, -c, -C, -d, -s), a C number (0x.., 0..) for the others.
std::string numberWarning(char option, const char *text, long long used);

// The warnings about the run as a whole, once the options are read.
// `writeFileSize` is the size of the data file of -w, when it can be taken.
std::vector<std::string> runWarnings(const RunSettings &settings,
                                     std::optional<uint64_t> writeFileSize);

}  // namespace vtlflash
