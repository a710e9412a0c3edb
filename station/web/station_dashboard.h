// The one place vtl-station's program starts its web front end: --http and
// --http-token from the station's options to a running server.
//
// Thread-safety: call from the program's main thread, after the signal mask
// is set (the server's threads inherit it).
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "dashboard_server.h"

namespace station::web {

// The running server when `config` asks for one (--http), else nullptr.
// Reads the token file. Throws UsageError when the address, the token file
// or their pairing will not do, or the address cannot be bound.
// `history` serves /api/history (empty without a line database).
std::unique_ptr<DashboardServer> startDashboard(const StationConfig &config, StationState &state,
                                                const std::string &version,
                                                HistoryLookup history = {});

}  // namespace station::web
