/*
 * Derives hue, saturation and value from RGB colours and compares colours by them, with hues in
 * degrees on a circle. The colour measures all start from channels(), and every hue comparison
 * ends in hue_distance(), so the wrap at 360 is handled in one place. A separate helper weighs
 * opening against closing brackets in a text.
 */
#include "quillmar/core/chat/color.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

constexpr float kSimilarMaxHue = 12;
constexpr float kSimilarMaxValue = 0.18f;
constexpr float kSimilarMaxSaturation = 0.2f;
constexpr float kChatHueMaxDistance = 15;

struct Channels {
    float r, g, b, max, min;
};

Channels channels(Rgb c) {
    const float r = c.r / 255.0f;
    const float g = c.g / 255.0f;
    const float b = c.b / 255.0f;
    return {r, g, b, std::max({r, g, b}), std::min({r, g, b})};
}

// Takes the shorter way round the circle: 350 and 10 lie 340 apart directly, so the result is 20.
// Both hues must be within 0 to 360.
float hue_distance(float a, float b) {
    const float d = std::abs(a - b);
    return std::min(d, 360 - d);
}

}  // namespace

float color_value(Rgb c) {
    return channels(c).max;
}

float color_saturation(Rgb c) {
    const Channels ch = channels(c);
    return ch.max == 0 ? 0 : (ch.max - ch.min) / ch.max;
}

float color_hue(Rgb c) {
    const auto [r, g, b, max, min] = channels(c);
    // Greys have no hue and report 0, the same as pure red; leaving here also keeps d from being
    // zero below.
    if (max == min) return 0;
    const float d = max - min;
    if (max == r) {
        float h = std::fmod((g - b) / d, 6.0f);
        // fmod keeps the sign of its dividend: (255, 0, 128) gives about -0.5, which becomes 5.5
        // and so a hue near 330.
        if (h < 0) h += 6;
        return 60 * h;
    }
    if (max == g) return 60 * ((b - r) / d + 2);
    return 60 * ((r - g) / d + 4);
}

float color_hue_distance(Rgb a, Rgb b) {
    return hue_distance(color_hue(a), color_hue(b));
}

bool colors_similar(Rgb a, Rgb b) {
    return color_hue_distance(a, b) <= kSimilarMaxHue &&
           std::abs(color_value(a) - color_value(b)) <= kSimilarMaxValue &&
           std::abs(color_saturation(a) - color_saturation(b)) <= kSimilarMaxSaturation;
}

bool color_is_chat_hue(Rgb c) {
    static const std::array<float, 10> references = {
        220.588f,
        154.902f,
        300.0f,
        59.224f,
        25.176f,
        330.0f,
        color_hue({161, 180, 71}),
        color_hue({101, 217, 247}),
        color_hue({0, 131, 33}),
        color_hue({164, 105, 0}),
    };
    const float h = color_hue(c);
    return std::ranges::any_of(
        references, [&](float ref) { return hue_distance(h, ref) <= kChatHueMaxDistance; });
}

bool brackets_balanced(std::string_view text, char32_t open, char32_t close) {
    long balance = 0;
    for_each_char(text, [&](char32_t c) { balance += (c == open) - (c == close); });
    return balance == 0;
}

}  // namespace quillmar
