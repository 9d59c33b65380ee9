// The screen-phase probe with the system OCR engine: a Dota 2 frame that holds only the
// bounding rectangle of the chat regions, with the chat input's channel prefix drawn into
// one input strip by the chat renderer.
#include <gtest/gtest.h>

#include "chat_render.hpp"
#include "quillmar/desktop/pipeline/ocr_backend.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/win/capture.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

class PhaseProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ocr = win::winocr_create_engines(std::vector<std::string>{"en"});
        ASSERT_TRUE(ocr) << ocr.error();
        backend.engine = std::move(*ocr);
    }

    // A frame of the regions' bounding rectangle with `text` drawn into `strip`.
    win::BgraImage frame_with(const RoiFrac& strip, std::string_view text) const {
        const win::PixelRect b = win::capture_crop_rect(kWidth, kHeight, regions.bounds);
        const win::PixelRect s = win::capture_crop_rect(kWidth, kHeight, strip);
        win::BgraImage frame = test::render_chat({}, b.w, b.h).image;
        const win::BgraImage drawn = test::render_chat({{{std::string(text)}}}, s.w, s.h,
                                                       {.font_px = 16, .line_px = 24, .left_px = 4})
                                         .image;
        for (std::uint32_t y = 0; y < s.h; ++y)
            std::copy_n(&drawn.data[std::size_t{y} * s.w * 4], std::size_t{s.w} * 4,
                        &frame.data[((std::size_t{s.y - b.y} + y) * b.w + (s.x - b.x)) * 4]);
        return frame;
    }
    bool probe(const win::BgraImage& image, const std::optional<RoiFrac>& strip, float factor) {
        return screen_phase_probe({.regions = regions,
                                   .image = image,
                                   .width = kWidth,
                                   .height = kHeight,
                                   .backend = backend,
                                   .upscale = 1.5f},
                                  strip, factor);
    }

    const CaptureRegions regions = game_capture_regions(AppConfig{}, GameId::dota2);
    OcrBackend backend;
};

TEST_F(PhaseProbe, FindsTheChannelPrefixOfTheInputStripItReads) {
    ASSERT_TRUE(regions.draft_strip && regions.menu_strip);
    const win::BgraImage draft = frame_with(*regions.draft_strip, "To (Allies): ");
    EXPECT_TRUE(probe(draft, regions.draft_strip, 1.35f));
    // The prefix is in the draft strip only.
    EXPECT_FALSE(probe(draft, regions.menu_strip, 1.2f));
    EXPECT_TRUE(probe(frame_with(*regions.menu_strip, "To (All): "), regions.menu_strip, 1.2f));
    // Chat text without the prefix, and no strip at all.
    EXPECT_FALSE(probe(frame_with(*regions.draft_strip, "Nightfall: glhf everyone"),
                       regions.draft_strip, 1.35f));
    EXPECT_FALSE(probe(draft, std::nullopt, 1.35f));
}

// A strip that stands still is read once: its answer holds until its picture changes, even
// when the engine would now read nothing (an engine set without engines).
TEST_F(PhaseProbe, AnUnchangedStripKeepsItsAnswerWithoutARead) {
    const win::BgraImage draft = frame_with(*regions.draft_strip, "To (Allies): ");
    const auto probe_kept = [&](const win::BgraImage& image, StripProbeMemo& memo) {
        return screen_phase_probe_unless_unchanged({.regions = regions,
                                                    .image = image,
                                                    .width = kWidth,
                                                    .height = kHeight,
                                                    .backend = backend,
                                                    .upscale = 1.5f},
                                                   regions.draft_strip, 1.35f, memo);
    };
    StripProbeMemo memo;
    EXPECT_TRUE(probe_kept(draft, memo));
    std::get<win::WinOcr>(backend.engine).engines.clear();
    EXPECT_TRUE(probe_kept(draft, memo));
    // The same picture in a window of another size is read again.
    StripProbeMemo resized = memo;
    resized.width = kWidth / 2;
    EXPECT_FALSE(probe_kept(draft, resized));
    // A changed strip is read again; so is the first picture after it.
    EXPECT_FALSE(probe_kept(frame_with(*regions.draft_strip, "Nightfall: glhf everyone"), memo));
    EXPECT_FALSE(probe_kept(draft, memo));
}

TEST_F(PhaseProbe, AFrameTooSmallForTheStripIsAMiss) {
    const win::BgraImage tiny = test::render_chat({}, 8, 8).image;
    EXPECT_FALSE(probe(tiny, regions.draft_strip, 1.35f));
}

}  // namespace
}  // namespace quillmar::desktop
