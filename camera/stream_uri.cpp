#include "camera/stream_uri.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "text/outside_text.h"

namespace netcam {

namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"rtsp", "rtsps", "rtspt", "http", "https", "file"};
constexpr std::array<std::string_view, 7> kSecretKeys = {"user", "pass", "pwd", "password", "token", "key", "auth"};
constexpr std::string_view kHidden = "***";
constexpr size_t npos = std::string_view::npos;

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// A stretch [begin, end) of a text.
struct Span {
    size_t begin = 0, end = 0;
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// Where the parts of one URI lie in a text: `begin` is just after its "://", `end` where it ends.
// GLib's parser ends the authority at '#' and takes its first '@', GStreamer's RTSP source
// neither: the credentials here follow GStreamer, so that whatever it would send as a password
// is hidden.
struct UriParts {
    Span authority;                   // up to the first '/' or '?'
    std::optional<Span> credentials;  // up to the authority's last '@' (excluded)
    std::vector<Span> secret_values;  // values of the secret query keys, non-empty ones

    UriParts(std::string_view text, size_t begin, size_t end) {
        const std::string_view uri = text.substr(0, end);
        const size_t stop = uri.find_first_of("/?", begin);
        authority = {begin, stop == npos ? end : stop};
        if (const size_t at = authority.of(text).rfind('@'); at != npos) credentials = Span{begin, begin + at};

        const size_t mark = uri.find_first_of("?#", authority.end);
        if (mark == npos || uri[mark] != '?') return;
        const size_t hash = uri.find('#', mark);
        const size_t query_end = hash == npos ? end : hash;
        // GLib's parameter iterator decodes the pairs but tells no positions, and the values are
        // replaced where they stand: the pairs are found here, the keys decoded by GLib.
        for (size_t piece = mark + 1; piece < query_end;) {
            const size_t next = std::min(uri.find_first_of("&;", piece), query_end);
            const size_t equals = uri.find('=', piece);
            if (equals < next && equals + 1 < next && is_secret_key(uri.substr(piece, equals - piece)))
                secret_values.push_back({equals + 1, next});
            piece = next + 1;
        }
    }

    // The password: what follows the first ':' of the credentials.
    std::string_view password(std::string_view text) const {
        if (!credentials) return {};
        const std::string_view written = credentials->of(text);
        const size_t colon = written.find(':');
        return colon == npos ? std::string_view{} : written.substr(colon + 1);
    }

    static bool is_secret_key(std::string_view written);
};

// `written` with its percent escapes decoded; as written when they are not valid.
std::string decoded(std::string_view written) {
    const std::string copy(written);
    const GText plain(g_uri_unescape_string(copy.c_str(), nullptr));
    return plain ? std::string(plain.get()) : copy;
}

bool UriParts::is_secret_key(std::string_view written) {
    const std::string key = decoded(written);
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view secret) {
        return key.size() == secret.size() && g_ascii_strncasecmp(key.data(), secret.data(), key.size()) == 0;
    });
}

// Where the URI whose authority starts at `begin` ends in a line of free text: at a space, a
// quote, an angle bracket or a control character after its authority, the characters that end
// a quoted address in a message.
size_t end_in_free_text(std::string_view text, size_t begin) {
    const size_t stop = text.find_first_of("/?", begin);
    if (stop == npos) return text.size();
    for (size_t i = stop; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>') return i;
    }
    return text.size();
}

// `text` with the credentials and the secret query values of every URI in it hidden; `whole`:
// the text is one address, whose query runs to its end. In free text one URI's parts may reach
// into the next; the stretches are merged.
std::string hide_in_uris(std::string_view text, bool whole) {
    std::vector<Span> hidden;
    for (size_t mark = text.find("://"); mark != npos; mark = text.find("://", mark + 3)) {
        const size_t begin = mark + 3;
        const UriParts parts(text, begin, whole ? text.size() : end_in_free_text(text, begin));
        if (parts.credentials) hidden.push_back(*parts.credentials);
        hidden.insert(hidden.end(), parts.secret_values.begin(), parts.secret_values.end());
        if (whole) break;
    }
    std::sort(hidden.begin(), hidden.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const Span& span : hidden) {
        if (span.begin < copied) {  // overlaps the stretch before: hidden with it
            copied = std::max(copied, span.end);
            continue;
        }
        out.append(text.substr(copied, span.begin - copied));
        out.append(kHidden);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

// Where the address's own URI starts (just after its first "://"), or npos.
size_t address_begin(std::string_view address) {
    const size_t mark = address.find("://");
    return mark == npos ? npos : mark + 3;
}

// Adds `written` and its percent-decoded form to `secrets`, each once.
void add_secret(std::vector<std::string>& secrets, std::string_view written) {
    for (std::string secret : {std::string(written), decoded(written)})
        if (!secret.empty() && std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
            secrets.push_back(std::move(secret));
}

// `address` as it may be printed, `secrets` hidden.
std::string shown_with(std::string_view address, std::span<const std::string> secrets) {
    std::string hidden = redact(address, secrets);
    // redact() took the URI for free text; the address is one URI, whose query runs to its end.
    if (address_begin(hidden) != npos) hidden = hide_in_uris(hidden, true);
    return outside_text::one_line(hidden);
}

}  // namespace

std::string uri_scheme(std::string_view text) {
    const std::string copy(text);
    const char* scheme = g_uri_peek_scheme(copy.c_str());
    if (!scheme || text.substr(std::string_view(scheme).size(), 3) != "://") return {};
    return scheme;
}

std::vector<std::string> address_secrets(std::string_view address) {
    const size_t begin = address_begin(address);
    if (begin == npos) return {};
    const UriParts parts(address, begin, address.size());
    std::vector<std::string> secrets;
    add_secret(secrets, parts.password(address));
    for (const Span& value : parts.secret_values) add_secret(secrets, value.of(address));
    return secrets;
}

std::string shown_address(std::string_view address) {
    if (const std::optional<StreamUri> uri = parse_stream_uri(address)) return uri->shown;
    // Not an address the camera takes, perhaps because a '/' or '?' in the password was not
    // percent-encoded and ended the authority early: to be safe, everything up to the address's
    // last '@' is taken for credentials.
    std::vector<std::string> secrets = address_secrets(address);
    const size_t begin = address_begin(address);
    const size_t at = address.rfind('@');
    if (begin == npos || at == npos || at < begin) return shown_with(address, secrets);
    const std::string_view credentials = address.substr(begin, at - begin);
    if (const size_t colon = credentials.find(':'); colon != npos) add_secret(secrets, credentials.substr(colon + 1));
    const std::string cut =
        std::string(address.substr(0, begin)) + std::string(kHidden) + std::string(address.substr(at));
    return shown_with(cut, secrets);
}

std::string redact(std::string_view text, std::span<const std::string> secrets) {
    std::vector<std::string_view> literal;
    for (const std::string& secret : secrets)
        if (secret.size() >= kShortestLiteralSecret) literal.push_back(secret);
    // The longest first, so that a secret that contains another is hidden whole.
    std::sort(literal.begin(), literal.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (const std::string_view secret : literal)
        for (size_t found = out.find(secret); found != npos; found = out.find(secret, found + kHidden.size()))
            out.replace(found, secret.size(), kHidden);
    return hide_in_uris(out, false);
}

std::optional<StreamUri> parse_stream_uri(std::string_view text) {
    const std::string scheme = uri_scheme(text);
    if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return std::nullopt;
    const size_t begin = scheme.size() + 3;
    const UriParts parts(text, begin, text.size());

    // GLib parses the rest, without the credentials, which it would split differently.
    const size_t rest = parts.credentials ? parts.credentials->end + 1 : begin;
    const std::string without_credentials = scheme + "://" + std::string(text.substr(rest));
    char* raw_host = nullptr;
    char* raw_path = nullptr;
    const bool parsed =
        g_uri_split(without_credentials.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr,
                    nullptr, &raw_host, nullptr, &raw_path, nullptr, nullptr, nullptr);
    const GText host(raw_host), path(raw_path);
    if (!parsed) return std::nullopt;
    if (scheme == "file") {
        if (!path || std::string_view(path.get()).size() <= 1) return std::nullopt;
    } else if (!host || !*host) {
        return std::nullopt;
    }

    StreamUri uri;
    uri.text = std::string(text);
    uri.scheme = scheme;
    if (parts.credentials) {
        const std::string_view credentials = parts.credentials->of(text);
        uri.user = std::string(credentials.substr(0, credentials.find(':')));
        uri.password = std::string(parts.password(text));
    }
    uri.secrets = address_secrets(text);
    uri.shown = shown_with(text, uri.secrets);
    return uri;
}

std::string redact(std::string_view text, std::string_view secret) {
    const std::string one[] = {std::string(secret)};
    return redact(text, one);
}

}  // namespace netcam
