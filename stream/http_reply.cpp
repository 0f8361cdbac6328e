#include "stream/http_reply.h"

#include <libwebsockets.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kNotFoundBody = "Not found\n";

// Writes the status line and headers of one response, `content_length` bytes long (or of no
// stated length: LWS_ILLEGAL_HTTP_CONTENT_LEN). False when they could not be written.
bool write_head(lws* wsi, unsigned int status, const char* content_type, lws_filepos_t content_length,
                std::span<const HttpHeader> headers) {
    std::array<unsigned char, LWS_PRE + 1024> header{};
    unsigned char* const start = header.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* const end = header.data() + header.size();
    static constexpr std::string_view kNoStore = "no-store";
    if (lws_add_http_common_headers(wsi, status, content_type, content_length, &p, end) != 0 ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                     reinterpret_cast<const unsigned char*>(kNoStore.data()),
                                     static_cast<int>(kNoStore.size()), &p, end) != 0) {
        return false;
    }
    for (const HttpHeader& extra : headers) {
        // By name: some headers' tokens exist only in some builds of the library.
        const std::string name = std::string(extra.name) + ":";
        if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name.c_str()),
                                        reinterpret_cast<const unsigned char*>(extra.value.data()),
                                        static_cast<int>(extra.value.size()), &p, end) != 0) {
            return false;
        }
    }
    return lws_finalize_write_http_header(wsi, start, &p, end) == 0;
}

// Writes status line, headers and body of one response, then readies the connection for the
// next request of a keep-alive client (or asks lws to close it).
int reply(lws* wsi, unsigned int status, const char* content_type, std::string_view body,
          std::span<const HttpHeader> headers = {}) {
    if (!write_head(wsi, status, content_type, body.size(), headers)) return -1;
    // lws sends what the socket takes now and the rest as the socket drains.
    std::vector<unsigned char> buffer(LWS_PRE + body.size());
    std::copy(body.begin(), body.end(), buffer.begin() + LWS_PRE);
    if (lws_write(wsi, buffer.data() + LWS_PRE, body.size(), LWS_WRITE_HTTP_FINAL) != static_cast<int>(body.size())) {
        return -1;
    }
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

// The reason phrases of the statuses an upgrade is refused with.
const char* reason_phrase(unsigned int status) {
    switch (status) {
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 429:
            return "Too Many Requests";
        default:
            return "Refused";
    }
}

}  // namespace

int http_reply_page(lws* wsi, std::string_view html) {
    return reply(wsi, HTTP_STATUS_OK, "text/html; charset=utf-8", html);
}

int http_reply_status(lws* wsi, unsigned int status, std::string_view content_type, std::string_view body,
                      std::span<const HttpHeader> headers) {
    return reply(wsi, status, std::string(content_type).c_str(), body, headers);
}

bool http_begin_stream(lws* wsi, std::string_view content_type, std::span<const HttpHeader> headers) {
    return write_head(wsi, HTTP_STATUS_OK, std::string(content_type).c_str(), LWS_ILLEGAL_HTTP_CONTENT_LEN, headers);
}

int http_reply_not_found(lws* wsi) {
    return reply(wsi, HTTP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", kNotFoundBody);
}

int http_refuse_upgrade(lws* wsi, unsigned int status, std::string_view body, std::span<const HttpHeader> headers) {
    // Written whole by hand: at this point of an upgrade the library would label its own status
    // line HTTP/1.0, which WebSocket clients reject as no valid answer.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    text += "content-type: text/plain; charset=utf-8\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    for (const HttpHeader& extra : headers) text += std::string(extra.name) + ": " + std::string(extra.value) + "\r\n";
    text += "connection: close\r\n\r\n";
    text += body;
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_HTTP_FINAL);
    return 1;  // the library closes the connection once this is out
}
