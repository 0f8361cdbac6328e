/*
 * Builds the texts for the overlay and the JSON message, and parses the picture size setting.
 * timing_text and detections_json both pass times through round_to_tenth, so the two outputs round
 * alike.
 */
#include "app/presentation_format.h"

#include <cmath>
#include <cstdio>

#include "postproc/output_decode.h"
#include "text/outside_text.h"

double round_to_tenth(double v) {
    // 28.46 becomes 284.6, then 285, then 28.5. The product can be off in its last binary digits
    // (3 * 0.1 is not exactly 0.3), which the short formats used here hide.
    return std::round(v * 10) * 0.1;
}

std::string general_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string timing_text(const char* prefix, double milliseconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%3.1fmsec", prefix, round_to_tenth(milliseconds));
    return text;
}

std::string box_label(const std::string& name, float prob) {
    char value[32];
    std::snprintf(value, sizeof value, " %.2f", static_cast<double>(prob));
    return name + value;
}

std::string list_line(const std::string& name, float prob) {
    char value[32];
    // Rounded to a whole percent first, so the printed decimal is 0: 0.876 gives 88.0.
    const float percent = std::round(prob * 100.0f);
    std::snprintf(value, sizeof value, " %5.1f%%", static_cast<double>(percent));
    return name + value;
}

std::string detections_json(const std::vector<detection>& detections, double pre, double inf, double post) {
    std::string json = "{\"model\":\"yolox\",\"w\":1920,\"h\":1080,\"boxes\":[";
    bool first = true;
    for (const detection& d : detections) {
        if (d.prob == 0) continue;
        // The comma goes in front of an entry, and skipped entries leave `first` alone, so leading
        // zero-probability entries cause no stray comma.
        if (!first) json += ',';
        first = false;
        json += "{\"cls\":" + std::to_string(d.c) + ",\"label\":\"" + label_file_map[d.c] + "\"" +
                ",\"prob\":" + general_number(static_cast<double>(d.prob)) +
                ",\"x\":" + std::to_string(truncate_to_int(d.bbox.x)) +
                ",\"y\":" + std::to_string(truncate_to_int(d.bbox.y)) +
                ",\"w\":" + std::to_string(truncate_to_int(d.bbox.w)) +
                ",\"h\":" + std::to_string(truncate_to_int(d.bbox.h)) + "}";
    }
    json += "],\"time_ms\":{\"pre\":" + general_number(round_to_tenth(pre)) +
            ",\"inf\":" + general_number(round_to_tenth(inf)) + ",\"post\":" + general_number(round_to_tenth(post)) +
            "}}";
    return json;
}

PictureSize parse_picture_size(const char* text, std::string* problems) {
    // Null has to be handled before the string is built from it. A value that is set but empty is
    // not null and ends up in the problem line.
    if (text == nullptr) return PictureSize::canvas_1920x1080;
    const std::string value(text);
    if (value == "1920x1080") return PictureSize::canvas_1920x1080;
    if (value == "640x480") return PictureSize::frame_640x480;
    *problems += "[ERROR] VISICAM_PICTURE=\"" + outside_text::one_line(value) +
                 "\" is neither 1920x1080 nor 640x480; using 1920x1080\n";
    return PictureSize::canvas_1920x1080;
}
