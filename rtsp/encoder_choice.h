#pragma once
// The H.264 encoder of the re-stream: the board's hardware encoder (V4L2 stateful,
// v4l2h264enc) when GStreamer's registry has it, else x264 tuned for latency.

#include <string>

struct EncoderChoice {
    std::string name;         // the element's factory name
    std::string description;  // the launch text of the element, named "encoder", and what follows it
};

// From GStreamer's registry; a key frame every `key_frame_interval` pictures.
EncoderChoice choose_encoder(int key_frame_interval);

// The media's launch line: the pictures' source ("pictures", with `caps`), the encoder, and the
// payloader the server streams from.
std::string launch_line(const std::string& caps, const EncoderChoice& encoder);
