// Test helpers: private copies of the reference model directory, file edits, and a network input
// picture built from the scene's object definitions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace model_test {

namespace fs = std::filesystem;

// A fresh temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The reference model directory the build produced.
fs::path reference_model_dir();
// Copies the reference model directory (without preprocess/) to dir/name and returns its path.
fs::path copy_reference_model(const fs::path& dir, const std::string& name = "visicam");

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
nlohmann::json read_json(const fs::path& path);
void write_json(const fs::path& path, const nlohmann::json& doc);

struct SceneObject {
    int class_id;
    int r, g, b;  // 0..255
};
std::vector<SceneObject> scene_objects();  // from tools/scene_objects.json

// An object placed with its centre on the centre of stride-16 cell (row, col).
struct Placement {
    SceneObject object;
    int row, col;
};

// 3 x 640 x 640 RGB floats in 0..1: a textured grey/brown background over the 640 x 480
// picture, the converted zero bytes (dark green) below it, and the objects, each 80 x 80.
// Every object colour is nudged by a few levels, as the YUYV round trip does.
std::vector<float> scene_input(const std::vector<Placement>& placements);

}  // namespace model_test
