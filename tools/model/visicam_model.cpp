// visicam_model: writes a complete model directory from an ONNX network.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/model/model_directory.h"

namespace {

// The list of accepted outputs comes from model_tool::required_outputs(), so the help text follows
// the library's own requirement and needs no second copy here.
std::string usage() {
    return "usage: visicam_model --onnx FILE [--out DIR] [--target tarvo|cpu] [--output-type float16|float32]\n"
           "                     [--operator-library FILE]\n"
           "Writes DIR (default \"visicam\"): deploy.json, deploy.params, deploy.so and preprocess/.\n"
           "The network needs one float input of 1 x 3 x 640 x 640 and\n" +
           model_tool::required_outputs() +
           ",\nor is the standard YOLOv6 export with one output of 1 x 8400 x 85 (float or float16), whose\n"
           "decode tail is cut off so that the six tensors feeding it become the outputs.\n"
           "Default target tarvo, output type float16.\n";
}

// Returns exit status 2 for main to pass on, which keeps a bad command line distinct from status
// 1, a model directory that could not be written.
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "visicam_model: %s\n%s", reason.c_str(), usage().c_str());
    return 2;
}

// The operator library packed as deploy.so: beside an installed tool, in ../lib/visicam; else the
// one of the build that made this tool.
std::string default_operator_library() {
    // The error_code overloads report a failed lookup through `error` instead of throwing, so an
    // unreadable link simply leads to the build's library.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two parent steps drop the program name and its directory: /opt/v/bin/visicam_model gives
        // /opt/v, then /opt/v/lib/visicam/libvisicam_operator_library.so.
        const std::filesystem::path installed =
            self.parent_path().parent_path() / "lib/visicam/libvisicam_operator_library.so";
        if (std::filesystem::is_regular_file(installed, error)) return installed.string();
    }
    return VISICAM_OPERATOR_LIBRARY;
}

}  // namespace

int main(int argc, char** argv) {
    model_tool::ModelOptions options;
    // Set before the options are read, so that --operator-library replaces it.
    options.operator_library = default_operator_library();
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        // Every option except help takes a value, so this check comes after help and before the
        // names are compared. An unknown option in last place is therefore reported as missing its
        // value.
        if (i + 1 >= argc) return usage_error("missing value after " + std::string(option));
        const std::string value = argv[++i];
        if (option == "--onnx") {
            options.onnx_path = value;
        } else if (option == "--out") {
            options.output_dir = value;
        } else if (option == "--target") {
            if (value != graph::kAcceleratorTarget && value != graph::kCpuTarget) {
                return usage_error("--target must be tarvo or cpu");
            }
            options.target = value;
        } else if (option == "--output-type") {
            const auto type = graph::parse_type(value);
            // parse_type can also yield int64, a valid element type but not one offered for the
            // outputs, so it is refused along with unparsable names.
            if (!type || *type == graph::ElementType::kInt64)
                return usage_error("--output-type must be float16 or float32");
            options.output_type = *type;
        } else if (option == "--operator-library") {
            options.operator_library = value;
        } else {
            return usage_error("unknown option " + std::string(option));
        }
    }
    if (options.onnx_path.empty()) return usage_error("--onnx FILE is required");
    std::string error, note;
    if (!model_tool::write_model_directory(options, &error, &note)) {
        std::fprintf(stderr, "visicam_model: %s\n", error.c_str());
        return 1;
    }
    // Printed only after success and to stdout, while errors go to stderr.
    if (!note.empty()) std::printf("visicam_model: %s: %s\n", options.onnx_path.c_str(), note.c_str());
    return 0;
}
