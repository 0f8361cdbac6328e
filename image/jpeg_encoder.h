#pragma once
// JPEG straight from a BGRA picture (the output canvas or a camera-size frame), without a BGR
// copy first: libjpeg-turbo reads the blue, green, red bytes of each 4-byte pixel itself
// (JCS_EXT_BGRX) and ignores the fourth.
//
// The bytes are those cv::imencode(".jpg", bgr, {IMWRITE_JPEG_QUALITY, quality}) gives for the
// picture's BGR conversion: OpenCV's imencode uses the same libjpeg with the same settings (libjpeg
// defaults for a colour image: YCbCr with 4:2:0 chroma, JFIF header, slow integer DCT, Huffman
// tables not optimised, baseline, no restart markers; quantisation tables scaled to `quality` and
// limited to baseline values). tests/image/test_jpeg_encoder.cpp holds it to that.
//
// One compressor and one output buffer are kept from frame to frame, so a steady stream of
// pictures of similar size allocates nothing. Not thread-safe: one encoder per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class JpegEncoder {
public:
    // quality 1..100 as libjpeg's jpeg_set_quality (out of range raises std::invalid_argument).
    explicit JpegEncoder(int quality = 80);
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The width x height BGRA picture at `pixels`, rows `stride` bytes apart, as one JPEG image.
    // The result is this encoder's buffer, valid until the next encode. A size JPEG cannot hold
    // (0, or above 65500 pixels), a stride shorter than a row or a null picture raises
    // std::invalid_argument; a failure inside libjpeg raises std::runtime_error with its message,
    // and the encoder stays usable.
    const std::vector<unsigned char>& encode_bgra(const std::uint8_t* pixels, int width, int height,
                                                  std::size_t stride);

private:
    struct Compressor;  // the libjpeg state, kept out of this header
    std::unique_ptr<Compressor> compressor_;
};
