/*
 * Repairs outside text to valid UTF-8 and turns characters that could break a line into visible
 * escapes. one_line calls valid_utf8 first, because the GLib functions it steps through the text
 * with require valid input.
 */
#include "text/outside_text.h"

#include <glib.h>

#include <cstdio>
#include <memory>

namespace outside_text {

namespace {

// GLib allocated the repaired string, so it must go back through g_free, not delete.
struct GFree {
    void operator()(char* text) const { g_free(text); }
};

bool needs_escape(gunichar c) {
    const GUnicodeType type = g_unichar_type(c);
    return g_unichar_iscntrl(c) || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

std::string escape(gunichar c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    char text[16];
    if (c < 0x80)
        std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(c));
    else
        std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
    return text;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
    const std::unique_ptr<char, GFree> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    // Reading up to the terminator loses nothing, as embedded NULs have been replaced by now.
    return valid.get();
}

std::string one_line(std::string_view text) {
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    const char* const end = valid.data() + valid.size();
    for (const char* p = valid.data(); p < end;) {
        const char* const next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        if (needs_escape(c))
            out += escape(c);
        else
            out.append(p, next);
        p = next;
    }
    return out;
}

}  // namespace outside_text
