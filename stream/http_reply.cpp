#include "stream/http_reply.h"

#include <libwebsockets.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kNotFoundBody = "Not found\n";

// Writes status line, headers and body of one response, then readies the connection for the
// next request of a keep-alive client (or asks lws to close it).
int reply(lws* wsi, unsigned int status, const char* content_type, std::string_view body, bool any_origin = false) {
    std::array<unsigned char, LWS_PRE + 512> header{};
    unsigned char* const start = header.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = header.data() + header.size();
    static constexpr std::string_view kNoStore = "no-store";
    static constexpr std::string_view kAnyOrigin = "*";
    if (lws_add_http_common_headers(wsi, status, content_type, body.size(), &p, end) != 0 ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                     reinterpret_cast<const unsigned char*>(kNoStore.data()),
                                     static_cast<int>(kNoStore.size()), &p, end) != 0 ||
        // By name: the header's token exists only in some builds of the library.
        (any_origin &&
         lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("access-control-allow-origin:"),
                                     reinterpret_cast<const unsigned char*>(kAnyOrigin.data()),
                                     static_cast<int>(kAnyOrigin.size()), &p, end) != 0) ||
        lws_finalize_write_http_header(wsi, start, &p, end) != 0) {
        return -1;
    }
    // lws sends what the socket takes now and the rest as the socket drains.
    std::vector<unsigned char> buffer(LWS_PRE + body.size());
    std::copy(body.begin(), body.end(), buffer.begin() + LWS_PRE);
    if (lws_write(wsi, buffer.data() + LWS_PRE, body.size(), LWS_WRITE_HTTP_FINAL) != static_cast<int>(body.size())) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

}  // namespace

int http_reply_page(lws* wsi, std::string_view html) {
    return reply(wsi, HTTP_STATUS_OK, "text/html; charset=utf-8", html);
}

int http_reply_route(lws* wsi, unsigned int status, std::string_view content_type, std::string_view body) {
    return reply(wsi, status, std::string(content_type).c_str(), body, true);
}

int http_reply_not_found(lws* wsi) {
    return reply(wsi, HTTP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", kNotFoundBody);
}
