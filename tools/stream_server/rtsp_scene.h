// An RTSP server on 127.0.0.1 whose one mount, /scene, streams the simulated scene as H.264 (each
// client gets its own encoder, so its stream starts with a key frame). Frame N is the one due N
// frame times after the server started.
#pragma once

#include "tools/stream_server/scene_feed.h"

namespace stream_server {

// Listens on `port` (0: any free one) in the default main context; the port, or -1 on failure.
int serve_rtsp(int port, const FeedSettings& feed);

}  // namespace stream_server
