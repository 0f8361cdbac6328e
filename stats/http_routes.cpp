/*
 * Connects the registry to the server both ways: the server reports its clients to it as observer,
 * and three routes render snapshots of it.
 */
#include "stats/http_routes.h"

#include "stats/render.h"

namespace stats {

namespace {

constexpr int kOk = 200;
constexpr int kServiceUnavailable = 503;

}  // namespace

void serve_stats(WSServer& server, Registry& registry) {
    server.setObserver(&registry);
    // The handler keeps only a reference to the registry, as do the two below.
    server.setRoute(kStatsPath, "application/json", [&registry] {
        return HttpReply{kOk, render_json(registry.snapshot())};
    });
    server.setRoute(kMetricsPath, kPrometheusContentType, [&registry] {
        return HttpReply{kOk, render_prometheus(registry.snapshot())};
    });
    server.setRoute(kHealthPath, "text/plain; charset=utf-8", [&registry] {
        const Health h = health(registry.snapshot());
        return HttpReply{h.ok ? kOk : kServiceUnavailable, h.reason + "\n"};
    });
}

}  // namespace stats
