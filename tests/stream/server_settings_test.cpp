// The streaming server's environment settings, and where a bound server can be reached.
#include "stream/server_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/stream/stream_test_support.h"

namespace {

// Checks the settings reader against tables of made-up environments, then starts real servers to
// see how a bind address limits where they answer. The reader gets its values through a lookup
// callback, so no row touches the process environment or another row. A bad address or client
// limit must yield no options and a reason, while an unknown send mode must yield usable options
// and a notice. The server tests skip the reader and set the address in the options directly.
struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* problem;  // "" when the settings are usable
    // This and the limit below default to what an unset environment should give, so a row states
    // only what differs. Order matters: the MaxClients row has to pass an empty address to reach
    // its 200.
    std::string bind_address = "";
    int max_clients = 64;
};

class ServerSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ServerSettings, ReadsTheEnvironment) {
    const SettingsCase& c = GetParam();
    std::string problem;
    const auto options = server_options_from(
        [&](const char* name) -> const char* {
            // Null means unset, while an empty value comes back as a pointer to an empty string;
            // the table expects the defaults for both. The pointers stay valid because the test
            // parameter outlives the call.
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        &problem);
    EXPECT_EQ(problem, c.problem);
    // Options and a problem exclude each other. A row with a problem text expects no options and
    // returns before they are dereferenced.
    ASSERT_EQ(options.has_value(), std::string(c.problem).empty());
    if (!options) return;
    EXPECT_EQ(options->bind_address, c.bind_address);
    EXPECT_EQ(options->max_clients, c.max_clients);
}

// The limit is tried just outside its range, at 0 and 65537, and "64 " must fail although its
// digits alone would be valid. 10.1.2 is a short form that some address parsers accept.
INSTANTIATE_TEST_SUITE_P(
    Environment, ServerSettings,
    ::testing::Values(SettingsCase{"NothingSet", {}, ""},
                      SettingsCase{"EmptyValuesAreUnset", {{"VISICAM_BIND", ""}, {"VISICAM_MAX_CLIENTS", ""}}, ""},
                      SettingsCase{"BindIPv4", {{"VISICAM_BIND", "127.0.0.1"}}, "", "127.0.0.1"},
                      SettingsCase{"BindIPv6", {{"VISICAM_BIND", "::1"}}, "", "::1"},
                      SettingsCase{"BindName",
                                   {{"VISICAM_BIND", "localhost"}},
                                   "VISICAM_BIND: 'localhost' is not an IPv4 or IPv6 address"},
                      SettingsCase{"BindShortAddress",
                                   {{"VISICAM_BIND", "10.1.2"}},
                                   "VISICAM_BIND: '10.1.2' is not an IPv4 or IPv6 address"},
                      SettingsCase{"BindWithPort",
                                   {{"VISICAM_BIND", "127.0.0.1:80"}},
                                   "VISICAM_BIND: '127.0.0.1:80' is not an IPv4 or IPv6 address"},
                      SettingsCase{"MaxClients", {{"VISICAM_MAX_CLIENTS", "200"}}, "", "", 200},
                      SettingsCase{"MaxClientsZero",
                                   {{"VISICAM_MAX_CLIENTS", "0"}},
                                   "VISICAM_MAX_CLIENTS: '0' is not a whole number from 1 to 65536"},
                      SettingsCase{"MaxClientsTooMany",
                                   {{"VISICAM_MAX_CLIENTS", "65537"}},
                                   "VISICAM_MAX_CLIENTS: '65537' is not a whole number from 1 to 65536"},
                      SettingsCase{"MaxClientsNegative",
                                   {{"VISICAM_MAX_CLIENTS", "-5"}},
                                   "VISICAM_MAX_CLIENTS: '-5' is not a whole number from 1 to 65536"},
                      SettingsCase{"MaxClientsTrailing",
                                   {{"VISICAM_MAX_CLIENTS", "64 "}},
                                   "VISICAM_MAX_CLIENTS: '64 ' is not a whole number from 1 to 65536"}),
    [](const auto& info) { return std::string(info.param.name); });

// A send mode the program does not know costs one line and keeps the default: each mode serves
// every client, so it is no reason to stop the start.
struct SendModeCase {
    const char* name;
    const char* value;  // null: unset
    SendMode mode;
    const char* notice;  // what the settings add to the program's notices
};

class SendModeSetting : public ::testing::TestWithParam<SendModeCase> {};

TEST_P(SendModeSetting, IsReadOrNotedAndDefaulted) {
    const SendModeCase& c = GetParam();
    // A setting that stops the start is reported in problem, a tolerated one in notices. The
    // lookup leaves other names unset, so only the send mode can matter.
    std::string problem, notices;
    const auto options = server_options_from(
        [&](const char* name) -> const char* { return std::string(name) == "VISICAM_SEND" ? c.value : nullptr; },
        &problem, &notices);
    ASSERT_TRUE(options.has_value()) << problem;
    EXPECT_EQ(options->send_mode, c.mode);
    EXPECT_EQ(notices, c.notice);
}

// The match is case-sensitive. In the last row the newline and the escape byte must come back as
// visible \n and \x1b, which keeps the notice on one line.
INSTANTIATE_TEST_SUITE_P(
    Environment, SendModeSetting,
    ::testing::Values(SendModeCase{"Unset", nullptr, SendMode::paced, ""},
                      SendModeCase{"Empty", "", SendMode::paced, ""},
                      SendModeCase{"Paced", "paced", SendMode::paced, ""},
                      SendModeCase{"Prompt", "prompt", SendMode::prompt, ""},
                      SendModeCase{"OtherCase", "Prompt", SendMode::paced,
                                   "[ERROR] VISICAM_SEND: 'Prompt' is neither paced nor prompt; using paced\n"},
                      SendModeCase{"ControlCharacters", "fast\n\x1b", SendMode::paced,
                                   "[ERROR] VISICAM_SEND: 'fast\\n\\x1b' is neither paced nor prompt; using paced\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundServer, AnswersOnItsAddressOnly) {
    WSServer server;
    server.setRoute("/ok", "text/plain", [] { return HttpReply{200, "fine\n"}; });
    WSServerOptions options;
    options.bind_address = "127.0.0.1";
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port, options));
    // Shows that the server is up, so the failed connection below is due to the address and not to
    // a dead server.
    EXPECT_EQ(stream_test::probe_http(port, "GET", "/ok")["body"], "fine\n");
    // Another address of this machine's loopback network: nobody listens there.
    const stream_test::RawConnection elsewhere(port, "127.0.0.2");
    EXPECT_FALSE(elsewhere.connected());
}

TEST(BoundServer, AnAddressOfNoInterfaceIsRefusedWithAReason) {
    WSServer server;
    WSServerOptions options;
    options.bind_address = "192.0.2.1";  // documentation range: on no interface of this machine
    const int port = stream_test::free_port();
    std::string problem;
    EXPECT_FALSE(server.start(port, options, &problem));
    EXPECT_EQ(problem,
              "cannot listen on 192.0.2.1 port " + std::to_string(port) + " (Cannot assign requested address)");
    // A port taken on that address.
    options.bind_address = "127.0.0.1";
    // Holds the port until the test ends, so the second start meets a different failure: the
    // address exists but the port is taken.
    const stream_test::PortHolder holder(port);
    EXPECT_FALSE(server.start(port, options, &problem));
    // The string still held the first reason, so this equality also shows that start replaces the
    // text.
    EXPECT_EQ(problem, "port " + std::to_string(port) + " on 127.0.0.1 is taken");
}

}  // namespace
