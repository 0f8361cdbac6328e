// The program interpreter: refuses malformed texts with a reason, never crashes on any text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/simaccel/program.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace {

class ProgramText : public preruntime_test::BundleTest {
protected:
    std::string text() const {
        std::ifstream file(bundle_ + "/tarvo_param_info.txt");
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    }
};

TEST_F(ProgramText, WrittenProgramParses) {
    std::string error;
    const auto program = sim::parse_program(text(), &error);
    ASSERT_TRUE(program) << error;
    EXPECT_EQ(program->width, 640u);
    EXPECT_EQ(program->height, 640u);
    EXPECT_EQ(program->input_size(), 819200u);
    EXPECT_EQ(program->output_size(), 4915200u);
    EXPECT_EQ(program->divisor, 255u);
    EXPECT_FALSE(program->bgr);
    for (int entry :
         {TARVOAI_RUN_TARVO_DESC, TARVOAI_RUN_TARVO_CONFIG, TARVOAI_RUN_TARVO_PARAM, TARVOAI_RUN_AIMAC_DESC,
          TARVOAI_RUN_WEIGHT, TARVOAI_RUN_AIMAC_PARAM_CMD, TARVOAI_RUN_AIMAC_PARAM_DESC, TARVOAI_RUN_AIMAC_CMD})
        EXPECT_TRUE(program->objects[entry]) << entry;
    EXPECT_FALSE(program->objects[TARVOAI_RUN_DATA_IN]);
    EXPECT_FALSE(program->objects[TARVOAI_RUN_DATA_OUT]);
}

struct Edit {
    const char* name;
    const char* find;  // text replaced in the written program ("" = append)
    std::string replace;
    const char* reason;  // part of the refusal
};

class ProgramEdits : public ProgramText, public ::testing::WithParamInterface<Edit> {};

TEST_P(ProgramEdits, AreRefusedWithAReason) {
    std::string program = text();
    const Edit& e = GetParam();
    if (*e.find) {
        const size_t at = program.find(e.find);
        ASSERT_NE(at, std::string::npos) << e.find;
        program.replace(at, std::strlen(e.find), e.replace);
    } else {
        program += e.replace;
    }
    std::string error;
    EXPECT_FALSE(sim::parse_program(program, &error));
    EXPECT_NE(error.find(e.reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramEdits,
    ::testing::Values(Edit{"WrongMagic", "tarvo-program 1", "tarvo-program 2", "does not start"},
                      Edit{"MissingEnd", "end\n", "", "no \"end\""},
                      Edit{"TextAfterEnd", "", "scale 1\n", "after \"end\""},
                      Edit{"UnknownStatement", "scale 255", "gamma 2", "unknown statement"},
                      Edit{"MissingObject", "object weight", "#bject weight", "missing \"object\" weight"},
                      Edit{"DuplicateObject", "object weight", "object tarvo_desc", "second \"object\""},
                      Edit{"UnknownObject", "object weight", "object weights", "unknown object"},
                      Edit{"ShortFingerprint", " 0x604000 0x4000 ", " 0x604000 0x4000 1", "bad \"object\""},
                      Edit{"OddWidth", "yuyv 640 640", "yuyv 641 640", "out of range"},
                      Edit{"HugeImage", "yuyv 640 640", "yuyv 640 99999999999999999999", "\"input\""},
                      Edit{"ZeroScale", "scale 255", "scale 0", "divisor"},
                      Edit{"UnknownOutputFormat", "rgb-planar-f32", "rgb-packed-u8", "\"output\""},
                      Edit{"SecondInput", "scale 255", "input 0x0 yuyv 2 2", "second \"input\""},
                      Edit{"NulByte", "scale 255", std::string("scale\0 255", 10), "NUL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramText, AnyTextIsParsedOrRefusedWithoutHarm) {
    const std::string program = text();
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string mutated = program;
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < edits; ++i) {
            const size_t at = random() % mutated.size();
            switch (random() % 3) {
                case 0:
                    mutated[at] = static_cast<char>(random());
                    break;
                case 1:
                    mutated.erase(at, random() % 16);
                    break;
                default:
                    mutated.insert(at, 1, " \n0x9#"[random() % 6]);
            }
            if (mutated.empty()) mutated = "x";
        }
        std::string error;
        const auto parsed = sim::parse_program(mutated, &error);
        if (parsed) {
            EXPECT_LE(parsed->input_size(), 8192ull * 8192 * 2);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
