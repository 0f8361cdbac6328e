/*
 * Builds a model directory from an ONNX file and an operator library. write_model_directory reads
 * both, and prepare_network checks the network, has a single-output export rewritten, and fills in
 * the graph description. The results go into a hidden staging directory beside the target, which
 * is then renamed into place; sharing a parent directory is what lets the swap be a rename instead
 * of a copy. TemporaryDirectory guards clean up on the early returns, and failures travel back as
 * text in *error, which must not be null.
 */
#include "tools/model/model_directory.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <optional>

#include "postproc/yolo_geometry.h"
#include "tools/bundle/preprocess_bundle.h"
#include "tools/model/onnx_signature.h"
#include "tools/model/standard_export.h"

namespace model_tool {
namespace {

namespace fs = std::filesystem;

// What the pre-processing produces and the decoder reads.
const std::vector<int64_t> kInputShape{1, 3, 640, 640};
constexpr size_t elements(int n) {
    return static_cast<size_t>(n);
}
// Distances of the 80, 40 and 20 grids, then their class scores.
constexpr std::array<size_t, 6> kOutputCounts{
    elements(yolo::kScale80.distance_floats()), elements(yolo::kScale40.distance_floats()),
    elements(yolo::kScale20.distance_floats()), elements(yolo::kScale80.score_floats()),
    elements(yolo::kScale40.score_floats()),    elements(yolo::kScale20.score_floats())};
constexpr uint64_t kMemoryGranule = 1 << 20;

// An open extent (-1) or a zero one fails. A scalar passes, because all_of holds for an empty
// range.
bool fully_known(const OnnxTensor& t) {
    return t.has_shape && std::all_of(t.shape.begin(), t.shape.end(), [](int64_t e) { return e > 0; });
}

std::optional<std::string> read_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // In the stream buffer's blocks: the library is megabytes, too many for a character at a time.
    std::ostringstream bytes;
    // Inserting an empty buffer sets the fail bit on bytes, not on file, so an empty file comes
    // back as an empty string and not as nullopt.
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffer, so a disk that fills up at the last moment is
    // still reported. A failed open also ends in false here.
    file.close();
    return static_cast<bool>(file);
}

// A new empty directory beside `target` named after it.
std::optional<fs::path> make_sibling_directory(const fs::path& target, const char* kind) {
    // For target out/visicam and kind ".partial" the pattern is out/.visicam.partial-XXXXXX.
    // mkdtemp overwrites the X's in place, so the pattern has to be a mutable string.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + kind + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern);
}

// Removes a temporary directory unless it was handed over.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(fs::path path) : path_(std::move(path)) {}
    ~TemporaryDirectory() {
        std::error_code ignored;
        // An empty path means the directory was released. The error_code overload keeps a failed
        // removal from throwing out of the destructor.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

std::string required_outputs() {
    std::string counts;
    for (size_t k = 0; k < kOutputCounts.size(); ++k) {
        counts += (k == 0 ? "" : k + 1 == kOutputCounts.size() ? " and " : ", ") + std::to_string(kOutputCounts[k]);
    }
    return "six float outputs of " + counts + " elements";
}

std::optional<PreparedNetwork> prepare_network(std::string onnx_bytes, const ModelOptions& options,
                                               std::string* error) {
    auto fail = [&](const std::string& reason) -> std::optional<PreparedNetwork> {
        *error = options.onnx_path + ": " + reason;
        return std::nullopt;
    };
    std::string reason;
    auto model = parse_onnx(onnx_bytes, &reason);
    if (!model) return fail(reason);
    OnnxSignature signature = signature_of(model->graph());
    if (signature.inputs.size() != 1) {
        return fail("the network has " + std::to_string(signature.inputs.size()) +
                    " inputs; it must have one, float 1 x 3 x 640 x 640");
    }
    // A standard export may be half precision: its rewrite converts it.
    const bool standard_export = signature.outputs.size() == 1;
    const OnnxTensor& input = signature.inputs.front();
    const bool input_type_ok =
        input.element_type == kOnnxFloat || (standard_export && input.element_type == kOnnxFloat16);
    if (!input_type_ok || input.shape != kInputShape) {
        return fail("input '" + input.name + "' is " + describe(input) + "; it must be float 1 x 3 x 640 x 640");
    }
    PreparedNetwork prepared;
    if (standard_export) {
        const auto note = rewrite_standard_export(*model, &reason);
        if (!note) return fail(reason);
        prepared.note = *note;
        if (!model->SerializeToString(&onnx_bytes)) return fail("cannot encode the rewritten network");
        // The rewrite replaced the outputs and may have turned a float16 input into float, so the
        // signature is read again. The reference `input` points into the old signature and must
        // not be used after this assignment.
        signature = signature_of(model->graph());
    }
    prepared.onnx_bytes = std::move(onnx_bytes);
    graph::GraphDescription& description = prepared.description;
    description.target = options.target;
    description.inputs.push_back({signature.inputs.front().name, kInputShape, graph::ElementType::kFloat32});

    // Outputs are recognised by element count alone, which works because the six counts differ.
    // Each match is erased, so a second output of 25600 elements, or a seventh output of whatever
    // size, finds no slot and is rejected in the loop; the check after it catches networks with
    // too few.
    std::vector<size_t> missing(kOutputCounts.begin(), kOutputCounts.end());
    uint64_t bytes = prepared.onnx_bytes.size() + graph::element_count(kInputShape) * sizeof(float);
    for (const OnnxTensor& output : signature.outputs) {
        // A shape that is not fully known counts as 0, which equals none of the required counts
        // and so leads to the rejection below.
        const size_t count = fully_known(output) ? graph::element_count(output.shape) : 0;
        const auto slot = std::find(missing.begin(), missing.end(), count);
        const bool floating = output.element_type == kOnnxFloat || output.element_type == kOnnxFloat16;
        if (!floating || slot == missing.end()) {
            return fail("output '" + output.name + "' is " + describe(output) + "; the decoder needs " +
                        required_outputs() + ", each once");
        }
        missing.erase(slot);
        // The description states the type chosen in the options, whichever of the two float types
        // the network itself declares.
        description.outputs.push_back({output.name, output.shape, options.output_type});
        bytes += count * graph::element_size(options.output_type);
    }
    if (!missing.empty()) {
        return fail("the network has " + std::to_string(signature.outputs.size()) + " outputs; the decoder needs " +
                    required_outputs() + ", each once");
    }
    // Rounds up to whole granules. A network of 10,000,000 bytes plus 4,915,200 for the input and
    // 1,411,200 for float16 outputs makes 16,326,400, which becomes 16 granules or 16,777,216
    // bytes.
    if (description.on_accelerator())
        description.memory_size = (bytes + kMemoryGranule - 1) / kMemoryGranule * kMemoryGranule;
    return prepared;
}

bool write_model_directory(const ModelOptions& options, std::string* error, std::string* note) {
    auto fail = [error](const std::string& reason) {
        *error = reason;
        return false;
    };
    auto file_bytes = read_file(options.onnx_path);
    if (!file_bytes) return fail(options.onnx_path + ": cannot read the ONNX file");
    const auto network = prepare_network(std::move(*file_bytes), options, error);
    if (!network) return false;
    // Both source files are read and checked before the first directory is created, so bad input
    // leaves the disk untouched.
    const auto library = read_file(options.operator_library);
    if (!library) return fail(options.operator_library + ": cannot read the operator library");

    const fs::path target = fs::absolute(options.output_dir).lexically_normal();
    // A path given with a trailing slash has an empty filename after normalising; its parent_path
    // is the same directory without the slash.
    const fs::path target_dir = target.filename().empty() ? target.parent_path() : target;
    std::error_code ec;
    fs::create_directories(target_dir.parent_path(), ec);
    const auto staging_path = make_sibling_directory(target_dir, ".partial");
    if (!staging_path) return fail(target_dir.string() + ": cannot create a directory beside it");
    TemporaryDirectory staging(*staging_path);

    std::string bundle_error;
    if (!write_file(staging.path() / "deploy.json", graph::to_json(network->description)) ||
        !write_file(staging.path() / "deploy.params", network->onnx_bytes) ||
        !write_file(staging.path() / "deploy.so", *library)) {
        return fail(staging.path().string() + ": cannot write the model files");
    }
    if (!write_preprocess_bundle((staging.path() / "preprocess").string(), &bundle_error)) {
        return fail("pre-processing bundle: " + bundle_error);
    }
    // mkdtemp creates the directory for its owner alone, so other users could not read the model
    // without this.
    fs::permissions(staging.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);

    // Replace an earlier directory: move it aside, move the new one in, then delete the old one.
    std::optional<TemporaryDirectory> previous;
    // `previous` is declared outside this block so that the old directory is deleted when the
    // function returns, after the new one is in place.
    if (fs::exists(target_dir, ec)) {
        const auto aside = make_sibling_directory(target_dir, ".old");
        if (!aside) return fail(target_dir.string() + ": cannot create a directory beside it");
        previous.emplace(*aside);
        // The aside directory already exists but is empty, and POSIX lets a directory be renamed
        // onto an empty one.
        fs::rename(target_dir, *aside, ec);
        if (ec) return fail(target_dir.string() + ": cannot replace it (" + ec.message() + ")");
    }
    fs::rename(staging.path(), target_dir, ec);
    if (ec) {
        if (previous) {
            // Puts the old directory back. The guard is released even if that fails too, so the
            // old files stay in the aside directory instead of being deleted.
            std::error_code ignored;
            fs::rename(previous->path(), target_dir, ignored);
            previous->release();
        }
        return fail(target_dir.string() + ": cannot create it (" + ec.message() + ")");
    }
    staging.release();
    if (note) *note = network->note;
    return true;
}

}  // namespace model_tool
