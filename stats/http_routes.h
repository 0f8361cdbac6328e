#pragma once
// The registry on the streaming server's port: GET /api/stats (render_json), GET /metrics
// (render_prometheus) and GET /healthz (200 "ok", or 503 with the one-line reason of
// stats::health), each a fresh snapshot per request on the server's service thread; and the
// registry as the server's observer, so it counts what each client is sent and misses.
//
// Call once from the thread that sets the server up, before WSServer::start; `registry` must
// outlive the server's running time.

#include "stats/registry.h"
#include "stream/ws_server.h"

namespace stats {

inline constexpr const char* kStatsPath = "/api/stats";
inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/healthz";

void serve_stats(WSServer& server, Registry& registry);

}  // namespace stats
