/*
 * Answers HTTP requests through libsoup, either with a fixed text or with an endless MJPEG
 * response fed by a GLib timer. A stream request is set up by handle(), which lists the response
 * in the shared Service and leaves it paused; send_frame() then encodes one picture per tick and
 * appends it to every listed response, until on_viewer_gone() takes a finished one off the list.
 * The Service has no lock, so the callbacks must all run in the default main context, which the
 * caller has to iterate after serve_http() returns.
 */
#include "tools/stream_server/http_scene.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/simcamera/scene.h"

namespace stream_server {

namespace {

constexpr const char* kBoundary = "visicamframe";
constexpr const char* kNotVideo = "This server answers with text, not with a video.\n";

struct Service {
    HttpContent content = HttpContent::mjpeg;
    FeedSettings feed;
    // Counts timer ticks, not pictures sent: it also advances while nobody watches or the feed is
    // stalled.
    uint64_t next = 0;
    // The pointers hold no reference, so an entry must leave the list when its message finishes.
    std::vector<SoupServerMessage*> viewers;  // MJPEG responses being streamed
};

void on_viewer_gone(SoupServerMessage* message, void* data) {
    auto& viewers = static_cast<Service*>(data)->viewers;
    viewers.erase(std::remove(viewers.begin(), viewers.end(), message), viewers.end());
}

void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, void* data) {
    auto* service = static_cast<Service*>(data);
    if (service->content == HttpContent::text) {
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, kNotVideo,
                                         std::char_traits<char>::length(kNotVideo));
        return;
    }
    if (std::string(path) != "/scene.mjpg") {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Content-Type",
                                 (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    // The stream has no known total length, so it goes out in chunks.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    // Without this the body would keep every picture already sent, and memory would grow for as
    // long as a viewer stays.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    g_signal_connect(message, "finished", G_CALLBACK(on_viewer_gone), service);
    service->viewers.push_back(message);
    // There is no picture to write yet; the next send_frame() appends one and resumes the
    // response.
    soup_server_message_pause(message);
}

gboolean send_frame(void* data) {
    auto* service = static_cast<Service*>(data);
    const uint64_t number = service->next++;
    // With stall_after 3, ticks 0, 1 and 2 may send and later ones do nothing. The timer and the
    // open responses stay, so viewers see a silent connection rather than a closed one. The count
    // starts with the server, not with each viewer.
    if (service->feed.stall_after != 0 && number >= service->feed.stall_after) return G_SOURCE_CONTINUE;
    if (service->viewers.empty()) return G_SOURCE_CONTINUE;
    cv::Mat yuyv(sim::scene::kFrameHeight, sim::scene::kFrameWidth, CV_8UC2);
    sim::scene::render(number, std::span<uint8_t>(yuyv.data, sim::scene::kFrameBytes));
    cv::Mat bgr;
    cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
    if (service->feed.width != bgr.cols || service->feed.height != bgr.rows)
        cv::resize(bgr, bgr, cv::Size(service->feed.width, service->feed.height), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
    // Content-Length covers the JPEG bytes alone, not the line break that follows them.
    const std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                             "\r\n\r\n";
    for (SoupServerMessage* viewer : service->viewers) {
        SoupMessageBody* body = soup_server_message_get_response_body(viewer);
        // The header and the JPEG are locals that end with this call, so the body needs its own
        // copies; the literal below can be referenced in place.
        soup_message_body_append(body, SOUP_MEMORY_COPY, head.data(), head.size());
        soup_message_body_append(body, SOUP_MEMORY_COPY, jpeg.data(), jpeg.size());
        soup_message_body_append(body, SOUP_MEMORY_STATIC, "\r\n", 2);
        soup_server_message_unpause(viewer);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int serve_http(int port, HttpContent content, const FeedSettings& feed) {
    static Service service;  // lives as long as the program serves
    service.content = content;
    service.feed = feed;
    SoupServer* server = soup_server_new(nullptr, nullptr);
    // A null path registers the handler for every path, which text mode relies on; handle() itself
    // turns away other paths in MJPEG mode.
    soup_server_add_handler(server, nullptr, handle, &service, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, guint(port), SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        g_printerr("cannot listen on port %d: %s\n", port, error->message);
        g_error_free(error);
        return -1;
    }
    // Needs fps of at least 1. The interval is whole milliseconds: 30 fps gives 33 ms, slightly
    // faster than asked.
    if (content == HttpContent::mjpeg) g_timeout_add(1000 / feed.fps, send_frame, &service);
    // With port 0 the system picks the port, so the real number is read back from the listening
    // address.
    GSList* uris = soup_server_get_uris(server);
    const int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return bound;
}

}  // namespace stream_server
