// The network camera's pure pieces: which addresses it takes, how credentials are hidden, where a
// stream's picture goes in the 640 x 480 frame, which events print a line, and how the start-up
// banner names the input.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/letterbox.h"
#include "camera/link_state.h"
#include "camera/stream_uri.h"

namespace {

using namespace std::chrono_literals;

struct UriCase {
    const char* text;
    bool accepted;
    const char* scheme;
    const char* shown;
};

TEST(StreamUri, AcceptsCameraAddressesAndHidesTheirCredentials) {
    const UriCase cases[] = {
        {"rtsp://127.0.0.1:8554/scene", true, "rtsp", "rtsp://127.0.0.1:8554/scene"},
        {"RTSP://cam.local/stream1", true, "rtsp", "RTSP://cam.local/stream1"},
        {"rtsp://admin:pa55word@10.0.0.7:554/h264?ch=1", true, "rtsp", "rtsp://***@10.0.0.7:554/h264?ch=1"},
        {"rtspt://admin@cam/x", true, "rtspt", "rtspt://***@cam/x"},
        {"http://user:p%40ss@127.0.0.1:8080/video.mjpg", true, "http", "http://***@127.0.0.1:8080/video.mjpg"},
        {"https://cam.example/stream", true, "https", "https://cam.example/stream"},
        {"file:///var/clips/street.mp4", true, "file", "file:///var/clips/street.mp4"},
        {"file://", false, "", ""},
        {"file:///", false, "", ""},
        {"ftp://127.0.0.1/clip.mp4", false, "", ""},
        {"v4l2:///dev/video0", false, "", ""},
        {"camera1", false, "", ""},
        {"rtsp://", false, "", ""},
        {"rtsp:///path", false, "", ""},
        {"rtsp://user:pw@:554/x", false, "", ""},
        {"rtsp://cam:99999/x", false, "", ""},
        {"rtsp://[fe80::1/x", false, "", ""},
        {"rtsp:cam/x", false, "", ""},
        {"", false, "", ""},
    };
    for (const UriCase& c : cases) {
        const auto uri = netcam::parse_stream_uri(c.text);
        ASSERT_EQ(uri.has_value(), c.accepted) << c.text;
        if (!uri) continue;
        EXPECT_EQ(uri->text, c.text);
        EXPECT_EQ(uri->scheme, c.scheme) << c.text;
        EXPECT_EQ(uri->shown, c.shown) << c.text;
    }
    const auto with_user = netcam::parse_stream_uri("rtsp://admin:pa55word@10.0.0.7/x");
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->user, "admin");
    EXPECT_EQ(with_user->password, "pa55word");
}

TEST(StreamUri, RedactionReachesEveryUriAndThePasswordAnywhereInALine) {
    EXPECT_EQ(netcam::redact("Could not open rtsp://admin:pa55word@cam/x and http://u:v@h:1/y."),
              "Could not open rtsp://***@cam/x and http://***@h:1/y.");
    // Messages from the network may quote the password on its own.
    EXPECT_EQ(netcam::redact("401 for user admin with pa55word", "pa55word"), "401 for user admin with ***");
    // A password too short to search for is still hidden where it stands in a URI.
    EXPECT_EQ(netcam::redact("rtsp://a:b@cam/x: b failed", "b"), "rtsp://***@cam/x: b failed");
    EXPECT_EQ(netcam::redact("no address here"), "no address here");
    EXPECT_EQ(netcam::redact("rtsp://cam/x@y"), "rtsp://cam/x@y");  // '@' in the path is no user
    EXPECT_EQ(netcam::uri_scheme("Rtsp://x"), "rtsp");
    EXPECT_EQ(netcam::uri_scheme("://x"), "");
    EXPECT_EQ(netcam::uri_scheme("1rtsp://x"), "");
}

// An address with secrets in it: how it is shown, and the strings that must appear in no printed
// line (the shown form, and a line that quotes the address or its secrets on their own).
struct SecretCase {
    const char* name;
    const char* text;
    const char* shown;
    std::vector<std::string> secrets;
    const char* user = "";  // as GStreamer's source is given it (as written)
    const char* password = "";
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

const SecretCase kSecretCases[] = {
    {"hash", "rtsp://admin:pa#ss99@10.0.0.7:554/s", "rtsp://***@10.0.0.7:554/s", {"pa#ss99"}, "admin", "pa#ss99"},
    {"single_quote", "rtsp://admin:it's-me@cam/s", "rtsp://***@cam/s", {"it's-me"}, "admin", "it's-me"},
    {"double_quote", "rtsp://admin:say\"hi\"@cam/s", "rtsp://***@cam/s", {"say\"hi\""}, "admin", "say\"hi\""},
    {"angle_brackets", "rtsp://admin:<secret>@cam/s", "rtsp://***@cam/s", {"<secret>"}, "admin", "<secret>"},
    {"space", "rtsp://admin:open sesame@cam/s", "rtsp://***@cam/s", {"open sesame", "sesame"}, "admin", "open sesame"},
    // GStreamer takes everything before the last '@' of the authority; GLib the first.
    {"at_signs",
     "rtsp://admin:p@ss@w0rd@cam:554/s",
     "rtsp://***@cam:554/s",
     {"p@ss@w0rd", "w0rd"},
     "admin",
     "p@ss@w0rd"},
    {"percent_escapes",
     "http://admin:p%40ss%23w@cam/v.mjpg",
     "http://***@cam/v.mjpg",
     {"p%40ss%23w", "p@ss#w"},
     "admin",
     "p%40ss%23w"},
    {"ipv6_host",
     "rtsp://admin:v6secret@[fe80::1]:554/s",
     "rtsp://***@[fe80::1]:554/s",
     {"v6secret"},
     "admin",
     "v6secret"},
    {"user_only", "rtspt://operator@cam/s", "rtspt://***@cam/s", {"operator"}, "operator", ""},
    // A password also carried in the path, as some cameras' addresses do.
    {"password_recurs",
     "http://admin:pa55word@cam/pa55word/video.cgi",
     "http://***@cam/***/video.cgi",
     {"pa55word"},
     "admin",
     "pa55word"},
    {"query_user", "http://cam/video.cgi?user=viewer1&ch=1", "http://cam/video.cgi?user=***&ch=1", {"viewer1"}},
    {"query_pass", "http://cam/video.cgi?ch=1&pass=letmein", "http://cam/video.cgi?ch=1&pass=***", {"letmein"}},
    {"query_pwd", "http://cam/video.cgi?PWD=s3cr3t#top", "http://cam/video.cgi?PWD=***#top", {"s3cr3t"}},
    {"query_password", "rtsp://cam/s?Password=hunter%2022", "rtsp://cam/s?Password=***", {"hunter%2022", "hunter 22"}},
    {"query_token",
     "https://cam/live?token=eyJhbGciOi.x&fmt=mjpg",
     "https://cam/live?token=***&fmt=mjpg",
     {"eyJhbGciOi.x"}},
    {"query_key", "http://cam/snap?key=AKIA1234;res=hd", "http://cam/snap?key=***;res=hd", {"AKIA1234"}},
    {"query_auth", "http://cam/v?%61uth=Basic%20Zm9v", "http://cam/v?%61uth=***", {"Basic%20Zm9v", "Basic Zm9v"}},
    {"query_and_credentials",
     "http://admin:pa55word@cam/video.cgi?user=admin&pwd=pa55word",
     "http://***@cam/video.cgi?user=***&pwd=***",
     {"pa55word"},
     "admin",
     "pa55word"},
};

class SecretAddress : public testing::TestWithParam<SecretCase> {};

TEST_P(SecretAddress, IsAcceptedAndShownWithItsSecretsHiddenInEveryLine) {
    const SecretCase& c = GetParam();
    const auto uri = netcam::parse_stream_uri(c.text);
    ASSERT_TRUE(uri) << c.text;
    EXPECT_EQ(uri->text, c.text);
    EXPECT_EQ(uri->shown, c.shown);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
    // Lines that quote the address, or a secret on its own (as a server's message might).
    std::vector<std::string> lines = {uri->shown,
                                      netcam::redact(std::string("cannot open ") + c.text + ": refused", uri->secrets)};
    for (const std::string& line : lines) {
        for (const std::string& secret : c.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const std::string& secret : uri->secrets) {
        const std::string line = netcam::redact("401: wrong credentials \"" + secret + "\"", uri->secrets);
        EXPECT_EQ(line, "401: wrong credentials \"***\"");
    }
    // The user is no secret: a user alone leaves nothing to search for.
    EXPECT_EQ(uri->secrets.empty(),
              std::string(c.password).empty() && std::string(c.shown).find("=***") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StreamUri, SecretAddress, testing::ValuesIn(kSecretCases),
                         [](const testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

TEST(StreamUri, ShortSecretsAreHiddenWhereTheyStandButNotSearchedFor) {
    const auto uri = netcam::parse_stream_uri("rtsp://a:xyz@cam/s?pwd=q");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->shown, "rtsp://***@cam/s?pwd=***");
    EXPECT_EQ(netcam::redact("xyz: q not found", uri->secrets), "xyz: q not found");
}

TEST(StreamUri, ARefusedAddressIsShownWithEverythingUpToItsLastAtSignHidden) {
    // A '/' in the password that was not percent-encoded: GStreamer's rule sees no credentials,
    // and "pa" is no port.
    ASSERT_FALSE(netcam::parse_stream_uri("rtsp://admin:pa/ss99@cam/x"));
    EXPECT_EQ(netcam::shown_address("rtsp://admin:pa/ss99@cam/x/pa/ss99"), "rtsp://***@cam/x/***");
    EXPECT_EQ(netcam::shown_address("ftp://127.0.0.1:21/clip.mp4"), "ftp://127.0.0.1:21/clip.mp4");
}

TEST(StreamUri, TheShownAddressIsOneLineOfValidText) {
    EXPECT_EQ(netcam::shown_address("file:///srv/Vid\xe9o.mp4"), "file:///srv/Vid\xef\xbf\xbdo.mp4");
    EXPECT_EQ(netcam::shown_address("rtsp://cam/s\n[ERROR] forged"), "rtsp://cam/s\\n[ERROR] forged");
    EXPECT_TRUE(netcam::parse_stream_uri("file:///srv/Vid\xe9o.mp4"));
}

struct InputCase {
    const char* url;  // USE_CAM_URL, or null for none
    const char* shown;
};

TEST(StreamUri, TheBannerNamesTheUsbCameraOrTheAddressWithoutCredentials) {
    const InputCase cases[] = {
        {nullptr, "USB Camera"},
        {"", "USB Camera"},
        {"rtsp://127.0.0.1:8554/scene", "Network Camera rtsp://127.0.0.1:8554/scene"},
        {"rtsp://admin:pa55word@cam:554/x", "Network Camera rtsp://***@cam:554/x"},
        // The password repeated further on, as some cameras' addresses carry it in the query.
        {"http://admin:pa55word@cam/video.cgi?pwd=pa55word", "Network Camera http://***@cam/video.cgi?pwd=***"},
        // Not an address the camera takes (start-up refuses it), still never shown in clear.
        {"ftp://admin:pa55word@cam/x", "Network Camera ftp://***@cam/x"},
    };
    for (const InputCase& c : cases) {
        if (c.url)
            setenv("USE_CAM_URL", c.url, 1);
        else
            unsetenv("USE_CAM_URL");
        EXPECT_EQ(Camera::input_name(), c.shown) << (c.url ? c.url : "(unset)");
    }
    unsetenv("USE_CAM_URL");
}

struct FitCase {
    int width, height, par_n, par_d;
    netcam::Placement expected;
};

TEST(Letterbox, StreamsKeepTheirAspectCentredInTheFrame) {
    const FitCase cases[] = {
        {640, 480, 1, 1, {0, 0, 640, 480}},     // same shape
        {1920, 1080, 1, 1, {0, 60, 640, 360}},  // 16:9: bars above and below
        {3840, 2160, 1, 1, {0, 60, 640, 360}},  // 4K, same shape
        {320, 240, 1, 1, {0, 0, 640, 480}},     // smaller: scaled up
        {480, 640, 1, 1, {140, 0, 360, 480}},   // portrait: bars left and right
        {720, 576, 16, 15, {0, 0, 640, 480}},   // PAL with its non-square pixels is 4:3
        {1000, 1000, 1, 1, {80, 0, 480, 480}},  // square
        {2000, 10, 1, 1, {0, 239, 640, 2}},     // absurd: still at least two rows, even
        {0, 480, 1, 1, {0, 0, 640, 480}},       // nonsense: the whole frame
        {640, 480, 0, 1, {0, 0, 640, 480}},
    };
    for (const FitCase& c : cases) {
        const netcam::Placement got = netcam::fit_in_frame(c.width, c.height, c.par_n, c.par_d);
        EXPECT_EQ(got, c.expected) << c.width << "x" << c.height << " got " << got.x << "," << got.y << " " << got.width
                                   << "x" << got.height;
        EXPECT_EQ(got.x % 2, 0);
        EXPECT_EQ(got.width % 2, 0);
        EXPECT_LE(got.x + got.width, netcam::kFrameWidth);
        EXPECT_LE(got.y + got.height, netcam::kFrameHeight);
    }
}

TEST(Letterbox, PlacedPictureSitsOnGreyAndOverwritesAnEarlierFrame) {
    const netcam::Placement place = netcam::fit_in_frame(1280, 720);
    const int stride = place.width * 2 + 16;  // padded rows, as decoders give them
    std::vector<uint8_t> picture(size_t(stride) * place.height, 0xAB);
    std::vector<uint8_t> frame(netcam::kFrameBytes, 0x00);  // an earlier frame's leftovers
    netcam::place_picture(picture.data(), stride, place, frame);
    for (int y = 0; y < netcam::kFrameHeight; ++y) {
        for (int x = 0; x < netcam::kFrameWidth; ++x) {
            const uint8_t* pair = &frame[(size_t(y) * netcam::kFrameWidth + x) * 2];
            const bool inside = y >= place.y && y < place.y + place.height;
            if (inside) {
                ASSERT_EQ(pair[0], 0xAB) << x << "," << y;
            } else {
                ASSERT_EQ(pair[0], netcam::kGreyLuma) << x << "," << y;
                ASSERT_EQ(pair[1], netcam::kGreyChroma) << x << "," << y;
            }
        }
    }
    netcam::fill_grey(frame);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [&, i = 0](uint8_t b) mutable {
        return b == (i++ % 2 ? netcam::kGreyChroma : netcam::kGreyLuma);
    }));
}

TEST(LinkState, OneLinePerChangeOfStateAndAPauseThatGrowsToItsLimit) {
    netcam::LinkState link;
    auto now = netcam::LinkState::Clock::time_point{} + 100s;
    std::vector<std::string> lines;
    const auto note = [&](const std::optional<std::string>& line) {
        if (line) lines.push_back(*line);
    };

    EXPECT_LE(link.next_attempt(), now);  // the first attempt at once
    link.attempt_started(now);
    note(link.failed(now, "connection refused"));
    std::vector<netcam::LinkState::Clock::duration> pauses{link.next_attempt() - now};
    for (int attempt = 0; attempt < 5; ++attempt) {
        now = link.next_attempt();
        link.attempt_started(now);
        EXPECT_FALSE(link.overdue(now + 4s));
        EXPECT_TRUE(link.overdue(now + 5s));
        note(link.failed(now + 10ms, "connection refused"));
        pauses.push_back(link.next_attempt() - (now + 10ms));
    }
    EXPECT_EQ(pauses, (std::vector<netcam::LinkState::Clock::duration>{500ms, 1s, 1500ms, 1500ms, 1500ms, 1500ms}));

    now = link.next_attempt();
    link.attempt_started(now);
    note(link.frame_arrived(now + 1s, "640x480 at 30 fps"));
    for (int frame = 1; frame < 30; ++frame) note(link.frame_arrived(now + 1s + frame * 33ms, "640x480 at 30 fps"));
    EXPECT_EQ(link.phase(), netcam::LinkState::Phase::receiving);
    const auto last = now + 1s + 29 * 33ms;
    EXPECT_FALSE(link.overdue(last + 1900ms));  // a slow camera is not a stalled one
    ASSERT_TRUE(link.overdue(last + 2s));
    note(link.failed(last + 2s, *link.overdue(last + 2s)));
    EXPECT_EQ(link.next_attempt() - (last + 2s), 500ms);  // receiving reset the pause

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[WARN] Network Camera: cannot connect: connection refused; retrying",
                         "[INFO] Network Camera: receiving 640x480 at 30 fps",
                         "[WARN] Network Camera: stream lost: no picture for 2 s; reconnecting",
                     }));
}

}  // namespace
