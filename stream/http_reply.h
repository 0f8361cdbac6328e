#pragma once
// Complete answers to one plain HTTP request on a libwebsockets connection. Each returns the
// value the protocol callback hands back to libwebsockets (non-zero closes the connection).

#include <string_view>

struct lws;

// 200 with `html` as a text/html body that the browser must not cache (it changes with the
// program that serves it).
int http_reply_page(lws* wsi, std::string_view html);
// `status` with `body` as `content_type`, not to be cached, readable by pages of any origin
// (a viewer page opened from elsewhere polls it).
int http_reply_route(lws* wsi, unsigned int status, std::string_view content_type, std::string_view body);
// 404 with a short text body.
int http_reply_not_found(lws* wsi);
