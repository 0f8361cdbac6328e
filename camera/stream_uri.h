// The address of a network camera (USE_CAM_URL) and the one rule for showing it: its secrets are
// never printed. Pure functions, no GStreamer; any thread.
//
// Hidden form (`shown_address`, and `redact` for any line that may quote an address):
//  - credentials: everything between "://" and the last '@' before the first '/' or '?' (the
//    rule GStreamer's RTSP source applies), whatever characters they hold, becomes "***";
//  - the values of the query keys user, pass, pwd, password, token, key and auth (any case,
//    percent escapes in the key decoded) become "***";
//  - the password and those values, as written and percent-decoded, wherever else they stand in
//    the line, when at least kShortestLiteralSecret characters long: shorter ones are hidden only
//    where they stand in the address, since replacing every occurrence of one to three letters
//    would garble the line without protecting anything.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netcam {

// The schemes the network camera reads: RTSP (rtsp, rtsps, rtspt), HTTP(S) (MJPEG or any stream
// GStreamer can type-find) and local files.
inline constexpr std::string_view kSupportedSchemes = "rtsp, rtsps, rtspt, http, https, file";
inline constexpr size_t kShortestLiteralSecret = 4;

struct StreamUri {
    std::string text;      // as given, credentials included: only for GStreamer
    std::string scheme;    // lower case
    std::string shown;     // all that may be printed of it (see shown_address)
    std::string user;      // as written in the URI (percent escapes kept); empty when none
    std::string password;  // likewise
    // What redact() hides wherever it appears: address_secrets(text).
    std::vector<std::string> secrets;
};

// The URI in `text` when its scheme is supported and GLib's URI parser takes it (after the
// credentials, which are split off by the rule above) and it names something: a host for network
// schemes, a path other than "/" for file://. nullopt otherwise.
std::optional<StreamUri> parse_stream_uri(std::string_view text);

// The scheme of `text` in lower case, or empty when it has none ("name" followed by "://").
std::string uri_scheme(std::string_view text);

// The password and the secret query values of `address` (accepted or not), as written and
// percent-decoded, each once.
std::vector<std::string> address_secrets(std::string_view address);

// `address` (accepted or not) as it may be printed: redacted with its own secrets, as one line of
// valid UTF-8 (outside_text::one_line). Of an address parse_stream_uri refuses, everything up to
// its last '@' is hidden: a '/' or '?' in a password that was not percent-encoded may have ended
// the authority early.
std::string shown_address(std::string_view address);

// `text` with every `secrets` entry of at least kShortestLiteralSecret characters replaced by
// "***", then, in every URI it quotes ("://"), the credentials and the secret query values
// replaced by "***". For any line that may quote a URI or an error message from the network.
std::string redact(std::string_view text, std::span<const std::string> secrets = {});
// The same with one secret.
std::string redact(std::string_view text, std::string_view secret);

}  // namespace netcam
