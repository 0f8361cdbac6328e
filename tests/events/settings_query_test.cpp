// The event settings and the list query's parameters: defaults, accepted values, and the error
// text for each kind of bad value.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_query.h"
#include "events/event_settings.h"

namespace {

// One environment and its expected outcome. A variable absent from the map is unset, which is not
// the same as one present with an empty value.
struct SettingsCase {
    std::string name;
    std::map<std::string, std::string> environment;
    std::string error;  // empty: accepted
};

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, ParsesOrNamesTheBadValue) {
    const auto& env = GetParam().environment;
    // Stands in for getenv: null for an unset name, otherwise the text. The pointers refer to
    // strings inside the test parameter, so they stay valid for the whole call.
    const auto result = events::event_settings([&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (GetParam().error.empty()) {
        ASSERT_TRUE(std::holds_alternative<events::EventSettings>(result)) << std::get<std::string>(result);
        const auto& s = std::get<events::EventSettings>(result);
        // Takes the expected value from the same map the parser read, or the documented default if
        // the variable is unset. One block of checks thus serves both accepted cases: "Defaults"
        // uses all four fallbacks, "AllGiven" none.
        const auto value = [&](const char* n, const std::string& fallback) {
            return env.contains(n) ? env.at(n) : fallback;
        };
        EXPECT_EQ(s.dir, value("VISICAM_EVENTS_DIR", "events"));
        // The default is 256 * 1024 * 1024 bytes.
        EXPECT_EQ(s.max_bytes, std::stoull(value("VISICAM_EVENTS_MAX_BYTES", "268435456")));
        EXPECT_DOUBLE_EQ(s.days, std::stod(value("VISICAM_EVENTS_DAYS", "10")));
        EXPECT_DOUBLE_EQ(s.timeout_s, std::stod(value("VISICAM_EVENT_TIMEOUT", "2")));
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        // The whole message is compared, so a change to its wording in the parser has to be made
        // here too.
        EXPECT_EQ(std::get<std::string>(result), GetParam().error);
    }
}

// The bad values each stand for a different trap. "2s" starts with a valid number, so the parser
// must insist on using up the whole text. "-1" would be wrapped to a huge value by strtoull and
// its relatives, and "nan" is accepted by strtod yet fails every comparison. Zero lies just
// outside the allowed range of the timeout.
INSTANTIATE_TEST_SUITE_P(
    Environment, Settings,
    ::testing::Values(SettingsCase{"Defaults", {}, ""},
                      SettingsCase{"AllGiven",
                                   {{"VISICAM_EVENTS_DIR", "/var/lib/visicam/ev"},
                                    {"VISICAM_EVENTS_MAX_BYTES", "1000000"},
                                    {"VISICAM_EVENTS_DAYS", "0.5"},
                                    {"VISICAM_EVENT_TIMEOUT", "5"}},
                                   ""},
                      SettingsCase{"TimeoutText",
                                   {{"VISICAM_EVENT_TIMEOUT", "soon"}},
                                   "VISICAM_EVENT_TIMEOUT='soon' is not a number of seconds above 0 and at most 3600"},
                      SettingsCase{"TimeoutZero",
                                   {{"VISICAM_EVENT_TIMEOUT", "0"}},
                                   "VISICAM_EVENT_TIMEOUT='0' is not a number of seconds above 0 and at most 3600"},
                      SettingsCase{"TimeoutTrailing",
                                   {{"VISICAM_EVENT_TIMEOUT", "2s"}},
                                   "VISICAM_EVENT_TIMEOUT='2s' is not a number of seconds above 0 and at most 3600"},
                      SettingsCase{"MaxBytesNegative",
                                   {{"VISICAM_EVENTS_MAX_BYTES", "-1"}},
                                   "VISICAM_EVENTS_MAX_BYTES='-1' is not a whole number of bytes above 0"},
                      SettingsCase{"DaysNan",
                                   {{"VISICAM_EVENTS_DAYS", "nan"}},
                                   "VISICAM_EVENTS_DAYS='nan' is not a number of days above 0"},
                      SettingsCase{"DirEmpty",
                                   {{"VISICAM_EVENTS_DIR", ""}},
                                   "VISICAM_EVENTS_DIR is empty: name a directory or leave it unset"}),
    [](const auto& info) { return info.param.name; });

// One list of query parameters and its outcome. The limit is looked at for accepted cases only;
// rejected ones leave it at its default.
struct QueryCase {
    std::string name;
    // A vector of pairs and not a map, so the parameters reach the parser in the order written
    // here.
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;  // empty: accepted
    int limit = 50;
};

class Query : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Query, ParsesOrExplains) {
    const auto result = events::parse_event_query(GetParam().params);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(std::holds_alternative<events::EventQuery>(result)) << std::get<std::string>(result);
        // Accepted cases are compared by their limit alone, 50 being what a query without one
        // gets.
        EXPECT_EQ(std::get<events::EventQuery>(result).limit, GetParam().limit);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), GetParam().error);
    }
}

// The limit is tried on both sides of each end of its range: 0 and 1, 1000 and 1001. The pair 20
// and 10 holds two valid times that are wrong only together, so it needs a check after both are
// parsed. A parameter that is not known is an error instead of being ignored, and the message
// lists the accepted names.
INSTANTIATE_TEST_SUITE_P(
    Parameters, Query,
    ::testing::Values(
        QueryCase{"None", {}, "", 50},
        QueryCase{"LabelAfterBefore", {{"label", "car"}, {"after", "10"}, {"before", "20.5"}}, "", 50},
        QueryCase{"LimitOne", {{"limit", "1"}}, "", 1}, QueryCase{"LimitThousand", {{"limit", "1000"}}, "", 1000},
        QueryCase{"LimitZero", {{"limit", "0"}}, "limit='0' is not a whole number from 1 to 1000"},
        QueryCase{"LimitThousandAndOne", {{"limit", "1001"}}, "limit='1001' is not a whole number from 1 to 1000"},
        QueryCase{"LimitText", {{"limit", "ten"}}, "limit='ten' is not a whole number from 1 to 1000"},
        QueryCase{"AfterText", {{"after", "yesterday"}}, "after='yesterday' is not a time in Unix seconds"},
        QueryCase{"BeforeEmpty", {{"before", ""}}, "before='' is not a time in Unix seconds"},
        QueryCase{"AfterNotBeforeBefore", {{"after", "20"}, {"before", "10"}}, "after must be earlier than before"},
        QueryCase{"EmptyLabel", {{"label", ""}}, "label is empty"},
        QueryCase{"Unknown", {{"camera", "x"}}, "unknown parameter 'camera' (known: label, after, before, limit)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
