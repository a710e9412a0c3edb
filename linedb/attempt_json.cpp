// Attempt rows as JSON records.
#include "attempt_json.h"

namespace linedb {

nlohmann::json recordJson(const Attempt &a) {
    nlohmann::json j;
    if (!a.record.empty()) {
        j = nlohmann::json::parse(a.record, nullptr, false);
        if (!j.is_object()) j = nlohmann::json::object();
    }
    // What the row knows wins over the record's copy: the row is completed
    // later (an interrupted attempt has no record of its own).
    auto setDefault = [&](const char *key, const nlohmann::json &value) {
        if (!j.contains(key)) j[key] = value;
    };
    setDefault("start", a.startedAt);
    setDefault("end", a.endedAt);
    setDefault("host", a.station);
    setDefault("channel", a.bay);
    setDefault("port", a.port);
    j["unit_id"] = a.unitId;
    setDefault("image", a.image);
    setDefault("image_sha256", a.imageSha256);
    setDefault("bytes", a.bytes);
    j["serial"] = a.serial ? nlohmann::json(*a.serial) : nlohmann::json(nullptr);
    j["result"] = a.status;
    j["failed_step"] = a.failedStep;
    j["attempt"] = a.attempt;
    setDefault("retries_allowed", a.retries);
    setDefault("seconds", a.seconds);
    j["message"] = a.message;
    j["station"] = a.station;
    j["bay"] = a.bay;
    j["operator"] = a.operatorName;
    j["work_order"] = a.workOrder;
    if (!a.space.empty()) j["serial_space"] = a.space;
    return j;
}

}  // namespace linedb
