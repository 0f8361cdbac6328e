#include "image/jpeg_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace {

constexpr int kMaxDimension = 65500;  // JPEG_MAX_DIMENSION of libjpeg
constexpr std::size_t kFirstBufferBytes = 64 * 1024;

// libjpeg's error exit would end the process; this one jumps back into encode_bgra instead.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

}  // namespace

// The compressor with a destination that writes straight into `output`, which grows by doubling
// and keeps its capacity between frames: only bytes past the largest image so far are allocated.
struct JpegEncoder::Compressor {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};
    jpeg_destination_mgr destination{};
    std::vector<unsigned char> output;  // the last image; its capacity is kept
    int quality = 80;

    static Compressor& of(j_compress_ptr cinfo) { return *static_cast<Compressor*>(cinfo->client_data); }

    static void init_destination(j_compress_ptr cinfo) {
        Compressor& self = of(cinfo);
        self.output.resize(std::max(self.output.capacity(), kFirstBufferBytes));
        self.destination.next_output_byte = self.output.data();
        self.destination.free_in_buffer = self.output.size();
    }
    static boolean empty_output_buffer(j_compress_ptr cinfo) {
        Compressor& self = of(cinfo);
        // libjpeg calls this when the whole buffer is full (free_in_buffer is not to be trusted).
        const std::size_t used = self.output.size();
        self.output.resize(used * 2);
        self.destination.next_output_byte = self.output.data() + used;
        self.destination.free_in_buffer = self.output.size() - used;
        return TRUE;
    }
    static void term_destination(j_compress_ptr cinfo) {
        Compressor& self = of(cinfo);
        self.output.resize(self.output.size() - self.destination.free_in_buffer);
    }

    Compressor() {
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = error_exit;
        jpeg_create_compress(&cinfo);
        cinfo.client_data = this;
        destination.init_destination = init_destination;
        destination.empty_output_buffer = empty_output_buffer;
        destination.term_destination = term_destination;
        cinfo.dest = &destination;
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Nothing here may own a resource: a libjpeg error jumps out of it. Returns false then, the
    // message in errors.message.
    bool compress(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
        if (setjmp(errors.jump) != 0) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_EXT_BGRX;
        // What OpenCV's JPEG writer sets: the defaults for the colour space, the quality limited
        // to baseline tables, no restart interval, no progression, no Huffman optimisation.
        jpeg_set_defaults(&cinfo);
        cinfo.restart_interval = 0;
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            // libjpeg only reads the rows; its interface is not const.
            auto* row = const_cast<JSAMPLE*>(pixels + stride * cinfo.next_scanline);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

JpegEncoder::JpegEncoder(int quality) : compressor_(std::make_unique<Compressor>()) {
    if (quality < 1 || quality > 100)
        throw std::invalid_argument("JPEG quality " + std::to_string(quality) + " is not from 1 to 100");
    compressor_->quality = quality;
}

JpegEncoder::~JpegEncoder() = default;

const std::vector<unsigned char>& JpegEncoder::encode_bgra(const std::uint8_t* pixels, int width, int height,
                                                           std::size_t stride) {
    if (pixels == nullptr) throw std::invalid_argument("no picture to encode");
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension)
        throw std::invalid_argument("a JPEG image cannot be " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels");
    if (stride < static_cast<std::size_t>(width) * 4)
        throw std::invalid_argument("rows of " + std::to_string(stride) + " bytes are shorter than " +
                                    std::to_string(width) + " BGRA pixels");
    if (!compressor_->compress(pixels, width, height, stride))
        throw std::runtime_error(std::string("JPEG encoding failed: ") + compressor_->errors.message);
    return compressor_->output;
}
