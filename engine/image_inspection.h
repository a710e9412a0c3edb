// First phase of an update worker: open a parser instance on the image,
// print its section listing and, for an update, settle the UpdatePlan from
// the parser's answers.
//
// Thread-safety: every function works on its caller's own records; two
// workers may inspect images at the same time (each with its own parser).
#pragma once

#include <cstdint>
#include <string>

#include "device/handle_owners.h"
#include "engine/port_job.h"
#include "engine/update_plan.h"
#include "platform/console.h"

namespace vtlflash {

// Name of a section kind by the first (least significant) byte of its id.
const char *sectionName(uint32_t id);

// The whole section listing text ("\r\n" line ends), written in one piece.
std::string buildSectionListing(const SectionRecord *const *sections, int32_t sectionCount,
                                uint32_t otaAddress, uint32_t otaSize);

struct Inspection {
    bool update = false;    // go on programming with `parser` and `plan`
    ParserInstance parser;  // open for an update; otherwise already released
    UpdatePlan plan;        // settled for an update; otherwise what was learnt
};

// Runs the inspection for `job`, printing to `out`. A list-only job, a
// failed parse or an image that cannot be updated ends here, after the
// parser instance has been released.
Inspection inspectImage(const PortJob &job, Console &out);

}  // namespace vtlflash
