// Colours of speaker names, as OCR reads them, and how they are compared.
//
// A colour travels in JSON as a list of three integers 0-255 (red, green, blue).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmar/core/support/record.hpp"

namespace quillmar {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// HSV components: value = largest component / 255, saturation = (max − min) / max (0 for
// black), hue in degrees from 0 to 360 (0 for greys).
float color_value(Rgb c);
float color_saturation(Rgb c);
float color_hue(Rgb c);

// Circular hue distance in degrees, 0 to 180.
float color_hue_distance(Rgb a, Rgb b);

// The same name colour read twice: hues within 12 degrees, values within 0.18 and
// saturations within 0.2.
bool colors_similar(Rgb a, Rgb b);

// A hue the games draw speaker names in (within 15 degrees of one of ten reference hues).
bool color_is_chat_hue(Rgb c);

// `open` occurs in the text exactly as often as `close`.
bool brackets_balanced(std::string_view text, char32_t open, char32_t close);

}  // namespace quillmar

namespace quillmar::json {

template <>
struct Codec<Rgb> {
    static constexpr std::string_view expect_word = "an array of 3 colour components";

    static Result<void> from_parts(const std::vector<std::uint8_t>& parts, Rgb& out) {
        if (parts.size() != 3) return std::unexpected(invalid_length(parts.size(), expect_word));
        out = {parts[0], parts[1], parts[2]};
        return {};
    }

    static Result<void> read(TextReader& r, Rgb& out, std::string_view) {
        std::vector<std::uint8_t> parts;
        if (auto e = Codec<std::vector<std::uint8_t>>::read(r, parts, expect_word); !e) return e;
        auto ok = from_parts(parts, out);
        if (!ok) r.place(ok.error());
        return ok;
    }
    static Result<void> read(const nlohmann::json& j, Rgb& out, std::string_view) {
        std::vector<std::uint8_t> parts;
        if (auto e = Codec<std::vector<std::uint8_t>>::read(j, parts, expect_word); !e) return e;
        return from_parts(parts, out);
    }
    static void write(Writer& w, const Rgb& c) {
        w.begin_array();
        w.u64(c.r);
        w.u64(c.g);
        w.u64(c.b);
        w.end_array();
    }
    static nlohmann::json value(const Rgb& c) { return nlohmann::json::array({c.r, c.g, c.b}); }
};

}  // namespace quillmar::json
