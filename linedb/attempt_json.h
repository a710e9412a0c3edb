// An attempt row as the station's JSON record (the keys of its records
// file: unit_id, serial, result, failed_step, attempt, ...) with the line's
// own keys added: station, operator, work_order, bay, status. vtl-db's
// `records` and the dashboard's history print this form.
//
// Plain functions; no thread rules of their own.
#pragma once

#include <nlohmann/json.hpp>

#include "line_store.h"

namespace linedb {

nlohmann::json recordJson(const Attempt &attempt);

}  // namespace linedb
