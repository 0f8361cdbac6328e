/*
 * Writes a pre-processing bundle into a directory: the object images, an address map and the
 * program text. Addresses and sizes come from the layout header, so the map and the program agree.
 * The images are built first and kept in memory, because the program lists a fingerprint of each.
 * The first failure ends the run with false and leaves the files already written in place.
 */
#include "tools/bundle/preprocess_bundle.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/simaccel/program_format.h"
#include "tools/bundle/bundle_layout.h"

namespace {

// Deterministic content for an object image: a readable header, then bytes from a generator
// seeded by the object's name, so that every object has a distinct fingerprint.
std::vector<uint8_t> object_image(const bundle::Object& object) {
    std::vector<uint8_t> bytes(object.range.size);
    uint64_t state =
        tarvo_program::fingerprint(reinterpret_cast<const uint8_t*>(object.range.key.data()), object.range.key.size());
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        byte = static_cast<uint8_t>(state >> 56);
    }
    const std::string header = "TARVOOBJ " + std::string(object.range.key);
    // The header overwrites the first bytes instead of being added, so the image keeps its exact
    // map size.
    for (size_t i = 0; i < header.size() && i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(header[i]);
    return bytes;
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

std::string address_map() {
    std::ostringstream out;
    auto line = [&](const bundle::Range& r) { out << r.key << ' ' << hex(r.address) << ' ' << hex(r.size) << '\n'; };
    line(bundle::data_in);
    line(bundle::data_out);
    line(bundle::work);
    line(bundle::data);
    for (const auto& object : bundle::objects) line(object.range);
    return out.str();
}

// `images` must follow the order of bundle::objects, as both are read with the same index.
std::string program_text(const std::vector<std::vector<uint8_t>>& images) {
    std::ostringstream out;
    out << "# Pre-processing program for the Tarvo-AI accelerator (simulated board).\n"
        << "# 640 x 640 YUYV in, 3 x 640 x 640 RGB float32 in 0..1 out, channel-major.\n"
        << tarvo_program::kMagic << '\n';
    for (size_t i = 0; i < bundle::objects.size(); ++i) {
        const auto& r = bundle::objects[i].range;
        char fp[32];
        // Padded with zeros to 16 digits, so the field has a fixed width.
        std::snprintf(fp, sizeof fp, "%016" PRIx64, tarvo_program::fingerprint(images[i].data(), images[i].size()));
        out << "object " << r.key << ' ' << hex(r.address) << ' ' << hex(r.size) << ' ' << fp << '\n';
    }
    out << "input " << hex(bundle::data_in.address) << " yuyv " << bundle::image_width << ' ' << bundle::image_height
        << '\n'
        << "output " << hex(bundle::data_out.address) << " rgb-planar-f32\n"
        << "scale 255\n"
        << "end\n";
    return out.str();
}

bool write_file(const std::filesystem::path& path, const void* data, size_t size, std::string* error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a late error such as a full disk shows in the check below;
    // the destructor would hide it.
    if (file) file.close();
    if (!file) {
        if (error) *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

}  // namespace

bool write_preprocess_bundle(const std::string& dir, std::string* error) {
    const std::filesystem::path root(dir);
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // An existing directory is no error, which is why the result of create_directories is not
    // used.
    if (ec || !std::filesystem::is_directory(root)) {
        if (error) *error = "cannot create directory " + dir + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    std::vector<std::vector<uint8_t>> images;
    for (const auto& object : bundle::objects) {
        images.push_back(object_image(object));
        if (!write_file(root / object.file, images.back().data(), images.back().size(), error)) return false;
    }
    const std::string map = address_map();
    const std::string program = program_text(images);
    // The map is written first, and the program is skipped if that fails.
    return write_file(root / "addr_map.txt", map.data(), map.size(), error) &&
           write_file(root / "tarvo_param_info.txt", program.data(), program.size(), error);
}
