// An HTTP server on 127.0.0.1 for the network camera's tests: /scene.mjpg streams the simulated
// scene as MJPEG (multipart/x-mixed-replace, one JPEG part per frame, numbered from the server's
// start), and, in text mode, every path answers a short plain text instead of a video.
#pragma once

#include "tools/stream_server/scene_feed.h"

namespace stream_server {

enum class HttpContent { mjpeg, text };

// Listens on `port` (0: any free one) in the default main context; the port, or -1 on failure.
int serve_http(int port, HttpContent content, const FeedSettings& feed);

}  // namespace stream_server
