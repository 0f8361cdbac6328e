#include "camera/stream_uri.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace netcam {

namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"rtsp", "rtsps", "rtspt", "http", "https", "file"};
constexpr std::string_view kHidden = "***";
// Shorter passwords are only hidden where they stand in a URI: replacing every occurrence of one
// or two letters would garble the line without protecting anything.
constexpr size_t kShortestLiteralPassword = 4;

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c));
}

// Where the authority that starts at `begin` ends.
size_t authority_end(std::string_view text, size_t begin) {
    size_t end = begin;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    return end;
}

}  // namespace

std::string uri_scheme(std::string_view text) {
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

std::optional<StreamUri> parse_stream_uri(std::string_view text) {
    const std::string scheme = uri_scheme(text);
    if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
    const size_t begin = scheme.size() + 3;
    const size_t end = authority_end(text, begin);
    const std::string_view authority = text.substr(begin, end - begin);
    const size_t at = authority.rfind('@');
    const std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at);
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

    if (scheme == "file") {
        if (end >= text.size() || text[end] != '/' || text.size() == end + 1) return std::nullopt;
    } else {
        const std::string_view host = host_port.substr(0, host_port.rfind(':'));
        if (host.empty() || host_port.front() == ':') return std::nullopt;
    }

    StreamUri uri;
    uri.text = std::string(text);
    uri.scheme = scheme;
    const size_t colon = userinfo.find(':');
    uri.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) uri.password = std::string(userinfo.substr(colon + 1));
    uri.shown = redact(text, uri.password);
    return uri;
}

std::string redact(std::string_view text, std::string_view password) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
        const size_t begin = mark + 3;
        const size_t end = authority_end(text, begin);
        const size_t at = text.substr(begin, end - begin).rfind('@');
        if (at == std::string_view::npos) continue;
        out.append(text.substr(copied, begin - copied));
        out.append(kHidden);
        copied = begin + at;  // from the '@' on
    }
    out.append(text.substr(copied));

    if (password.size() < kShortestLiteralPassword) return out;
    for (size_t found = out.find(password); found != std::string::npos;
         found = out.find(password, found + kHidden.size()))
        out.replace(found, password.size(), kHidden);
    return out;
}

}  // namespace netcam
