// The model-directory tool: complete directories from usable networks, clear errors and no
// directory at all from unusable ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "tests/model/model_fixture.h"
#include "tools/model/model_directory.h"

namespace {

using namespace model_test;
using ::testing::HasSubstr;

// A minimal protobuf encoding of an ONNX model's signature, written by hand so that the tests do not
// share the tool's reader.
std::string varint(uint64_t v) {
    // Seven bits go out per byte, lowest group first, and the high bit marks that another byte
    // follows. 300 becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus 0x80 because 300 > 0x7F, then 300
    // >> 7 leaves 2. The loop tests at its end so that zero still yields one byte.
    std::string out;
    do {
        out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}
// Wire type 2, a length-delimited value: key, byte count, payload. The payload may be text or an
// already encoded message, so nested messages are built from the inside out. field(2, "N") gives
// 0x12 0x01 and the letter.
std::string field(int number, const std::string& payload) {
    return varint(number << 3 | 2) + varint(payload.size()) + payload;
}
// Wire type 0, a bare varint after the key: field_int(1, 7) is the two bytes 0x08 0x07.
std::string field_int(int number, uint64_t value) {
    return varint(number << 3) + varint(value);
}

// One input or output as the tests describe it. `type` is the ONNX element type number: 1 is
// float, 10 is float16 and 7 is a 64-bit integer.
struct Tensor {
    std::string name;
    int type;
    std::vector<int64_t> shape;  // -1: an open extent
};

// Encodes a tensor's name, element type and shape as one graph input or output entry.
std::string value_info(const Tensor& t) {
    std::string dims;
    // A dimension holds either a number (its field 1) or a symbolic name (its field 2). A negative
    // extent is written as the name "N", which is how a network declares a size left open; the
    // tool prints it as "?".
    for (const int64_t d : t.shape) dims += field(1, d < 0 ? field(2, "N") : field_int(1, static_cast<uint64_t>(d)));
    // The nesting from the outside: field 2 is the type, its field 1 the tensor type, and in that
    // the element type comes before the shape.
    return field(1, t.name) + field(2, field(1, field_int(1, t.type) + field(2, dims)));
}

std::string onnx(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                 const std::vector<std::string>& initialisers = {}) {
    std::string graph;
    // An initialiser carries its name and no data, which is enough to mark the input of the same
    // name as a weight.
    for (const auto& name : initialisers) graph += field(5, field(8, name));
    for (const auto& t : inputs) graph += field(11, value_info(t));
    for (const auto& t : outputs) graph += field(12, value_info(t));
    // Field 1 is the format version and field 7 the graph. The NoGraph case below sends the first
    // without the second.
    return field_int(1, 7) + field(7, graph);
}

// The one input the tool accepts; cases that test something else use it unchanged.
const Tensor kImages{"images", 1, {1, 3, 640, 640}};
// Four box distances per cell for grids of 80, 40 and 20, then 80 class scores for the same grids.
// The element counts are those in kNeedSix, for example 4 x 80 x 80 = 25600 and 80 x 20 x 20 =
// 32000. Cases below edit entries by index, so the order matters: [1] is d40, [2] is d20 and the
// last is c20.
std::vector<Tensor> six_outputs() {
    return {{"d80", 1, {1, 4, 80, 80}},  {"d40", 1, {1, 4, 40, 40}},  {"d20", 1, {1, 4, 20, 20}},
            {"c80", 1, {1, 80, 80, 80}}, {"c40", 1, {1, 80, 40, 40}}, {"c20", 1, {1, 80, 20, 20}}};
}

// Target and output type keep their defaults here; a test that depends on them sets them itself.
model_tool::ModelOptions options_for(const fs::path& onnx_path, const fs::path& out) {
    model_tool::ModelOptions options;
    options.onnx_path = onnx_path.string();
    options.output_dir = out.string();
    // The operator library is borrowed from the reference model, so these tests need that
    // directory to exist.
    options.operator_library = (reference_model_dir() / "deploy.so").string();
    return options;
}

// The tail shared by messages about a wrong set of outputs. The wording is compared exactly, so a
// change in the tool's text has to be made here too.
const std::string kNeedSix =
    "the decoder needs six float outputs of 25600, 6400, 1600, 512000, 128000 and 32000 elements, each once";

// `bytes` is a function, so a network is encoded when its test runs. `reason` is the message
// without the leading file path, which differs from run to run.
struct BadNetworkCase {
    const char* name;
    std::function<std::string()> bytes;
    std::string reason;
};

class BadNetwork : public ::testing::TestWithParam<BadNetworkCase> {};

TEST_P(BadNetwork, FailsWithItsReasonAndLeavesNoDirectory) {
    TempDir tmp;
    const fs::path file = tmp.path() / "net.onnx";
    // The network and the requested output directory share one temporary directory, so the listing
    // below also catches a half-written directory under another name.
    write_file(file, GetParam().bytes());
    std::string error;
    EXPECT_FALSE(model_tool::write_model_directory(options_for(file, tmp.path() / "visicam"), &error));
    EXPECT_EQ(error, file.string() + ": " + GetParam().reason);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename());
    // Exactly one entry may remain, the input file itself.
    EXPECT_THAT(left, ::testing::ElementsAre("net.onnx"));
}

// Garbage is eleven bytes that all have the continuation bit set, while a 64-bit varint ends
// within ten, so not even the first key can be read. Truncated keeps 40 bytes of a good model, so
// the graph's declared length runs past the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadNetwork,
    ::testing::Values(BadNetworkCase{"Garbage",
                                     [] { return std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11); },
                                     "not an ONNX model (its protobuf encoding does not parse)"},
                      BadNetworkCase{"Truncated", [] { return onnx({kImages}, six_outputs()).substr(0, 40); },
                                     "not an ONNX model (its protobuf encoding does not parse)"},
                      BadNetworkCase{"NoGraph", [] { return field_int(1, 7); }, "not an ONNX model (no graph)"},
                      BadNetworkCase{"TwoInputs",
                                     [] {
                                         // "extra" has no initialiser of that name, so it counts
                                         // as a real input, unlike "weights" in the directory test
                                         // below.
                                         return onnx({kImages, {"extra", 1, {1}}}, six_outputs());
                                     },
                                     "the network has 2 inputs; it must have one, float 1 x 3 x 640 x 640"},
                      BadNetworkCase{"SmallInput",
                                     [] {
                                         return onnx({{"images", 1, {1, 3, 320, 320}}}, six_outputs());
                                     },
                                     "input 'images' is float 1 x 3 x 320 x 320; it must be float 1 x 3 x 640 x 640"},
                      BadNetworkCase{"OpenBatch",
                                     [] {
                                         // The batch extent is open rather than 1, and the tool
                                         // does not assume a value for it.
                                         return onnx({{"images", 1, {-1, 3, 640, 640}}}, six_outputs());
                                     },
                                     "input 'images' is float ? x 3 x 640 x 640; it must be float 1 x 3 x 640 x 640"},
                      BadNetworkCase{"HalfInput",
                                     [] {
                                         // The shape is right and only the element type differs,
                                         // so this case fails on the type check alone.
                                         return onnx({{"images", 10, {1, 3, 640, 640}}}, six_outputs());
                                     },
                                     "input 'images' is float16 1 x 3 x 640 x 640; it must be float 1 x 3 x 640 x 640"},
                      BadNetworkCase{"FiveOutputs",
                                     [] {
                                         auto outputs = six_outputs();
                                         // Drops c20, the output of 32000 elements.
                                         outputs.pop_back();
                                         return onnx({kImages}, outputs);
                                     },
                                     "the network has 5 outputs; " + kNeedSix},
                      BadNetworkCase{"IntegerOutput",
                                     [] {
                                         auto outputs = six_outputs();
                                         // d20 keeps its valid shape but holds integers. The
                                         // expected message shows the type by its number.
                                         outputs[2].type = 7;
                                         return onnx({kImages}, outputs);
                                     },
                                     "output 'd20' is element type 7 1 x 4 x 20 x 20; " + kNeedSix},
                      BadNetworkCase{"RepeatedOutput",
                                     [] {
                                         auto outputs = six_outputs();
                                         // d40 takes the shape of d80, so 25600 elements occur
                                         // twice and 6400 never. There are still six float
                                         // outputs, so a check of the number and type alone would
                                         // pass; the message names the second of the pair.
                                         outputs[1].shape = {1, 4, 80, 80};
                                         return onnx({kImages}, outputs);
                                     },
                                     "output 'd40' is float 1 x 4 x 80 x 80; " + kNeedSix}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelTool, RefusesAMissingOrUnreadableFile) {
    TempDir tmp;
    // The second path is the temporary directory itself: it exists but cannot be read as a file,
    // and must give the same message as an absent one.
    for (const fs::path& file : {tmp.path() / "absent.onnx", tmp.path()}) {
        std::string error;
        EXPECT_FALSE(model_tool::write_model_directory(options_for(file, tmp.path() / "visicam"), &error));
        EXPECT_EQ(error, file.string() + ": cannot read the ONNX file");
        EXPECT_FALSE(fs::exists(tmp.path() / "visicam"));
    }
}

TEST(ModelTool, WritesACompleteDirectoryAndReplacesAnEarlierOne) {
    TempDir tmp;
    const fs::path file = tmp.path() / "net.onnx";
    // Initialisers that an exporter lists among the inputs are not inputs.
    auto inputs = std::vector<Tensor>{kImages, {"weights", 1, {80, 3, 1, 1}}};
    // "weights" appears both as an input and as an initialiser, so the tool has to subtract it to
    // arrive at the single input checked below.
    write_file(file, onnx(inputs, six_outputs(), {"weights"}));
    // The output gets a parent directory of its own, apart from net.onnx, so that the sibling
    // check at the end sees just what the tool leaves there.
    const fs::path out = tmp.path() / "models" / "visicam";
    fs::create_directories(out);
    // A leftover file tells replacement from merging: it would survive if the tool wrote into the
    // existing directory.
    write_file(out / "stale.txt", "from an earlier run");

    auto options = options_for(file, out);
    options.target = "cpu";
    options.output_type = graph::ElementType::kFloat32;
    std::string error;
    ASSERT_TRUE(model_tool::write_model_directory(options, &error)) << error;

    EXPECT_FALSE(fs::exists(out / "stale.txt"));
    // The parameters file is the network byte for byte, and the operator library an unchanged
    // copy.
    EXPECT_EQ(read_file(out / "deploy.params"), read_file(file));
    EXPECT_EQ(read_file(out / "deploy.so"), read_file(reference_model_dir() / "deploy.so"));
    EXPECT_TRUE(fs::is_regular_file(out / "preprocess" / "addr_map.txt"));
    EXPECT_TRUE(fs::is_regular_file(out / "preprocess" / "tarvo_param_info.txt"));
    const std::string text = read_file(out / "deploy.json");
    EXPECT_EQ(text.find("tarvo"), std::string::npos);  // a CPU graph never names the accelerator
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["target"], "cpu");
    ASSERT_EQ(doc["inputs"].size(), 1u);
    EXPECT_EQ(doc["inputs"][0]["name"], "images");
    ASSERT_EQ(doc["outputs"].size(), 6u);
    // Outputs must keep the network's order, since a reader of the model finds them by index. The
    // type is the one asked for in the options.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(doc["outputs"][i]["name"], six_outputs()[i].name);
        EXPECT_EQ(doc["outputs"][i]["shape"].get<std::vector<int64_t>>(), six_outputs()[i].shape);
        EXPECT_EQ(doc["outputs"][i]["dtype"], "float32");
    }
    // A temporary or backup directory used during the replacement must be gone as well.
    std::vector<std::string> siblings;
    for (const auto& entry : fs::directory_iterator(out.parent_path())) siblings.push_back(entry.path().filename());
    EXPECT_THAT(siblings, ::testing::ElementsAre("visicam"));
}

// The wrapper tests build on these properties: they read the outputs as float16 and turn the
// accelerator graph into a CPU one by editing the target and memory size.
TEST(ReferenceModel, DeclaresTheAcceleratorTargetAndFloat16Outputs) {
    const auto doc = read_json(reference_model_dir() / "deploy.json");
    EXPECT_EQ(doc["target"], "tarvo");
    EXPECT_GT(doc["memory_size"].get<uint64_t>(), 0u);
    for (const auto& output : doc["outputs"]) EXPECT_EQ(output["dtype"], "float16");
    EXPECT_TRUE(fs::is_directory(reference_model_dir() / "preprocess"));
}

// The program's exit status and what it printed (standard output and error together).
struct ToolRun {
    // Stays -1 when the program could not be started, a value no exit status (0 to 255) can equal.
    int status = -1;
    std::string output;
};

ToolRun run_tool(const fs::path& onnx_file, const fs::path& out) {
    const std::string command = std::string(VISICAM_BIN_DIR) + "/visicam_model --onnx " + onnx_file.string() +
                                " --out " + out.string() + " 2>&1";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    // Reads until end of file before closing the pipe, so the program can finish its output. A
    // line longer than the buffer arrives in pieces that are joined again.
    for (char buffer[4096]; std::fgets(buffer, sizeof buffer, pipe);) run.output += buffer;
    // pclose waits for the command and returns a wait status, from which the exit code has to be
    // extracted.
    run.status = WEXITSTATUS(::pclose(pipe));
    return run;
}

TEST(ModelToolProgram, ReportsTheFileAndExitsWithFailure) {
    TempDir tmp;
    const ToolRun run = run_tool(tmp.path() / "none.onnx", tmp.path() / "visicam");
    EXPECT_EQ(run.status, 1);
    // Equality, not a substring: the program prints this one line and nothing else on either
    // stream.
    EXPECT_EQ(run.output, "visicam_model: " + (tmp.path() / "none.onnx").string() + ": cannot read the ONNX file\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "visicam"));
}

// Networks that are no standard export either, refused by the program with one line naming what
// was found and what was expected (tests/model/refused_networks.py writes them).
struct RefusedCase {
    // Also the network's file name without ".onnx".
    const char* name;
    std::string message;  // after "visicam_model: FILE: "
};

class RefusedNetwork : public ::testing::TestWithParam<RefusedCase> {};

// 8400 is the number of cells in the three grids together, 6400 + 1600 + 400, and 85 is 4 box
// values, 1 objectness and 80 classes. A network with 81 classes therefore shows up as 86.
const std::string kNeedExport =
    "the decoder needs the standard YOLOv6 export's one output of float 1 x 8400 x 85 (boxes, objectness, 80 class "
    "scores) or six float outputs";

TEST_P(RefusedNetwork, ExitsWithOneLineAndNoDirectory) {
    TempDir tmp;
    // The networks are read from a prepared directory. If a file were absent, the program would
    // report that it cannot read it and the message comparison would fail.
    const std::string file = std::string(VISICAM_REFUSED_DIR) + "/" + GetParam().name + ".onnx";
    const ToolRun run = run_tool(file, tmp.path() / "visicam");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "visicam_model: " + file + ": " + GetParam().message + "\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "visicam"));
}

// The cases cover a wrong number of outputs, a single output of the wrong shape, open input
// extents, and an output of the accepted shape whose inner structure does not offer the expected
// sigmoid and convolution outputs.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedNetwork,
    ::testing::Values(
        RefusedCase{"four_outputs", "the network has 4 outputs; " + kNeedSix},
        RefusedCase{"wrong_grid", "the network's one output 'outputs' is float 1 x 8100 x 85; " + kNeedExport},
        RefusedCase{"81_classes", "the network's one output 'outputs' is float 1 x 8400 x 86; " + kNeedExport},
        RefusedCase{"dynamic_size", "input 'images' is float 1 x 3 x ? x ?; it must be float 1 x 3 x 640 x 640"},
        RefusedCase{"classifier", "the network's one output 'probs' is float 1 x 1000; " + kNeedExport},
        RefusedCase{"no_sigmoid",
                    "output 'outputs' is computed from sigmoid outputs none and per-scale box convolutions "
                    "'/Conv_221' float 1 x 4 x 80 x 80, '/Conv_228' float 1 x 4 x 40 x 40, '/Conv_235' float 1 x 4 "
                    "x 20 x 20; expected for g = 80, 40 and 20 one sigmoid output of 1 x 80 x g x g (class scores) "
                    "and one convolution output of 4 x g x g (box distances: 1 x 4 x g x g, or 1 x 1 x 4 x g*g "
                    "after a DFL projection)"}),
    [](const auto& info) { return std::string("_") + info.param.name; });

}  // namespace
