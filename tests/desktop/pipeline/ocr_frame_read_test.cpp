// Whole game frames through the screen reader's frame steps with the system engine: a
// Counter-Strike 2 window whose chat holds six lines in three scripts, names in player
// colours, read as one frame and as the lines arrive one by one.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/chat/tracker.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/desktop/pipeline/ocr_backend.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using Said = std::pair<std::string, std::string>;  // speaker, message

const std::vector<Said> kSixLines{
    {"Dmitry", "куда вы все идете, давайте вместе"},
    {"Pedro", "vamos al mid ahora, todos juntos"},
    {"小明", "我们一起去中路吧，别分开"},
    {"Olga", "у меня нет денег на броню, купите мне"},
    {"Marta", "quien tiene la bomba ahora mismo"},
    {"老王", "小心后面有人，快回来"},
};

win::BgraImage load_frame() {
    const cv::Mat rgb = cv::imread(QUILLMAR_FIXTURES_DIR "/ocr/cs2-six-lines.png", cv::IMREAD_COLOR);
    cv::Mat bgra;
    cv::cvtColor(rgb, bgra, cv::COLOR_BGR2BGRA);
    return {std::vector<std::uint8_t>(bgra.data, bgra.data + bgra.total() * 4),
            static_cast<std::uint32_t>(bgra.cols), static_cast<std::uint32_t>(bgra.rows)};
}

std::vector<Said> said(const std::vector<ChatLine>& lines) {
    std::vector<Said> out;
    for (const ChatLine& l : lines) out.emplace_back(l.speaker.value_or(""), l.text);
    return out;
}

struct EngineCase {
    Lang user_lang;
    std::vector<std::string> engines;  // what the player's languages pick
};

// The player's language picks the third engine: English, or Spanish when Chinese is the
// player's own.
const std::vector<EngineCase> kEngineCases{
    {Lang::en, {"ru", "zh-Hans", "en"}},
    {Lang::zh, {"ru", "zh-Hans", "es"}},
};

class CsChat : public ::testing::Test {
  protected:
    // The system engine for chat in Russian, Spanish and Chinese, otherwise the defaults.
    void use(const EngineCase& c) {
        config.user_lang = c.user_lang;
        config.expected_langs = {Lang::ru, Lang::es, Lang::zh};
        config.ocr.engine = OcrEngineKind::windows;
        auto made = ocr_backend_create(*state, config);
        ASSERT_TRUE(made) << made.error();
        backend = std::move(*made);
        ASSERT_EQ(ocr_backend_engine_names(backend), c.engines);
    }

    // The chat region of a whole window read and parsed, as the screen reader does.
    std::vector<ChatLine> read(const win::BgraImage& frame) {
        const auto crop =
            region_crop(frame, chat_region(), RoiFrac{0, 0, 1, 1}, frame.width, frame.height);
        EXPECT_TRUE(crop) << crop.error();
        if (!crop) return {};
        const auto out =
            ocr_backend_read(backend, *crop, ocr_scale_for(config.ocr.upscale, frame.height, 1));
        EXPECT_TRUE(out) << out.error();
        if (!out) return {};
        return chat_parse_ocr_lines({.from_console_log = false, .game = GameId::cs2},
                                    ocr_chat_lines_build(*out), static_cast<float>(crop->width));
    }

    RoiFrac chat_region() const { return game_capture_regions(config, GameId::cs2).chat; }

    test::TempDir dir{"quillmar-ocr-read"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    AppConfig config;
    OcrBackend backend;
};

TEST_F(CsChat, EveryLineIsReadWithItsSpeakerAndNameColour) {
    const win::BgraImage frame = load_frame();
    for (const EngineCase& c : kEngineCases) {
        SCOPED_TRACE(enum_word(c.user_lang));
        ASSERT_NO_FATAL_FAILURE(use(c));
        const std::vector<ChatLine> lines = read(frame);
        EXPECT_EQ(said(lines), kSixLines);
        for (const ChatLine& line : lines) EXPECT_TRUE(line.color) << line.text;
    }
}

// Rows [first, last) of each chat line of `frame`: the bands of rows with white text in the
// chat region, cut halfway between two lines.
std::vector<std::uint32_t> line_edges(const win::BgraImage& frame, const win::PixelRect& chat) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    for (std::uint32_t y = chat.y; y < chat.y + chat.h; ++y) {
        bool white = false;
        for (std::uint32_t x = chat.x; x < chat.x + chat.w && !white; ++x) {
            const std::uint8_t* p = &frame.data[(std::size_t{y} * frame.width + x) * 4];
            const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            white = hi >= 215 && (hi - lo) * 100 <= 25 * hi;
        }
        if (!white) continue;
        if (!bands.empty() && y <= bands.back().second + 3)
            bands.back().second = y + 1;
        else
            bands.emplace_back(y, y + 1);
    }
    std::vector<std::uint32_t> edges{bands.front().first - 4};
    for (std::size_t i = 1; i < bands.size(); ++i)
        edges.push_back((bands[i - 1].second + bands[i].first) / 2);
    edges.push_back(bands.back().second + 4);
    return edges;
}

// The chat as it stood when only the first `shown` lines had arrived: the newest line at the
// bottom, the panel above the oldest one empty.
win::BgraImage with_lines(const win::BgraImage& frame, const win::PixelRect& chat,
                          const std::vector<std::uint32_t>& edges, std::size_t shown) {
    win::BgraImage out = frame;
    const auto at = [&](std::uint32_t y) { return (std::size_t{y} * frame.width + chat.x) * 4; };
    const std::size_t bytes = std::size_t{chat.w} * 4;
    const std::uint32_t empty_row = chat.y + 20;  // the panel above the first line
    for (std::uint32_t y = edges.front(); y < edges.back(); ++y)
        std::memcpy(&out.data[at(y)], &frame.data[at(empty_row)], bytes);
    const std::uint32_t shift = edges.back() - edges[shown];
    for (std::uint32_t y = edges.front(); y < edges[shown]; ++y)
        std::memcpy(&out.data[at(y + shift)], &frame.data[at(y)], bytes);
    return out;
}

// Each new line is read in the frame that brings it, then the unchanged chat is handed to
// the tracker as the screen reader does between frames: every line comes out once, in
// order, with its speaker.
TEST_F(CsChat, LinesArrivingOneByOneEachComeOutOnceWithTheirSpeaker) {
    ASSERT_NO_FATAL_FAILURE(use(kEngineCases.front()));
    const win::BgraImage frame = load_frame();
    const win::PixelRect chat = roi_pixel_rect(chat_region(), frame.width, frame.height);
    const std::vector<std::uint32_t> edges = line_edges(frame, chat);
    ASSERT_EQ(edges.size(), kSixLines.size() + 1);

    LineTracker tracker = tracker_new(config.ocr.confirm_frames);
    std::vector<ChatLine> ready;
    std::uint64_t now = 0;
    for (std::size_t shown = 1; shown <= kSixLines.size(); ++shown) {
        const std::vector<ChatLine> lines = read(with_lines(frame, chat, edges, shown));
        for (ChatLine& l : tracker_update(tracker, now, lines, true)) ready.push_back(l);
        for (int unchanged = 0; unchanged < 10; ++unchanged) {
            now += config.ocr.interval_ms;
            for (ChatLine& l : tracker_update(tracker, now, lines, false)) ready.push_back(l);
        }
    }
    EXPECT_EQ(said(ready), kSixLines);
}

}  // namespace
}  // namespace quillmar::desktop
