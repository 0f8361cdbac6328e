#include "rtsp/encoder_choice.h"

#include <gst/gst.h>

EncoderChoice choose_encoder(int key_frame_interval) {
    const auto has = [](const char* name) {
        GstElementFactory* const factory = gst_element_factory_find(name);
        if (factory) gst_object_unref(factory);
        return factory != nullptr;
    };
    const std::string interval = std::to_string(key_frame_interval);
    if (has("v4l2h264enc")) {
        return {"v4l2h264enc", "v4l2h264enc name=encoder extra-controls=\"controls,h264_i_frame_period=" + interval +
                                   ",video_bitrate=4000000\""};
    }
    // No look-ahead or B-frames (zerolatency), the cheapest search (ultrafast): each picture
    // leaves as soon as it is encoded. A key frame every `interval` pictures lets a client that
    // joins the shared stream start within about a second.
    return {"x264enc",
            "x264enc name=encoder tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=" + interval};
}

std::string launch_line(const std::string& caps, const EncoderChoice& encoder) {
    // SPS and PPS before every key frame, for clients that join the shared stream late. The
    // parser puts them in front of the whole picture; the payloader would put them in front of
    // each slice, and the second slice of a key frame (zerolatency encodes one per thread) would
    // then be taken for a picture of its own. Packets of up to 8 KiB: the stream is interleaved
    // in the RTSP connection (no network MTU applies), and a key frame then takes a tenth of the
    // messages, far from the server's per-client backlog of 100 messages.
    return "( appsrc name=pictures is-live=true format=time do-timestamp=false caps=" + caps + " ! videoconvert ! " +
           encoder.description +
           " ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 mtu=8192 config-interval=0 )";
}
