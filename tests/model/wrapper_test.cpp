// The model runtime wrapper on the reference detector and on damaged model directories.
#include <gmock/gmock.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <tvm/runtime/logging.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "apps/LumoTarvoRuntimeWrapper.h"
#include "tests/model/model_fixture.h"

namespace {

using namespace model_test;
using ::testing::HasSubstr;

// The first address of the accelerator area, as the messages in the StartAddress cases state it,
// and the default start for the load helpers below.
constexpr unsigned long kAreaStart = 0x180000000UL;

// IEEE 754 half to single precision (what the output collection does).
float half_to_float(uint16_t h) {
    // Moves the sign from bit 15 to bit 31 and keeps exponent and mantissa together in m. Zero
    // matches none of the branches below and stays a signed zero.
    const uint32_t sign = uint32_t{h & 0x8000u} << 16, m = h & 0x7FFFu;
    uint32_t bits = sign;
    // Normal numbers: shifting by 13 lines up the mantissa, and adding 0x38000000 changes the
    // exponent bias from 15 to 127 (112 << 23). For 0x4100 this gives 0x08200000 + 0x38000000 =
    // 0x40200000, which is 2.5. Larger magnitudes are infinity or NaN and get the full exponent.
    if (m >= 0x0400 && m <= 0x7BFF)
        bits |= (m << 13) + 0x38000000u;
    else if (m > 0x7BFF)
        bits |= 0x7F800000u | ((m & 0x3FFu) << 13);
    else if (m != 0) {
        // Subnormals have no implicit leading one, so the highest set bit n is searched for and
        // becomes it. The value is at least 2^(n-24), hence the exponent n + 103. For m = 1, n is
        // 0 and the result is 2^-24. The test for m != 0 is what lets the search end.
        int n = 9;
        while (!(m & (1u << n))) --n;
        bits |= (uint32_t(n + 103) << 23) | ((m << (23 - n)) & 0x7FFFFFu);
    }
    float f;
    // Copies the bit pattern; a pointer cast would break the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The defaulted comparison goes through the members in order, which makes the type usable in a
// std::set. Floats are compared exactly, so two detections are equal only if their boxes agree
// without any tolerance.
struct Detection {
    int class_id;
    float cx, cy, w, h;
    auto operator<=>(const Detection&) const = default;
};

// The decoder's arithmetic: per anchor the best class above 0.5, and its box from the four
// distances around the cell centre, scaled by the stride.
std::set<Detection> decode(LumoTarvoRuntimeWrapper& runtime) {
    // The outputs are converted to single precision first, so the loops below can index plain
    // vectors.
    std::vector<std::vector<float>> outputs;
    for (int i = 0; i < runtime.GetNumOutput(); ++i) {
        const auto [type, data, count] = runtime.GetOutput(i);
        // The cast below reads the data as 16-bit halves, so this function fits graphs with
        // float16 outputs only.
        EXPECT_EQ(type, FP16);
        std::vector<float> values(static_cast<size_t>(count));
        for (int j = 0; j < count; ++j) values[j] = half_to_float(static_cast<const uint16_t*>(data)[j]);
        outputs.push_back(std::move(values));
    }
    std::set<Detection> found;
    for (int scale = 0; scale < 3; ++scale) {
        // Scales 0, 1 and 2 give grids of 80, 40 and 20 cells a side, strides of 8, 16 and 32
        // pixels, and 6400, 1600 and 400 cells. Outputs 0 to 2 hold the distances and 3 to 5 the
        // scores of the same scales.
        const int g = 80 >> scale, stride = 640 / g, cells = g * g;
        const auto& dist = outputs[scale];
        const auto& score = outputs[3 + scale];
        for (int r = 0; r < g; ++r) {
            for (int c = 0; c < g; ++c) {
                // Each channel is a whole plane of g x g values, so channel k of this cell is at k
                // * cells + at. On the 40 grid, row 10 and column 12 give 412, and class 3 is
                // found at 3 * 1600 + 412 = 5212.
                const int at = r * g + c;
                float best = 0;
                int best_class = -1;
                for (int k = 0; k < 80; ++k) {
                    // The strict comparison keeps the lowest class on a tie. The comma joins both
                    // assignments under the one condition.
                    if (score[k * cells + at] > best) best = score[k * cells + at], best_class = k;
                }
                // A score of exactly 0.5 does not count as a detection.
                if (best <= 0.5f) continue;
                // The distance planes are left, top, right and bottom, in units of cells. With 2.5
                // on each side at column 12 and stride 16, x runs from 10 to 15, so the centre is
                // 12.5 * 16 = 200 and the width 5 * 16 = 80.
                const float x1 = (c + 0.5f) - dist[at], y1 = (r + 0.5f) - dist[cells + at];
                const float x2 = (c + 0.5f) + dist[2 * cells + at], y2 = (r + 0.5f) + dist[3 * cells + at];
                found.insert({best_class, ((x2 + x1) * 0.5f) * stride, ((y2 + y1) * 0.5f) * stride, (x2 - x1) * stride,
                              (y2 - y1) * stride});
            }
        }
    }
    return found;
}

// The message of an informational line "[HH:MM:SS] <path>/LumoTarvoRuntimeWrapper.cpp:<line>: <message>".
std::optional<std::string> log_message(const std::string& text) {
    // The length is tested before any character is read, so a short line is rejected rather than
    // read past its end.
    auto digits = [&](size_t at, size_t n) {
        return text.size() >= at + n && std::all_of(text.begin() + at, text.begin() + at + n, ::isdigit);
    };
    // The time prefix "[HH:MM:SS] " is 11 characters long, which is why the searches below start
    // at position 11.
    if (!(text.rfind("[", 0) == 0 && digits(1, 2) && text[3] == ':' && digits(4, 2) && text[6] == ':' && digits(7, 2) &&
          text.compare(9, 2, "] ") == 0)) {
        return std::nullopt;
    }
    const std::string file = "LumoTarvoRuntimeWrapper.cpp:";
    const size_t at = text.find(file, 11);
    // A space before the file name means that the name was found inside some message text and not
    // in the path that follows the time.
    if (at == std::string::npos || text.find(' ', 11) < at) return std::nullopt;
    size_t end = at + file.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // At least one digit must follow the file name, and ": " must follow the digits.
    if (end == at + file.size() || text.compare(end, 2, ": ") != 0) return std::nullopt;
    return text.substr(end + 2);
}

// Loads a model and returns what the runtime logged on standard error.
std::string load_logged(LumoTarvoRuntimeWrapper& runtime, const fs::path& dir, unsigned long start = kAreaStart) {
    ::testing::internal::CaptureStderr();
    // The capture has to end on the failing path too: GoogleTest allows one stderr capture at a
    // time, so one left open would break the next load.
    try {
        runtime.LoadModel(dir.string(), start);
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    return ::testing::internal::GetCapturedStderr();
}

// The runtime's error message of a load that must fail.
std::string load_error(const fs::path& dir, unsigned long start = kAreaStart) {
    // The wrapper is local, so it is destroyed before the message reaches the caller. The thread
    // storage test below relies on nothing of the load being left alive.
    LumoTarvoRuntimeWrapper runtime;
    try {
        load_logged(runtime, dir, start);
    } catch (const tvm::runtime::Error& e) {
        // Other exception types are not caught here and fail the calling test.
        return e.what();
    }
    ADD_FAILURE() << "LoadModel of " << dir << " did not fail";
    return "";
}

// Rewrites deploy.json in place, so callers pass a copy of the reference model and not the
// reference directory itself.
void set_graph(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit) {
    auto doc = read_json(dir / "deploy.json");
    edit(doc);
    write_json(dir / "deploy.json", doc);
}

// Changes what the graph declares about its target and leaves the outputs float16, so decode()
// still works on the result.
void make_cpu_graph(nlohmann::json& doc) {
    doc["target"] = "cpu";
    doc.erase("memory_size");
}

// Each test gets a wrapper with the reference model freshly loaded, so no input or output carries
// over from one test to another. The load's log text is captured and dropped.
class ReferenceDetector : public ::testing::Test {
protected:
    void SetUp() override { load_logged(runtime, reference_model_dir()); }
    LumoTarvoRuntimeWrapper runtime;
};

TEST_F(ReferenceDetector, FindsTheSceneObjectsExactly) {
    const auto objects = scene_objects();
    // With at least six objects, each of the six positions below is used.
    ASSERT_GE(objects.size(), 6u);
    // Spread over the picture, including its edges and right above the dark green rows.
    const int cells[][2] = {{2, 2}, {2, 37}, {27, 2}, {27, 37}, {14, 12}, {10, 25}};
    std::vector<Placement> placements;
    std::set<Detection> expected;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Object 4, for example, goes to row 14 and column 12, counted in cells of 16 pixels.
        const auto [row, col] = std::make_tuple(cells[i % 6][0], cells[i % 6][1] - static_cast<int>(i / 6) * 6);
        placements.push_back({objects[i], row, col});
        // The expected centre is the middle of a stride-16 cell, 16 * 12 + 8 = 200 for column 12,
        // with a box of 80 x 80 pixels. These numbers are exact in single precision, which permits
        // comparison without a tolerance.
        expected.insert({objects[i].class_id, 16.0f * col + 8, 16.0f * row + 8, 80.0f, 80.0f});
    }
    const auto input = scene_input(placements);
    runtime.SetInput<float>(0, input.data());
    runtime.Run(2);

    ASSERT_EQ(runtime.GetNumOutput(), 6);
    // Distances for the three grids, then scores: 4 x 80 x 80 = 25600 down to 80 x 20 x 20 =
    // 32000.
    const int counts[] = {25600, 6400, 1600, 512000, 128000, 32000};
    for (int i = 0; i < 6; ++i) {
        const auto [type, data, count] = runtime.GetOutput(i);
        EXPECT_EQ(type, FP16) << "output " << i;
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(count, counts[i]) << "output " << i;
    }
    // Set equality also fails on an extra detection, such as a neighbouring cell or another scale
    // firing for the same object.
    EXPECT_EQ(decode(runtime), expected);
}

TEST_F(ReferenceDetector, BackgroundAndOutsideRowsNeverFire) {
    // A scene without objects: whatever fires here is a false detection.
    const auto input = scene_input({});
    runtime.SetInput<float>(0, input.data());
    runtime.Run(2);
    EXPECT_THAT(decode(runtime), ::testing::IsEmpty());
}

TEST_F(ReferenceDetector, OutputsStayInPlaceAndTheNextRunOverwritesThem) {
    const auto object = scene_objects().front();
    const auto first = scene_input({{object, 10, 10}});
    runtime.SetInput<float>(0, first.data());
    runtime.Run(2);
    // Output 4 holds the stride-16 class scores, the scale at which the scene objects are found.
    // Its address is kept for comparison after the second run.
    const auto [type, before, count] = runtime.GetOutput(4);
    ASSERT_EQ(decode(runtime).size(), 1u);

    const auto second = scene_input({{object, 20, 30}});
    runtime.SetInput<float>(0, second.data());
    runtime.Run(2);
    // The same buffer serves both runs, so a caller that needs the earlier values must copy them
    // before running again.
    EXPECT_EQ(std::get<1>(runtime.GetOutput(4)), before);
    const auto found = decode(runtime);
    // One detection, not two: the first object's scores are gone from the buffer. The centre below
    // is 16 * 30 + 8 = 488.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->cx, 16.0f * 30 + 8);
}

TEST(LoadModel, LogsItsStepsAndTriesTheCpuOnceForAGraphWithoutTheAccelerator) {
    TempDir tmp;
    const auto dir = copy_reference_model(tmp.path());
    set_graph(dir, make_cpu_graph);
    LumoTarvoRuntimeWrapper runtime;
    // A CPU graph has no set_start_address: the (unusable) start address 0 is not looked at.
    const std::string first = load_logged(runtime, dir, 0);
    // The second load of the same graph goes straight to the CPU: the expected list has "try as
    // CPU Only" once, in the first four messages, and not among the last three.
    const std::string second = load_logged(runtime, dir, 0);

    std::vector<std::string> messages;
    std::istringstream lines(first + second);
    for (std::string text; std::getline(lines, text);) {
        const auto message = log_message(text);
        // Every line on standard error must have the log format, so a stray warning from another
        // library fails the test as well.
        ASSERT_TRUE(message) << text;
        messages.push_back(*message);
    }
    EXPECT_THAT(messages, ::testing::ElementsAre("Loading json data...", "try as CPU Only", "Loading runtime module...",
                                                 "Loading parameters...", "Loading json data...",
                                                 "Loading runtime module...", "Loading parameters..."));
    // The CPU executor runs the network as well.
    const auto input = scene_input({{scene_objects().front(), 5, 5}});
    runtime.SetInput<float>(0, input.data());
    runtime.Run(2);
    EXPECT_EQ(decode(runtime).size(), 1u);
}

TEST(LoadModel, MissingParametersFailAfterTheExecutorExists) {
    TempDir tmp;
    const auto dir = copy_reference_model(tmp.path());
    fs::remove(dir / "deploy.params");
    LumoTarvoRuntimeWrapper runtime;
    ::testing::internal::CaptureStderr();
    // load_logged() is not used because it drops the captured text when the load throws, and here
    // that text is the evidence. The inner handler checks the message and rethrows, so that
    // EXPECT_THROW can check the type.
    EXPECT_THROW(
        {
            try {
                runtime.LoadModel(dir.string(), kAreaStart);
            } catch (const tvm::runtime::Error& e) {
                EXPECT_STREQ(e.what(), ("unable to open file " + (dir / "deploy.params").string()).c_str());
                throw;
            }
        },
        tvm::runtime::Error);
    // "Loading parameters..." comes after the executor was created.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Loading parameters..."));
}

// `error` is the complete message expected, not a part of it.
struct StartAddressCase {
    const char* name;
    unsigned long start;
    const char* error;  // empty: loads
};

class StartAddress : public ::testing::TestWithParam<StartAddressCase> {};

TEST_P(StartAddress, IsCheckedAgainstTheAcceleratorArea) {
    const auto& c = GetParam();
    if (std::string(c.error).empty()) {
        LumoTarvoRuntimeWrapper runtime;
        // Loading is enough for the accepted addresses; the network is not run.
        EXPECT_NO_THROW(load_logged(runtime, reference_model_dir(), c.start));
    } else {
        EXPECT_EQ(load_error(reference_model_dir(), c.start), c.error);
    }
}

// The area ends at 0x1A0000000 and the model needs 0x700000 bytes. LastFit starts at 0x19F900000
// and ends exactly on that limit, so the end is allowed to touch it. RunsPastTheEnd starts at
// 0x19FF00000 and would end at 0x1A0600000. AboveSigned64 is 2^63, one more than a signed 64-bit
// argument can hold, and gives a conversion error instead of an area error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartAddress,
    ::testing::Values(StartAddressCase{"AreaStart", kAreaStart, ""},
                      StartAddressCase{"LastFit", 0x180000000UL + 0x20000000UL - 0x700000UL, ""},
                      StartAddressCase{
                          "BelowArea", 0x100000000UL,
                          "set_start_address: the model's region 0x100000000 + 0x700000 lies outside the accelerator "
                          "area 0x180000000 + 0x20000000"},
                      StartAddressCase{"RunsPastTheEnd", 0x180000000UL + 0x20000000UL - 0x100000UL,
                                       "set_start_address: the model's region 0x19FF00000 + 0x700000 lies outside the "
                                       "accelerator area 0x180000000 + 0x20000000"},
                      StartAddressCase{"AboveSigned64", 0x8000000000000000UL,
                                       "integer value 9223372036854775808 does not fit a signed 64-bit argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// `damage` receives a private copy of the model directory. `file` must appear in the error too, so
// that a user can tell which part of the model is broken.
struct DamageCase {
    const char* name;
    const char* file;
    std::function<void(const fs::path& dir)> damage;
    const char* error;  // text the runtime's error must contain
};

class DamagedModel : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedModel, RaisesTheRuntimeErrorNamingTheFile) {
    TempDir tmp;
    const auto dir = copy_reference_model(tmp.path());
    GetParam().damage(dir);
    // load_error() accepts only the runtime's own error type, so a JSON or file system exception
    // that escaped the wrapper would fail the test.
    const std::string error = load_error(dir);
    EXPECT_THAT(error, HasSubstr(GetParam().file));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
}

void overwrite(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
}
// The content and the size are both read before the file is opened for writing, so source and
// destination can be the same path.
void truncate_half(const fs::path& path) {
    write_file(path, read_file(path).substr(0, fs::file_size(path) / 2));
}

// Cases are grouped by file. The JSON ones go from unreadable text to well-formed text that
// contradicts the network; the library ones end with a real shared library of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedModel,
    ::testing::Values(
        DamageCase{"JsonGarbage", "deploy.json", [](auto d) { overwrite(d / "deploy.json", "{ \"target\": tarvo"); },
                   "not valid JSON"},
        DamageCase{"JsonMissing", "deploy.json", [](auto d) { fs::remove(d / "deploy.json"); }, "empty graph"},
        DamageCase{"JsonBadShape", "deploy.json",
                   [](auto d) { set_graph(d, [](auto& j) {
                                    // A negative extent is refused from the JSON alone, and the
                                    // message gives the index of the output.
                                    j["outputs"][1]["shape"] = {1, -4, 40};
                                }); },
                   "outputs[1]: 'shape' must be a list of positive integers"},
        DamageCase{"JsonOutputMismatch", "deploy.json",
                   [](auto d) { set_graph(d, [](auto& j) {
                                    // The shape is valid in itself but has 4 x 40 x 40 = 6400
                                    // elements where the network delivers 25600, so the mismatch
                                    // shows only when the two are compared.
                                    j["outputs"][0]["shape"] = {1, 4, 40, 40};
                                }); },
                   "output 'dfl80' has 25600 elements, deploy.json declares 6400 [1, 4, 40, 40]"},
        DamageCase{"ParamsGarbage", "deploy.params", [](auto d) { overwrite(d / "deploy.params", "not a network"); },
                   "not a readable ONNX network"},
        DamageCase{"ParamsTruncated", "deploy.params", [](auto d) { truncate_half(d / "deploy.params"); },
                   "not a readable ONNX network"},
        DamageCase{"ParamsEmpty", "deploy.params", [](auto d) { overwrite(d / "deploy.params", ""); },
                   "not a readable ONNX network"},
        DamageCase{"SoGarbage", "deploy.so", [](auto d) { overwrite(d / "deploy.so", "not a library"); },
                   "cannot load module"},
        DamageCase{"SoTruncated", "deploy.so", [](auto d) { truncate_half(d / "deploy.so"); }, "cannot load module"},
        DamageCase{"SoMissing", "deploy.so", [](auto d) { fs::remove(d / "deploy.so"); }, "cannot load module"},
        DamageCase{"SoOtherLibrary", "deploy.so",
                   [](auto d) {
                       // zlib can be opened as a library, so this passes the step at which the
                       // garbage and truncated files fail and reaches the check of what the
                       // library contains.
                       fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", d / "deploy.so",
                                     fs::copy_options::overwrite_existing);
                   },
                   "not an operator library"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file names of the libraries in which the calling thread has thread-local storage. A library
// opened at run time gets its block for a thread only when that thread first uses it.
std::multiset<std::string> libraries_with_storage_of_this_thread() {
    // A multiset, because copies of a model in different directories contribute libraries with the
    // same file name.
    std::multiset<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            // The pointer is the calling thread's own block and is null when the library has no
            // thread-local storage or this thread has not been given any yet. The result therefore
            // depends on the thread that calls.
            if (info->dlpi_tls_data) {
                // The callback is a plain function pointer and cannot capture, so the set travels
                // through the untyped argument.
                static_cast<std::multiset<std::string>*>(found)->insert(fs::path(info->dlpi_name).filename());
            }
            // Zero tells the loader to go on to the next library.
            return 0;
        },
        &names);
    return names;
}

// Runs `body` on a thread of its own and returns what libraries_with_storage_of_this_thread()
// says at its end.
std::multiset<std::string> thread_storage_after(const std::function<void()>& body) {
    std::multiset<std::string> names;
    std::thread([&] {
        // The listing is taken after the body returns, when its local wrappers are already
        // destroyed, but still on the same thread, whose storage is the subject.
        body();
        names = libraries_with_storage_of_this_thread();
    }).join();
    return names;
}

// The thread-local storage module of the loaded library `path`; 0 when it has no thread-local variables.
size_t thread_storage_module(const fs::path& path) {
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so the question does not
    // change what is loaded. The handle still counts as a reference and has to be closed.
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) throw std::runtime_error(path.string() + " is not loaded");
    size_t module = 0;
    const int result = ::dlinfo(handle, RTLD_DI_TLS_MODID, &module);
    ::dlclose(handle);
    // Checked after the close, so that the handle is released on the failing path too.
    if (result != 0) throw std::runtime_error("dlinfo failed for " + path.string());
    return module;
}

// A load that fails after the network ran once (the operator library opened, its executor made
// and run) leaves its thread as a good load does: no storage of the libraries it opened is kept
// for that thread. The leak checker once crashed at exit on such a block.
TEST(LoadModel, AFailedLoadLeavesItsThreadAsAGoodLoadDoes) {
    TempDir tmp;
    const auto good = copy_reference_model(tmp.path(), "good");
    const auto damaged = copy_reference_model(tmp.path(), "damaged");
    // The declared 6400 elements disagree with the network's 25600, a fault that is found only
    // late in the load.
    set_graph(damaged, [](auto& j) { j["outputs"][0]["shape"] = {1, 4, 40, 40}; });

    // After a failed load a good model loads and runs; this also opens every library before the
    // threads below start (a thread sees a library opened after its start only once it uses it).
    LumoTarvoRuntimeWrapper runtime;
    EXPECT_THAT(load_error(damaged), HasSubstr("output 'dfl80'"));
    load_logged(runtime, good);
    const auto input = scene_input({{scene_objects().front(), 5, 5}});
    runtime.SetInput<float>(0, input.data());
    runtime.Run(2);
    EXPECT_EQ(decode(runtime).size(), 1u);
    // With no thread-local variables of its own, the operator library cannot add an entry to
    // either listing, so a difference below would have to come from another library.
    EXPECT_EQ(thread_storage_module(good / "deploy.so"), 0u) << "the operator library has thread-local variables";

    // The baseline is a good load on a fresh thread, not an empty list, because some libraries
    // legitimately keep storage for a thread that used them.
    const auto after_good = thread_storage_after([&] {
        LumoTarvoRuntimeWrapper other;
        load_logged(other, good);
    });
    const auto after_failure = thread_storage_after(
        [&] { EXPECT_THAT(load_error(damaged), HasSubstr("the network does not match deploy.json")); });
    // Names and how often they occur are compared, so one additional block left by the failed load
    // is enough to fail.
    EXPECT_EQ(after_failure, after_good);
}

// `dtype` is the text put into deploy.json and also serves as the test's name.
struct InputTypeCase {
    const char* dtype;
    TensorDataType expected;
};

class InputType : public ::testing::TestWithParam<InputTypeCase> {};

TEST_P(InputType, IsReportedAsFp32Fp16OrOther) {
    TempDir tmp;
    const auto dir = copy_reference_model(tmp.path());
    set_graph(dir, [](auto& j) { j["inputs"][0]["dtype"] = GetParam().dtype; });
    LumoTarvoRuntimeWrapper runtime;
    // The type is reported from a loaded model without a run, which lets the test declare types
    // the network itself does not take.
    load_logged(runtime, dir);
    EXPECT_EQ(runtime.GetInputDataType(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, InputType,
                         ::testing::Values(InputTypeCase{"float32", FP32}, InputTypeCase{"float16", FP16},
                                           InputTypeCase{"int64", OTHER}),
                         [](const auto& info) { return std::string(info.param.dtype); });

TEST(GetOutput, ReportsSinglePrecisionOutputsAsFp32) {
    TempDir tmp;
    const auto dir = copy_reference_model(tmp.path());
    set_graph(dir, [](auto& j) {
        // Only the declaration changes; the network file stays the same, so the runtime has to
        // deliver its results in the declared type.
        for (auto& o : j["outputs"]) o["dtype"] = "float32";
    });
    LumoTarvoRuntimeWrapper runtime;
    load_logged(runtime, dir);
    const auto input = scene_input({});
    runtime.SetInput<float>(0, input.data());
    runtime.Run(2);
    const auto [type, data, count] = runtime.GetOutput(1);
    EXPECT_EQ(type, FP32);
    // Output 1 is 4 x 40 x 40. The count is in elements, so it is the same as for float16 although
    // the buffer takes twice the bytes.
    EXPECT_EQ(count, 6400);
    // Reading a float directly shows that the data and not just the reported type is single
    // precision. A distance of 2.5 cells on both sides at stride 16 is the 80-pixel box of the
    // detection test.
    EXPECT_EQ(static_cast<const float*>(data)[0], 2.5f);  // the stride-16 distances
}

TEST(Runtime, CallsOnAnUnloadedWrapperAndBadIndicesRaise) {
    LumoTarvoRuntimeWrapper unloaded;
    // Running before any load has to raise the runtime's error rather than crash.
    EXPECT_THROW(unloaded.Run(2), tvm::runtime::Error);
    LumoTarvoRuntimeWrapper runtime;
    load_logged(runtime, reference_model_dir());
    try {
        // Valid indices are 0 to 5, so 6 is the first one past the end. ADD_FAILURE is reached
        // only if the call returns.
        runtime.GetOutput(6);
        ADD_FAILURE() << "no error";
    } catch (const tvm::runtime::Error& e) {
        EXPECT_STREQ(e.what(), "get_output: index 6 out of range (the graph has 6)");
    }
    // The reference model has a single input, so index 1 is already out of range.
    EXPECT_THROW(runtime.GetInputDataType(1), tvm::runtime::Error);
}

}  // namespace
