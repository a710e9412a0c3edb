// The record's JSON form and the time and hex texts it uses.
#include "unit_record.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vtlrecord {

nlohmann::json toJson(const UnitRecord &r) {
    // These keys are in every record, as fromJson() requires them. An unknown serial number is
    // written as null instead of being left out.
    nlohmann::json j = {
        {"start", r.start},
        {"end", r.end},
        {"host", r.host},
        {"channel", r.channel},
        {"port", r.port},
        {"unit_id", r.unitId},
        {"jedec_id", r.jedecId},
        {"flash_size", r.flashSize},
        {"image", r.image},
        {"image_sha256", r.imageSha256},
        {"bytes", r.bytes},
        {"serial", r.serial ? nlohmann::json(*r.serial) : nlohmann::json(nullptr)},
        {"result", r.result},
        {"failed_step", r.failedStep},
        {"attempt", r.attempt},
        {"retries_allowed", r.retriesAllowed},
        {"seconds", r.seconds},
        {"rate", r.rate},
        {"message", r.message},
    };
    // An unset field leaves out its key, which keeps "not known" apart from zero: a count of 0 is
    // still written.
    if (r.skippedBlocks) j["skipped_blocks"] = *r.skippedBlocks;
    if (r.totalBlocks) j["total_blocks"] = *r.totalBlocks;
    if (r.rewrittenSectors) j["rewritten_sectors"] = *r.rewrittenSectors;
    // For the two texts, empty stands for unset, so an empty note or boot line does not appear in
    // the file.
    if (!r.skipNote.empty()) j["skip_note"] = r.skipNote;
    if (!r.bootLine.empty()) j["boot_line"] = r.bootLine;
    if (r.bootSeconds) j["boot_seconds"] = *r.bootSeconds;
    if (r.bootImage) j["boot_image"] = *r.bootImage;
    return j;
}

// The inverse of toJson(). at() throws a json exception when a required key is missing, and get()
// when its type does not fit. A field added later should be read behind contains(), like those at
// the end, or files already written would no longer load.
UnitRecord fromJson(const nlohmann::json &j) {
    UnitRecord r;
    r.start = j.at("start").get<std::string>();
    r.end = j.at("end").get<std::string>();
    r.host = j.at("host").get<std::string>();
    r.channel = j.at("channel").get<std::string>();
    r.port = j.at("port").get<std::string>();
    r.unitId = j.at("unit_id").get<std::string>();
    r.jedecId = j.at("jedec_id").get<std::string>();
    r.flashSize = j.at("flash_size").get<uint64_t>();
    r.image = j.at("image").get<std::string>();
    r.imageSha256 = j.at("image_sha256").get<std::string>();
    r.bytes = j.at("bytes").get<uint64_t>();
    // Null leaves the number unset, but the key itself must be there.
    if (!j.at("serial").is_null()) r.serial = j.at("serial").get<uint64_t>();
    r.result = j.at("result").get<std::string>();
    r.failedStep = j.at("failed_step").get<std::string>();
    r.attempt = j.at("attempt").get<int>();
    // Files written before the field had its name call it "retries".
    r.retriesAllowed = j.contains("retries_allowed") ? j.at("retries_allowed").get<int>()
                                                     : j.at("retries").get<int>();
    r.seconds = j.at("seconds").get<double>();
    r.rate = j.at("rate").get<double>();
    r.message = j.at("message").get<std::string>();
    if (j.contains("skipped_blocks")) r.skippedBlocks = j.at("skipped_blocks").get<uint64_t>();
    if (j.contains("total_blocks")) r.totalBlocks = j.at("total_blocks").get<uint64_t>();
    if (j.contains("rewritten_sectors"))
        r.rewrittenSectors = j.at("rewritten_sectors").get<uint64_t>();
    if (j.contains("skip_note")) r.skipNote = j.at("skip_note").get<std::string>();
    if (j.contains("boot_line")) r.bootLine = j.at("boot_line").get<std::string>();
    if (j.contains("boot_seconds")) r.bootSeconds = j.at("boot_seconds").get<double>();
    if (j.contains("boot_image")) r.bootImage = j.at("boot_image").get<int>();
    return r;
}

void setIdentity(UnitRecord &record, const VTL_DeviceInfo &info) {
    // The length is capped at the size of the array, so hexBytes() stays inside it whatever
    // uid_length says; a uid of 3 bytes gives 6 digits.
    record.unitId =
        hexBytes(info.uid, info.uid_length < sizeof info.uid ? info.uid_length : sizeof info.uid);
    // Without an id the text is empty, so whatever the array holds is not recorded as one.
    record.jedecId = info.have_jedec_id ? hexBytes(info.jedec_id, sizeof info.jedec_id) : "";
    record.flashSize = info.flash_size;
}

std::string utcNow() {
    using namespace std::chrono;
    // The calendar of <chrono> (UTC, as system_clock counts), the same on
    // every system.
    const auto now = floor<milliseconds>(system_clock::now());
    // Midnight of the current UTC day. What remains of `now` is the time within the day: 17590123
    // ms come out as 04:53:10.123.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[64];
    // Zero-padded to fixed widths, so for four-digit years the texts sort in the order of time.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()),
                  int(time.subseconds().count()));
    return text;
}

// A count of 0 gives an empty text without touching `bytes`.
std::string hexBytes(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0x9d gives '9' and then 'd'. The bytes are unsigned, so both indexes
        // stay within 0 to 15.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace vtlrecord
