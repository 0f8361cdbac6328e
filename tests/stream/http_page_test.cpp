// Plain HTTP on the WebSocket port: the page at "/", a route's reply at its path, 404 for
// everything else.
#include <gtest/gtest.h>

#include <atomic>

#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

// Long, and with a three-byte dash in the title, so that a body cut short or a length counted in
// characters instead of bytes would fail the comparison.
const std::string kPage =
    "<!DOCTYPE html><title>viewer \xE2\x80\x94 test</title><p>" + std::string(50'000, 'x') + "</p>";

const std::string kRouteType = "text/plain; version=0.0.4; charset=utf-8";
const std::string kRouteBody = "down: because \xE2\x80\x94 reasons\n";

// One request and the answer expected; page_set tells whether the server was given a page at all.
struct HttpCase {
    const char* name;
    bool page_set;
    const char* method;
    const char* path;
    int status;
    const char* what;  // "page", "route" or "none"
};

void PrintTo(const HttpCase& c, std::ostream* os) {
    *os << c.method << ' ' << c.path;
}

class HttpOnTheStreamPort : public ::testing::TestWithParam<HttpCase> {};

// Starts a server with a page, if the row wants one, and a route, sends one request, and then
// checks that a WebSocket client is still served on the same port.
TEST_P(HttpOnTheStreamPort, Answers) {
    const HttpCase& c = GetParam();
    WSServer server;
    if (c.page_set) server.setPage(kPage);
    std::atomic<int> calls{0};
    // Set twice on purpose: the second call must replace the first, and the body "replaced" would
    // give the old one away.
    server.setRoute("/status", "text/plain", [] { return HttpReply{200, "replaced"}; });
    // The handler picks 503, which shows that its status reaches the client together with the
    // body. The counter is atomic because the handler may run on another thread than the test.
    server.setRoute("/status", kRouteType, [&calls] {
        ++calls;
        return HttpReply{503, kRouteBody};
    });
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));

    const auto reply = stream_test::probe_http(port, c.method, c.path);
    EXPECT_EQ(reply["status"], c.status) << reply["body"];
    const std::string what = c.what;
    if (what == "page") {
        EXPECT_EQ(reply["content_type"], "text/html; charset=utf-8");
        EXPECT_EQ(reply["body"], kPage);
    } else if (what == "route") {
        EXPECT_EQ(reply["content_type"], kRouteType);
        EXPECT_EQ(reply["body"], kRouteBody);
    } else {
        EXPECT_EQ(reply["content_type"], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["body"], "Not found\n");
    }
    // The handler runs once for a matching request and not at all for a 404, a POST to its path
    // included.
    EXPECT_EQ(calls, what == "route" ? 1 : 0);

    // The WebSocket protocols work next to it.
    server.setJSON("{}");
    stream_test::ProbeOptions options;
    options.messages = 1;
    const auto report = stream_test::probe_ws(port, "json", options);
    EXPECT_EQ(report["clients"][0]["messages"].size(), 1u) << report;
}

// A query string does not take part in the match, while a longer path does: /status?x=1 reaches
// the route and /status/more does not. Methods other than GET get 404, and a route works without a
// page.
INSTANTIATE_TEST_SUITE_P(Requests, HttpOnTheStreamPort,
                         ::testing::Values(HttpCase{"PageAtRoot", true, "GET", "/", 200, "page"},
                                           HttpCase{"PageWithQuery", true, "GET", "/?server=board:8081", 200, "page"},
                                           HttpCase{"OtherPath", true, "GET", "/index.html", 404, "none"},
                                           HttpCase{"DeepPath", true, "GET", "/a/b/../c", 404, "none"},
                                           HttpCase{"PostToRoot", true, "POST", "/", 404, "none"},
                                           HttpCase{"NoPageSet", false, "GET", "/", 404, "none"},
                                           HttpCase{"Route", true, "GET", "/status", 503, "route"},
                                           HttpCase{"RouteWithQuery", false, "GET", "/status?x=1", 503, "route"},
                                           HttpCase{"RouteAsPrefix", true, "GET", "/status/more", 404, "none"},
                                           HttpCase{"PostToRoute", true, "POST", "/status", 404, "none"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
