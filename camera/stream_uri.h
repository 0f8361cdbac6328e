// The address of a network camera (USE_CAM_URL) and the one rule for showing it: credentials are
// never printed. Pure functions, no GStreamer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcam {

// The schemes the network camera reads: RTSP (rtsp, rtsps, rtspt), HTTP(S) (MJPEG or any stream
// GStreamer can type-find) and local files.
inline constexpr std::string_view kSupportedSchemes = "rtsp, rtsps, rtspt, http, https, file";

struct StreamUri {
    std::string text;      // as given, credentials included: only for GStreamer
    std::string scheme;    // lower case
    std::string shown;     // what may be printed: user and password replaced by "***"
    std::string user;      // as written in the URI (percent escapes kept); empty when none
    std::string password;  // likewise; redact() removes it anywhere
};

// The URI in `text` when its scheme is supported and it names something (a host for network
// schemes, a path for file://); nullopt otherwise.
std::optional<StreamUri> parse_stream_uri(std::string_view text);

// The scheme of `text` in lower case, or empty when it has none ("name:" followed by "//").
std::string uri_scheme(std::string_view text);

// `text` with every "scheme://user[:password]@" reduced to "scheme://***@", and every occurrence of
// `password` (when non-empty) replaced by "***". For any line that may quote a URI or an error
// message from the network.
std::string redact(std::string_view text, std::string_view password = {});

}  // namespace netcam
