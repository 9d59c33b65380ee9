/*
 * Draws chat lines with Pango and Cairo into BGRA images and reports where each line and span
 * landed, so that a test knows both the picture and its contents. Lines are built as coloured
 * spans, by chat_say or as a single outlined span for game text, and render_chat lays them out and
 * copies the pixels. The sample and the check frames go through that path. The game scene is
 * separate: it is computed pixel by pixel from noise. Nothing depends on time or system
 * randomness, but the glyphs depend on the installed fonts.
 */
#include "chat_render.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

// Fontconfig keeps its font cache for the process lifetime; the ONNX Runtime keeps one small
// allocation from its first environment. Programs that draw chat lines often run the OCR
// models on them too, so both are named here, the one definition in such a program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libonnxruntime.so.1\n";
}

namespace quillmar::test {
namespace {

// Taking the free function as a template argument keeps the deleter empty, so unique_ptr need not
// store a function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription,
                                        Deleter<PangoFontDescription, pango_font_description_free>>;
using FontOptions = std::unique_ptr<cairo_font_options_t,
                                    Deleter<cairo_font_options_t, cairo_font_options_destroy>>;

// g_object_unref takes a void pointer, so it does not fit Deleter's `void (*)(T*)` parameter; this
// wrapper has the matching type.
void g_object_release(PangoLayout* layout) {
    g_object_unref(layout);
}
using Layout = std::unique_ptr<PangoLayout, Deleter<PangoLayout, g_object_release>>;

void set_colour(cairo_t* cr, Rgb c) {
    // Cairo wants channels from 0 to 1: a red of 51 becomes 0.2.
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Greyscale anti-aliasing, as games draw their text: sub-pixel rendering would put coloured
// fringes on white letters. Metrics are not hinted, so sizes scale smoothly.
void set_font_options(cairo_t* cr, PangoLayout* layout) {
    FontOptions options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options.get());
    // The layout must be told that its context has changed, so this comes after the options are
    // set.
    pango_cairo_update_layout(cr, layout);
}

// A small fixed generator, so that the reading check draws the same lines on every machine.
struct CheckRandom {
    std::uint32_t x;
    std::uint32_t next(std::uint32_t n) {
        // A linear congruential step; the unsigned multiplication wraps modulo 2^32 by design. The
        // low bits of such a generator repeat after short periods, so the lowest eight are dropped
        // before the remainder is taken. `n` must not be 0.
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[next(N)];
    }
};

}  // namespace

// The spans concatenate to the line as it should be read: "[All]", "Lena" and "gg wp" give "[All]
// Lena: gg wp". The spaces belong to the tag and message spans, so the name's span covers the name
// alone and the colon stays white.
std::vector<ChatSpan> chat_say(std::string_view tag, std::string_view name, Rgb name_color,
                               std::string_view message) {
    std::vector<ChatSpan> spans;
    if (!tag.empty()) spans.push_back({std::string(tag) + " ", kChatWhite, false});
    spans.push_back({std::string(name), name_color, false});
    spans.push_back({":", kChatWhite, false});
    spans.push_back({" " + std::string(message), kChatWhite, false});
    return spans;
}

// Draws line i in the strip that starts at i * line_px, its spans side by side from left_px. One
// layout is reused for all spans, so its text and measurements hold only until the next span.
// Lines are not wrapped; what passes the image edge is cut off by the surface.
RenderedChat render_chat(const std::vector<std::vector<ChatSpan>>& lines, std::uint32_t width,
                         std::uint32_t height, const ChatStyle& style) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width),
                                               static_cast<int>(height)));
    // Cairo reports failure, such as an impossible size, through the status of the returned
    // surface, not through a null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot create a drawing surface");
    }
    Cairo cr(cairo_create(surface.get()));
    set_colour(cr.get(), style.background);
    cairo_paint(cr.get());

    FontDescription font(pango_font_description_from_string(style.font.c_str()));
    // An absolute size is in device units, so the letters have the same pixel size whatever the
    // screen resolution setting; it also replaces a size given in the font string.
    pango_font_description_set_absolute_size(font.get(), style.font_px * PANGO_SCALE);
    Layout layout(pango_cairo_create_layout(cr.get()));
    set_font_options(cr.get(), layout.get());
    pango_layout_set_font_description(layout.get(), font.get());

    RenderedChat out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const double top = static_cast<double>(i) * style.line_px;
        double x = style.left_px;
        // Reversed extremes, so that the first span with ink sets both bounds.
        double ink_top = 1e9;
        double ink_bottom = -1e9;
        RenderedLine line;
        // All spans of a line share one baseline: the first span's, centred in the line.
        double baseline = 0;
        for (std::size_t s = 0; s < lines[i].size(); ++s) {
            const ChatSpan& span = lines[i][s];
            pango_layout_set_text(layout.get(), span.text.c_str(),
                                  static_cast<int>(span.text.size()));
            PangoRectangle ink;
            PangoRectangle logical;
            // The ink rectangle covers what is drawn, the logical one also the advance and line
            // height. Ink bounds the line vertically; the logical width places the next span, so
            // that the space after a tag counts.
            pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
            const double span_baseline =
                pango_layout_get_baseline(layout.get()) / static_cast<double>(PANGO_SCALE);
            // With top 30, line_px 30, a logical height of 24 and a span baseline of 18, the
            // shared baseline is 30 + 3 + 18 = 51. A later span whose own baseline is 20, from a
            // fallback font for example, is then drawn at y 31.
            if (s == 0) baseline = top + (style.line_px - logical.height) / 2.0 + span_baseline;
            const double y = baseline - span_baseline;
            // A span without ink, such as a lone space, has no height to add to the line's box.
            if (ink.width > 0) {
                ink_top = std::min(ink_top, y + ink.y);
                ink_bottom = std::max(ink_bottom, y + ink.y + ink.height);
            }
            cairo_move_to(cr.get(), x, y);
            if (span.outlined) {
                // The black stroke goes first and the fill over it, so about 1.5 of the 3 pixels
                // stay visible outside each letter. The stroke must preserve the path, which the
                // fill then uses and clears.
                pango_cairo_layout_path(cr.get(), layout.get());
                cairo_set_line_width(cr.get(), 3.0);
                cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
                set_colour(cr.get(), Rgb{0, 0, 0});
                cairo_stroke_preserve(cr.get());
                set_colour(cr.get(), span.color);
                cairo_fill(cr.get());
            } else {
                set_colour(cr.get(), span.color);
                pango_cairo_show_layout(cr.get(), layout.get());
            }
            line.spans.push_back({static_cast<float>(x), static_cast<float>(x + logical.width)});
            x += logical.width;
        }
        if (!line.spans.empty()) {
            // The box gets 4 pixels of air on each side and is clipped to the image: a line
            // starting at x 2 has x0 0. Horizontally it follows the first and last span,
            // vertically the ink. A line without spans keeps its default box.
            const double margin = 4;
            line.x0 = static_cast<float>(std::max(line.spans.front().x0 - margin, 0.0));
            line.x1 = static_cast<float>(std::min<double>(line.spans.back().x1 + margin, width));
            line.y0 = static_cast<float>(std::max(ink_top - margin, 0.0));
            line.y1 = static_cast<float>(std::min<double>(ink_bottom + margin, height));
        }
        out.lines.push_back(std::move(line));
    }

    // Cairo requires a flush before its pixels are read directly, since drawing may still be
    // pending.
    cairo_surface_flush(surface.get());
    // An RGB24 surface keeps each pixel as a native-endian 32-bit word 0xXXRRGGBB: in memory
    // on this little-endian machine that is blue, green, red and an unused byte.
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    out.image.width = width;
    out.image.height = height;
    out.image.data.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are copied one by one because Cairo's stride may exceed width * 4, while the image
        // is packed without gaps.
        std::memcpy(out.image.data.data() + std::size_t{y} * width * 4,
                    data + static_cast<std::ptrdiff_t>(y) * stride, std::size_t{width} * 4);
    }
    // Cairo leaves the fourth byte undefined; as alpha it must be 255 for an opaque picture.
    for (std::size_t i = 3; i < out.image.data.size(); i += 4) out.image.data[i] = 255;
    return out;
}

const std::vector<ChatSampleLine>& chat_sample_lines() {
    // The last string of each row is the whole line as drawn from the other fields, so change them
    // together. The row without a speaker is drawn as outlined game text.
    static const std::vector<ChatSampleLine> lines = {
        {"[Allies]", "Bob", {51, 117, 255}, "push mid", "[Allies] Bob: push mid"},
        {"[Allies]", "Kaito", {0, 131, 33}, "gg wp", "[Allies] Kaito: gg wp"},
        {"[All]", "Lena", {220, 70, 220}, "need help bot", "[All] Lena: need help bot"},
        {"", "Marcus", {164, 105, 0}, "wait for me", "Marcus: wait for me"},
        {"", "", {255, 196, 40}, "Radiant tower destroyed", "Radiant tower destroyed"},
        {"[All]", "Yuki", {101, 217, 247}, "see you later", "[All] Yuki: see you later"},
    };
    return lines;
}

RenderedChat render_chat_sample() {
    std::vector<std::vector<ChatSpan>> spans;
    for (const ChatSampleLine& line : chat_sample_lines()) {
        if (line.speaker.empty()) {
            spans.push_back({{line.message, line.color, true}});
        } else {
            spans.push_back(chat_say(line.tag, line.speaker, line.color, line.message));
        }
    }
    return render_chat(spans, 640, 240);
}

namespace {

// A value in [0, 1) for a lattice point of one octave, the same on every run.
float lattice_value(std::int64_t x, std::int64_t y, std::uint32_t octave) {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                      (std::uint64_t{octave} + 1) * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    // The top 24 bits fit a float exactly, so the quotient cannot round up to 1.
    return static_cast<float>(h >> 40) / static_cast<float>(1u << 24);
}

// Value noise: the lattice of one octave interpolated smoothly between its points.
float smooth_noise(float x, float y, std::uint32_t octave) {
    const auto x0 = static_cast<std::int64_t>(std::floor(x));
    const auto y0 = static_cast<std::int64_t>(std::floor(y));
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    // The curve 3t² - 2t³ is flat at both ends, so neighbouring cells meet without a visible
    // crease; t = 0.25 gives 0.15625.
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float top = std::lerp(lattice_value(x0, y0, octave), lattice_value(x0 + 1, y0, octave), sx);
    const float bottom =
        std::lerp(lattice_value(x0, y0 + 1, octave), lattice_value(x0 + 1, y0 + 1, octave), sx);
    return std::lerp(top, bottom, sy);
}

}  // namespace

win::BgraImage render_game_scene(std::uint32_t width, std::uint32_t height) {
    win::BgraImage image{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width,
                         height};
    const float largest = static_cast<float>(std::max(width, height)) / 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Darkens the picture downwards, from 1.0 in the top row towards 0.55; halfway down it is
        // 0.775.
        const float shade = 1.0f - 0.45f * static_cast<float>(y) / static_cast<float>(height);
        for (std::uint32_t x = 0; x < width; ++x) {
            // Octaves from a quarter of the picture down to 4 pixels, each weaker than the last.
            float v = 0, weight = 0.5f, total = 0;
            std::uint32_t octave = 0;
            // For 1280x720 the cells are 320, 160, 80, 40, 20, 10 and 5 pixels, seven octaves. The
            // octave number enters the hash, so the layers do not repeat one another.
            for (float cell = largest; cell >= 4; cell /= 2, weight *= 0.6f, ++octave) {
                v += weight * smooth_noise(static_cast<float>(x) / cell,
                                           static_cast<float>(y) / cell, octave);
                total += weight;
            }
            // Dividing by the summed weights brings the noise back to 0 to 1 whatever the number
            // of octaves. A middle value of 0.5 in the top row gives 0.675, hence blue 84 and red
            // 128.
            v = shade * (0.35f + 0.65f * v / total);
            std::uint8_t* p = &image.data[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::clamp(v * 125.0f, 0.0f, 255.0f));  // blue
            p[1] = static_cast<std::uint8_t>(std::clamp(v * 160.0f, 0.0f, 255.0f));  // green
            p[2] = static_cast<std::uint8_t>(std::clamp(v * 190.0f, 0.0f, 255.0f));  // red
            p[3] = 255;
        }
    }
    return image;
}

// Builds 60 frames of six lines on the first call and keeps them for the rest of the program, so
// later calls cost nothing and the reference stays valid.
const std::vector<ChatCheckFrame>& chat_check_frames() {
    static const std::vector<ChatCheckFrame> frames = [] {
        // clang-format off
        static constexpr const char* kFonts[] = {"Noto Sans CJK SC", "DejaVu Sans", "Noto Sans"};
        static constexpr double kSizes[] = {15, 16, 17, 18, 19, 20, 21};
        static constexpr double kPitch[] = {1.3, 1.45, 1.6, 1.75, 1.9};
        static constexpr Rgb kBackgrounds[] = {
            {20, 22, 27}, {12, 14, 18}, {34, 30, 28}, {24, 32, 40}, {40, 40, 44}};
        static constexpr const char* kTags[] = {"[Allies]", "[All]", "[Team]", "(Team)", ""};
        static constexpr const char* kNames[] = {
            "Bob", "Kaito", "Lena", "Marcus", "Yuki", "Nightfall", "Ana", "Pablo", "Mia",
            "Invoker", "Miracle", "Topson", "Ceb", "NiKo", "ZywOo", "Faker", "Caps", "Rekkles",
            "Jankos", "Tarzaned", "Sumail", "dark_knight", "Mr Bean", "El Tigre", "Juan", "Pedro",
            "Kuya Jun", "Ghost", "Storm", "Viper", "老王", "小明", "阿强", "大神", "飞哥"};
        static constexpr Rgb kColours[] = {
            {51, 117, 255}, {102, 255, 191}, {191, 0, 191}, {243, 240, 11}, {255, 107, 0},
            {254, 134, 194}, {161, 180, 71}, {101, 217, 247}, {0, 131, 33}, {164, 105, 0}};
        static constexpr const char* kMessages[] = {
            "gg ez", "push mid", "need help bot", "wait for me", "see you later", "gg wp",
            "rosh is up", "buy wards please", "who has tp", "nice one", "smoke mid now",
            "care 5 on bot", "report our mid", "Invoker has no ult", "go top", "back back back",
            "rush B", "eco round", "save this round", "drop me an AK", "nt guys", "one is low",
            "bomb on A", "rotate to B", "flash out", "Baron in 30", "drag is up", "ward river",
            "jungle gap", "ff at 15", "que paso", "vamos mid", "bora galera", "tara na",
            "ang galing mo", "hola amigos", "lol", "wp", "nice try again", "stack the camp",
            "我们一起推中路", "小心后面有人", "好的马上来", "快回来", "打龙了", "别送了",
            "中路没人", "买眼"};
        static constexpr const char* kGameTexts[] = {
            "Radiant tower destroyed", "Roshan has been slain", "The bomb has been planted",
            "First Blood", "Dire barracks destroyed", "An ally has been slain",
            "Counter-Terrorists Win", "Double Kill", "Round Draw"};
        static constexpr Rgb kGameColours[] = {
            {255, 196, 40}, {230, 80, 60}, {120, 200, 255}, {140, 230, 90}};
        // clang-format on

        CheckRandom random{20240601u};
        std::vector<ChatCheckFrame> out;
        for (int f = 0; f < 60; ++f) {
            ChatCheckFrame frame;
            // The font follows the frame number, not the generator, so each of the three gets
            // exactly 20 frames.
            frame.style.font = kFonts[f % 3];
            frame.style.font_px = random.pick(kSizes);
            // The pitch is rounded to whole pixels, so six lines fill the height exactly: 17 * 1.6
            // = 27.2 becomes 27, and the image is 162 high.
            frame.style.line_px = std::round(frame.style.font_px * random.pick(kPitch));
            frame.style.background = random.pick(kBackgrounds);
            std::vector<std::vector<ChatSpan>> spans;
            for (int i = 0; i < 6; ++i) {
                if (random.next(8) == 0) {  // the game's own text, outlined
                    const std::string text = random.pick(kGameTexts);
                    spans.push_back({{text, random.pick(kGameColours), true}});
                    frame.texts.push_back(text);
                    continue;
                }
                // Separate statements fix the order of the draws; as arguments of one call, their
                // order would be up to the compiler.
                const std::string tag = random.pick(kTags);
                const std::string name = random.pick(kNames);
                const Rgb colour = random.pick(kColours);
                const std::string message = random.pick(kMessages);
                spans.push_back(chat_say(tag, name, colour, message));
                // Must spell the line just as chat_say lays it out, including no leading space
                // when the tag is empty.
                frame.texts.push_back((tag.empty() ? "" : tag + " ") + name + ": " + message);
            }
            const auto height = static_cast<std::uint32_t>(6 * frame.style.line_px);
            frame.chat = render_chat(spans, 640, height, frame.style);
            out.push_back(std::move(frame));
        }
        return out;
    }();
    return frames;
}

}  // namespace quillmar::test
