#pragma once
// Complete answers to one plain HTTP request on a libwebsockets connection. Each returns the
// value the protocol callback hands back to libwebsockets (non-zero closes the connection).

#include <span>
#include <string_view>

struct lws;

// One more response header; `name` in lower case, without the colon.
struct HttpHeader {
    std::string_view name;
    std::string_view value;
};

// 200 with `html` as a text/html body that the browser must not cache (it changes with the
// program that serves it).
int http_reply_page(lws* wsi, std::string_view html);
// `status` with `body` as `content_type`, not to be cached, with `headers` besides.
int http_reply_status(lws* wsi, unsigned int status, std::string_view content_type, std::string_view body,
                      std::span<const HttpHeader> headers = {});
// Starts a 200 response of no stated length (a stream the connection carries until it closes):
// status line and headers, `content_type`, not to be cached, with `headers` besides. The body
// follows in lws_write(LWS_WRITE_HTTP) calls. False when the headers could not be written.
bool http_begin_stream(lws* wsi, std::string_view content_type, std::span<const HttpHeader> headers = {});
// 404 with a short text body.
int http_reply_not_found(lws* wsi);
// Refuses a WebSocket upgrade request (LWS_CALLBACK_HTTP_CONFIRM_UPGRADE) with `status`, a
// one-line text `body` and `headers`, then closes; returns what that callback returns for it.
int http_refuse_upgrade(lws* wsi, unsigned int status, std::string_view body, std::span<const HttpHeader> headers = {});
