// One unit attempt on record: what was flashed onto which unit, when, and
// how it ended. vtl-station writes one per unit attempt, vtlflash one per
// device when VTLFLASH_RECORD names a file. The JSON form (one object per
// line) is the one the records file, the station's state and its web front
// end all use.
//
// Plain value type; no thread rules of its own.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "vtl/vtl.h"

namespace vtlrecord {

struct UnitRecord {
    std::string start;               // UTC, ISO 8601 with milliseconds ("2026-12-17T04:53:10.123Z")
    std::string end;                 // the same, when the attempt ended
    std::string host;                // the station host's name
    std::string channel;             // channel name (vtlflash: "port N")
    std::string port;                // what the port opens (a path or URL), or its number
    std::string unitId;              // the device's id in hex, empty when it reported none
    std::string jedecId;             // the flash chip's JEDEC id in hex, empty when unknown
    uint64_t flashSize = 0;          // bytes, 0 when unknown
    std::string image;               // image path
    std::string imageSha256;         // hex digest of the image file
    uint64_t bytes = 0;              // bytes programmed in this attempt
    std::optional<uint64_t> serial;  // the serial number written to the unit
    std::string result;              // "ok", "failed" or "interrupted"
    std::string failedStep;          // the step that failed; empty when ok
    int attempt = 1;                 // this attempt's number, of this unit on this bay (1 = first)
    int retriesAllowed = 0;          // retries the station allows a unit after its first attempt
    double seconds = 0;              // duration of the attempt
    double rate = 0;                 // bytes per second over the attempt
    std::string message;             // the device library's last message
    // With --skip-unchanged on a device that computes digests: the update's
    // skip units (64 KiB blocks, boot selection sectors, second image head)
    // and those left as they were; on one that does not, why every unit was
    // programmed; and the 4 KiB sectors rewritten alone in stretches that
    // differed in only a few of theirs.
    std::optional<uint64_t> skippedBlocks;
    std::optional<uint64_t> totalBlocks;
    std::optional<uint64_t> rewrittenSectors;
    std::string skipNote;
    // With --expect-boot: the line that proved the unit booted (its banner),
    // the seconds from the reboot to it, and the image index it names when it
    // names one. Left out when no line matched.
    std::string bootLine;
    std::optional<double> bootSeconds;
    std::optional<int> bootImage;
};

// The record as one JSON object (optional fields left out when unset).
nlohmann::json toJson(const UnitRecord &record);
// The record from a JSON object; throws nlohmann::json::exception on a
// missing or mistyped field.
UnitRecord fromJson(const nlohmann::json &object);

// The unit id, JEDEC id and flash size from what the device told the
// library (fields it did not report stay empty / 0).
void setIdentity(UnitRecord &record, const VTL_DeviceInfo &info);

// The current time as the records write it (UTC, ISO 8601, milliseconds).
std::string utcNow();
// Bytes as lower-case hex.
std::string hexBytes(const uint8_t *bytes, size_t count);

}  // namespace vtlrecord
