// --http and --http-token to a running front end.
#include "station_dashboard.h"

#include "station_options.h"

namespace station::web {

// Turns the web options into a running server, or nullptr if no listen address is set. The address
// and token file are read before the server is built and started, and a std::runtime_error from
// any of these steps becomes a UsageError with the same text.
std::unique_ptr<DashboardServer> startDashboard(const StationConfig &config, StationState &state,
                                                const std::string &version, HistoryLookup history) {
    if (config.httpListen.empty()) return nullptr;
    try {
        DashboardOptions options;
        options.listen = parseListenAddress(config.httpListen);
        if (!config.httpTokenFile.empty()) options.token = readTokenFile(config.httpTokenFile);
        options.version = version;
        options.history = std::move(history);
        auto server = std::make_unique<DashboardServer>(state, std::move(options));
        server->start();
        return server;
    } catch (const std::runtime_error &error) {  // AccessError, or the address taken
        throw UsageError(error.what());
    }
}

}  // namespace station::web
