// First phase of an update worker: open a parser instance on the image,
// print its section listing and, for an update, settle the UpdatePlan that
// says which file bytes go where in flash.
//
// Thread-safety: every function works on its caller's own records; two
// workers may inspect images at the same time (each with its own parser).
#pragma once

#include <cstdint>
#include <string>

#include "device/device_library.h"
#include "platform/console.h"
#include "update/port_job.h"

namespace vtlflash {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // otaAddress / otaSize "none" (-1)

// Where each piece of the image file goes. Offsets and lengths are 32-bit
// and wrap modulo 2^32. `sections` belongs to the parser instance and is
// valid until that instance is released.
struct UpdatePlan {
    const SectionRecord *const *sections = nullptr;
    int32_t sectionCount = 0;
    uint32_t otaAddress = kNoAddress;  // flash address of the boot selection data
    uint32_t otaSize = kNoAddress;     // its size; the second image starts at otaAddress + otaSize
    int32_t combinedCheck = 0;         // the parser's combined check: 0 or 1
    bool combined = false;             // a second image follows the main image in the file
    uint32_t mainImageOffset = 0;
    uint32_t mainImageLength = 0;    // for a plain image: the file length, set when it is opened
    uint32_t secondImageOffset = 0;  // only when combined
    std::string parserMessage;       // the parser's message, for the closing summary
};

// Name of a section kind by the first (least significant) byte of its id.
const char *sectionName(uint32_t id);

// The whole section listing text ("\r\n" line ends), written in one piece.
std::string buildSectionListing(const SectionRecord *const *sections, int32_t sectionCount,
                                uint32_t otaAddress, uint32_t otaSize);

enum class InspectionResult {
    Finished,  // list only, parse failure or invalid image: the parser is released
    Update,    // go on programming: `parser` is open and `plan` settled
};

// Runs the inspection for `job`, printing to `out`. On Update the caller
// owns `parser` and must release it at its teardown.
InspectionResult inspectImage(const PortJob &job, Console &out, ParserHandle &parser,
                              UpdatePlan &plan);

}  // namespace vtlflash
