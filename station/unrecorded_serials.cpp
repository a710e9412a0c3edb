// Serial numbers without a record.
#include "unrecorded_serials.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace station {

// Collects the (serial, unit) pairs of the records file in a set, then walks the journal and
// builds a record for each issued pair the set lacks. It only fills `found`; putting those records
// on file is left to the caller.
bool unrecordedSerials(const SerialJournal &journal, const std::string &recordPath,
                       const std::string &host, std::vector<vtlrecord::UnitRecord> &found,
                       std::string &error) {
    found.clear();
    std::set<std::pair<uint64_t, std::string>> recorded;  // (serial, unit)
    std::ifstream in(recordPath, std::ios::binary);
    // ENOENT is let through: the loop below then reads no lines and every journal entry counts as
    // unrecorded. Other failures must stop here, or numbers already on record would be reported
    // again.
    if (!in && errno != ENOENT) {
        error = "--record " + recordPath + ": " + std::strerror(errno);
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        // A line that does not read (cut short by the kill) names nothing.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("serial") || !j["serial"].is_number_unsigned() ||
            !j.contains("unit_id") || !j["unit_id"].is_string())
            continue;
        recorded.emplace(j["serial"].get<uint64_t>(), j["unit_id"].get<std::string>());
    }
    for (const SerialJournal::Issued &n : journal.issued()) {
        // Both halves must match: serial 7 recorded for unit A does not cover serial 7 issued to
        // unit B.
        if (recorded.count({n.serial, n.unit})) continue;
        vtlrecord::UnitRecord r;
        r.start = n.time;
        r.host = host;
        r.channel = n.channel;
        r.unitId = n.unit;
        r.serial = n.serial;
        r.result = "interrupted";
        r.attempt = 0;  // not known
        r.message =
            "the station ended (killed) after issuing this number and before recording the "
            "unit; found in the serial journal at the next start";
        found.push_back(std::move(r));
    }
    return true;
}

}  // namespace station
