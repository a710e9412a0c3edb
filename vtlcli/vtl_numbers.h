// Numbers on vtl's command line: addresses, lengths, counts and seconds as
// a person at a bench types them.
//
// A number is decimal or 0x hexadecimal, optionally followed by k (1024)
// or M (1024 * 1024): 65536, 0x10000, 64k and 0x40k are the same number.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtlcli {

// The value of `text`, or nothing when it is not such a number or does not
// fit in 64 bits.
std::optional<uint64_t> parseNumber(std::string_view text);

// The value of the argument `name` (say "ADDR"), at most `max`; a bad or
// too large number throws a VtlError (exit status 2) that names the
// argument and what it holds.
uint64_t numberArgument(std::string_view name, std::string_view text, uint64_t max = 0xFFFFFFFFu);

// Seconds as decimal with an optional fraction ("2", "0.5"); a bad value
// throws a VtlError (exit status 2) naming the option.
double secondsArgument(std::string_view name, std::string_view text);

// "0x0001F000": an address in the 8 hex digits the tools print.
std::string hexAddress(uint64_t address);

// "64 KiB", "4 MiB", "1536 bytes": a size as a person reads it.
std::string sizeText(uint64_t bytes);

}  // namespace vtlcli
