/*
 * Checks the colour arithmetic behind comparing chat colours, and a bracket count on text. Hue,
 * saturation and value are tested first, because the similarity and chat-hue rows further down are
 * worked out from them.
 */
#include "quillmar/core/chat/color.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

TEST(Color, Hsv) {
    EXPECT_FLOAT_EQ(color_hue({255, 0, 0}), 0);
    EXPECT_FLOAT_EQ(color_hue({255, 0, 10}), 360 - 60 * 10 / 255.0f);  // wraps below 0
    EXPECT_FLOAT_EQ(color_hue({0, 255, 0}), 120);
    EXPECT_FLOAT_EQ(color_hue({0, 0, 255}), 240);
    // Blue is the largest component, so the hue is 240 + 60 * (51 - 117) / (255 - 51) = 220.588.
    EXPECT_NEAR(color_hue({51, 117, 255}), 220.588, 1e-3);
    EXPECT_FLOAT_EQ(color_hue({90, 90, 90}), 0);
    EXPECT_FLOAT_EQ(color_value({0, 0, 51}), 0.2f);
    // Black has a largest component of 0, which saturation would otherwise divide by; grey has the
    // same problem with hue, and both give 0.
    EXPECT_FLOAT_EQ(color_saturation({0, 0, 0}), 0);
    EXPECT_FLOAT_EQ(color_saturation({200, 100, 50}), 0.75f);
}

TEST(Color, HueDistanceIsCircular) {
    EXPECT_NEAR(color_hue_distance({255, 0, 0}, {255, 0, 10}), 2.353, 1e-3);
    EXPECT_FLOAT_EQ(color_hue_distance({255, 0, 0}, {0, 255, 255}), 180);
    EXPECT_FLOAT_EQ(color_hue_distance({0, 255, 255}, {255, 0, 0}), 180);
}

// Hue, saturation and value must all be close enough, so most rows vary just one of them. {255,
// 51, 0} has hue 60 * 51 / 255 = 12, right on the limit. The rows place the value limit between
// 0.157 and 0.180.
TEST(Color, Similar) {
    struct Case {
        Rgb a, b;
        bool similar;
    };
    const std::vector<Case> cases = {
        {{255, 136, 0}, {255, 136, 0}, true},  {{255, 0, 0}, {255, 40, 0}, true},  // hue 9.4 apart
        {{255, 0, 0}, {255, 60, 0}, false},                                        // hue 14.1 apart
        {{255, 0, 0}, {255, 51, 0}, true},    // hue exactly 12 apart: the bounds are inclusive
        {{255, 0, 0}, {255, 51, 51}, true},   // saturation exactly 0.2 apart
        {{255, 0, 0}, {209, 0, 0}, false},    // value 0.180 apart, just over
        {{255, 0, 10}, {255, 20, 0}, true},   // across 0 degrees
        {{255, 0, 0}, {215, 0, 0}, true},     // value 0.157 apart
        {{255, 0, 0}, {200, 0, 0}, false},    // value 0.216 apart
        {{255, 0, 0}, {255, 40, 40}, true},   // saturation 0.157 apart
        {{255, 0, 0}, {255, 60, 60}, false},  // saturation 0.235 apart
        {{90, 90, 90}, {100, 100, 100}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colors_similar(c.a, c.b), c.similar)
            << int(c.b.r) << "," << int(c.b.g) << "," << int(c.b.b);
        // Swapping the colours must not change the answer.
        EXPECT_EQ(colors_similar(c.b, c.a), c.similar);
    }
}

TEST(Color, ChatHue) {
    EXPECT_TRUE(color_is_chat_hue({51, 117, 255}));
    EXPECT_TRUE(color_is_chat_hue({255, 128, 0}));   // 5 degrees from 25.176
    EXPECT_TRUE(color_is_chat_hue({161, 180, 71}));  // a reference colour itself
    EXPECT_TRUE(color_is_chat_hue({0, 131, 33}));
    EXPECT_FALSE(color_is_chat_hue({128, 128, 128}));
    EXPECT_FALSE(color_is_chat_hue({255, 0, 0}));  // 25 and 30 degrees from the nearest
    EXPECT_FALSE(color_is_chat_hue({0, 0, 255}));  // 240: 19.4 from 220.588
}

TEST(Color, BracketsBalanced) {
    EXPECT_TRUE(brackets_balanced("a[b]", U'[', U']'));
    EXPECT_FALSE(brackets_balanced("[[b]", U'[', U']'));
    EXPECT_TRUE(brackets_balanced("plain", U'[', U']'));
    // Only the numbers of opening and closing brackets are compared, not their order, so a
    // reversed pair is balanced.
    EXPECT_TRUE(brackets_balanced("】【", U'【', U'】'));
    EXPECT_FALSE(brackets_balanced("【队友", U'【', U'】'));
}

}  // namespace
}  // namespace quillmar
