/*
 * Turns program text into a Program and then runs it on an image. parse_program() splits the text
 * into lines and tokens and feeds them to a Parser, which fills one Program and notes which
 * statements it has seen; finish() then checks that nothing is missing. Only a complete program is
 * returned, so run() can rely on an even width, a non-zero divisor and bounded sides, and does no
 * checks itself.
 */
#include "platform/simaccel/program.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/simaccel/program_format.h"

namespace sim {
namespace {

// Largest image a program may describe: keeps every size computation far from overflow.
constexpr uint32_t kMaxSide = 8192;

struct ObjectName {
    std::string_view name;
    tarvoai_run_entry entry;
};

// Maps the names used in "object" statements to run-table entries. finish() walks the same list,
// so a name added here also becomes mandatory.
constexpr std::array<ObjectName, 8> kObjectNames{{
    {"tarvo_desc", TARVOAI_RUN_TARVO_DESC},
    {"tarvo_config", TARVOAI_RUN_TARVO_CONFIG},
    {"tarvo_param", TARVOAI_RUN_TARVO_PARAM},
    {"aimac_desc", TARVOAI_RUN_AIMAC_DESC},
    {"weight", TARVOAI_RUN_WEIGHT},
    {"aimac_param_cmd", TARVOAI_RUN_AIMAC_PARAM_CMD},
    {"aimac_param_desc", TARVOAI_RUN_AIMAC_PARAM_DESC},
    {"aimac_cmd", TARVOAI_RUN_AIMAC_CMD},
}};

// Returns views into line, so the text must outlive the tokens. Carriage returns count as blanks,
// which lets text with CRLF line ends parse.
std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// A whole token as a number: "0x" hexadecimal, otherwise decimal (base 16 when forced).
std::optional<uint64_t> number(std::string_view token, int base = 10) {
    // A bare "0x" is too short for this branch and fails below as a decimal with a trailing x.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
    // from_chars stops at the first foreign character and reports values beyond 64 bits, so a
    // decimal "12ab" and overlong numbers are both refused. An unsigned target also refuses a
    // minus sign.
    if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
    return value;
}

// The flags catch repeated and absent statements, which the default values in program could not
// show.
struct Parser {
    Program program;
    bool started = false, ended = false, has_input = false, has_output = false, has_scale = false;

    // Handles one statement; returns a reason when it is wrong.
    std::optional<std::string> statement(const std::vector<std::string_view>& t) {
        if (ended) return "text after \"end\"";
        if (!started) {
            if (t.size() != 2 || std::string(t[0]) + ' ' + std::string(t[1]) != tarvo_program::kMagic)
                return "the program does not start with \"" + std::string(tarvo_program::kMagic) + "\"";
            started = true;
            return std::nullopt;
        }
        const std::string_view op = t[0];
        if (op == "object") return object(t);
        if (op == "input") {
            if (has_input) return "second \"input\"";
            // With a wrong token count the numbers stay empty, and the test of address below
            // returns before t[2] is read.
            const auto address = t.size() == 5 ? number(t[1]) : std::nullopt;
            const auto width = t.size() == 5 ? number(t[3]) : std::nullopt;
            const auto height = t.size() == 5 ? number(t[4]) : std::nullopt;
            if (!address || t[2] != "yuyv" || !width || !height) return "\"input\" wants: address yuyv width height";
            // The width must be even because four YUYV bytes carry two pixels that share their
            // colour samples. The upper limit applies before the cast to 32 bits, so no large
            // value is cut down to a valid one.
            if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide || *width % 2)
                return "\"input\" size out of range (even width, 1.." + std::to_string(kMaxSide) + ")";
            program.input_address = *address;
            program.width = static_cast<uint32_t>(*width);
            program.height = static_cast<uint32_t>(*height);
            has_input = true;
            return std::nullopt;
        }
        if (op == "output") {
            if (has_output) return "second \"output\"";
            const auto address = t.size() == 3 ? number(t[1]) : std::nullopt;
            if (!address || (t[2] != "rgb-planar-f32" && t[2] != "bgr-planar-f32"))
                return "\"output\" wants: address rgb-planar-f32|bgr-planar-f32";
            program.output_address = *address;
            program.bgr = t[2] == "bgr-planar-f32";
            has_output = true;
            return std::nullopt;
        }
        if (op == "scale") {
            const auto divisor = t.size() == 2 ? number(t[1]) : std::nullopt;
            if (!divisor || *divisor == 0 || *divisor > 0xFFFF) return "\"scale\" wants a divisor 1..65535";
            program.divisor = static_cast<uint32_t>(*divisor);
            has_scale = true;
            return std::nullopt;
        }
        if (op == "end") {
            if (t.size() != 1) return "\"end\" takes nothing";
            ended = true;
            return std::nullopt;
        }
        return "unknown statement \"" + std::string(op) + "\"";
    }

    std::optional<std::string> object(const std::vector<std::string_view>& t) {
        if (t.size() != 5) return "\"object\" wants: name address size fingerprint";
        const auto named =
            std::find_if(kObjectNames.begin(), kObjectNames.end(), [&](const ObjectName& n) { return n.name == t[1]; });
        if (named == kObjectNames.end()) return "unknown object \"" + std::string(t[1]) + "\"";
        const auto address = number(t[2]);
        const auto size = number(t[3]);
        // The fingerprint is sixteen characters, read as hexadecimal without needing a prefix.
        const auto fingerprint = t[4].size() == 16 ? number(t[4], 16) : std::nullopt;
        if (!address || !size || *size == 0 || !fingerprint) return "bad \"object\" " + std::string(t[1]);
        // Entries are reached by name, so the objects may come in any order; a filled slot means a
        // repeat.
        auto& slot = program.objects[named->entry];
        if (slot) return "second \"object\" " + std::string(t[1]);
        slot = ProgramObject{*address, *size, *fingerprint};
        return std::nullopt;
    }

    std::optional<std::string> finish() const {
        if (!started) return "empty program";
        if (!ended) return "no \"end\"";
        for (const auto& n : kObjectNames)
            if (!program.objects[n.entry]) return "missing \"object\" " + std::string(n.name);
        if (!has_input || !has_output || !has_scale) return "missing \"input\", \"output\" or \"scale\"";
        return std::nullopt;
    }
};

}  // namespace

std::optional<Program> parse_program(std::string_view text, std::string* error) {
    Parser parser;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A last line without a newline is still parsed, and leaves text empty to end the loop.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++line_number;
        const auto tokens = tokens_of(line);
        if (tokens.empty() || tokens[0].front() == '#') continue;
        // Comment lines have been skipped by now, so a NUL is refused only in statements.
        if (line.find('\0') != std::string_view::npos) {
            if (error) *error = "line " + std::to_string(line_number) + ": NUL byte";
            return std::nullopt;
        }
        if (auto reason = parser.statement(tokens)) {
            if (error) *error = "line " + std::to_string(line_number) + ": " + *reason;
            return std::nullopt;
        }
    }
    if (auto reason = parser.finish()) {
        if (error) *error = *reason;
        return std::nullopt;
    }
    return parser.program;
}

namespace {

inline int clamp_byte(int value) {
    return value < 0 ? 0 : (value > 255 ? 255 : value);
}

}  // namespace

void Program::run(const uint8_t* yuyv, uint8_t* out) const {
    // Every channel value 0..255 maps to one float; a table keeps the division exact and cheap.
    std::array<float, 256> value_of{};
    // With divisor 255 the channel value 255 becomes 1.0; with divisor 1 it stays 255.0.
    for (int c = 0; c < 256; ++c) value_of[c] = static_cast<float>(c) / static_cast<float>(divisor);

    const size_t plane = size_t(width) * height * sizeof(float);
    uint8_t* const first = out;              // R (or B)
    uint8_t* const second = out + plane;     // G
    uint8_t* const third = out + 2 * plane;  // B (or R)
    // Rows are built in aligned float buffers and copied out as bytes, so no float is stored
    // through an unaligned pointer.
    std::vector<float> r(width), g(width), b(width);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* pair = yuyv + size_t(y) * width * 2;
        for (uint32_t x = 0; x < width; x += 2, pair += 4) {
            // pair holds two brightness bytes at 0 and 2 and the shared U and V at 1 and 3.
            // Subtracting 128 centres the colour samples on zero.
            const int d = pair[1] - 128;
            const int e = pair[3] - 128;
            for (int k = 0; k < 2; ++k) {
                // The factors are scaled by 256: adding 128 rounds and the shift by 8 scales back.
                // For Y 81, U 90, V 240, t is 19370, and d and e are -38 and 112. Red gives 65306
                // >> 8 = 255, green 2 >> 8 = 0, and blue -110 >> 8 = -1, which clamp_byte() raises
                // to 0.
                const int t = 298 * (pair[2 * k] - 16);
                b[x + k] = value_of[clamp_byte((t + 516 * d + 128) >> 8)];
                g[x + k] = value_of[clamp_byte((t - 100 * d - 208 * e + 128) >> 8)];
                r[x + k] = value_of[clamp_byte((t + 409 * e + 128) >> 8)];
            }
        }
        const size_t row = size_t(y) * width * sizeof(float);
        std::memcpy(first + row, bgr ? b.data() : r.data(), width * sizeof(float));
        std::memcpy(second + row, g.data(), width * sizeof(float));
        std::memcpy(third + row, bgr ? r.data() : b.data(), width * sizeof(float));
    }
}

}  // namespace sim
