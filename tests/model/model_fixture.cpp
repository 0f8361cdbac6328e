/*
 * Gives a test model files on disk that it can alter without touching the built ones, and a
 * repeatable input picture to run a model on. A copy placed under a TempDir lives as long as that
 * object. The JSON helpers go through the byte helpers, so a file that cannot be opened ends in a
 * runtime_error, while bad JSON raises the parser's own exception.
 */
#include "tests/model/model_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>

namespace model_test {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "visicam-model-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path reference_model_dir() {
    return VISICAM_REFERENCE_MODEL_DIR;
}

fs::path copy_reference_model(const fs::path& dir, const std::string& name) {
    const fs::path target = dir / name;
    fs::create_directories(target);
    for (const char* file : {"deploy.json", "deploy.params", "deploy.so"}) {
        // copy_file refuses an existing target, so copying twice to the same dir and name throws.
        fs::copy_file(reference_model_dir() / file, target / file);
    }
    return target;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return std::move(bytes).str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

nlohmann::json read_json(const fs::path& path) {
    return nlohmann::json::parse(read_file(path));
}

void write_json(const fs::path& path, const nlohmann::json& doc) {
    write_file(path, doc.dump(2));
}

std::vector<SceneObject> scene_objects() {
    const auto doc = read_json(fs::path(VISICAM_SOURCE_DIR) / "tools/scene_objects.json");
    std::vector<SceneObject> objects;
    for (const auto& o : doc.at("objects")) {
        objects.push_back({o.at("class"), o.at("rgb")[0], o.at("rgb")[1], o.at("rgb")[2]});
    }
    return objects;
}

std::vector<float> scene_input(const std::vector<Placement>& placements) {
    constexpr int kSide = 640, kPictureRows = 480, kPlane = kSide * kSide, kHalf = 40;
    std::vector<float> input(3 * kPlane);
    // The planes follow each other as R, G, B: pixel y = 1, x = 2 goes to 642, 410242 and 819842.
    auto set = [&](int y, int x, float r, float g, float b) {
        input[y * kSide + x] = r;
        input[kPlane + y * kSide + x] = g;
        input[2 * kPlane + y * kSide + x] = b;
    };
    uint32_t noise = 12345;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            if (y >= kPictureRows) {
                set(y, x, 0.0f, 135.0f / 255, 0.0f);  // zero YUYV bytes after conversion
                continue;
            }
            noise = noise * 1664525u + 1013904223u;
            // The top 8 bits give a grain of -0.15 to 0.15, so even the brown tiles' blue of 0.2
            // stays within 0..1.
            const float grain = static_cast<float>(noise >> 24) / 255.0f * 0.3f - 0.15f;
            if (((x / 48) + (y / 32)) % 2) {
                set(y, x, 0.5f + grain, 0.5f + grain, 0.5f + grain);  // grey tiles
            } else {
                set(y, x, 0.6f + grain, 0.4f + grain, 0.2f + grain);  // brown tiles
            }
        }
    }
    for (const auto& p : placements) {
        // Row 10 gives cy = 168 and picture rows 128 to 207. set checks no bounds, so row and col
        // must lie in 2..37.
        const int cy = 16 * p.row + 8, cx = 16 * p.col + 8;
        // Saturated channels come back from the YUYV round trip a few levels off.
        auto channel = [](int value) { return (value == 255 ? 252.0f : 2.0f) / 255.0f; };
        for (int y = cy - kHalf; y < cy + kHalf; ++y) {
            for (int x = cx - kHalf; x < cx + kHalf; ++x) {
                set(y, x, channel(p.object.r), channel(p.object.g), channel(p.object.b));
            }
        }
    }
    return input;
}

}  // namespace model_test
