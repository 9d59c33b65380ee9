// PP-OCR on the real models (PP-OCRv4 files under the names the engine loads) reading chat
// lines drawn by the test renderer.
#include "quillmar/win/paddle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chat_render.hpp"
#include "paddle_models.hpp"
#include "quillmar/core/chat/color.hpp"
#include "temp_dir.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = QUILLMAR_MODELS_DIR "/paddle";
const fs::path kDet = kModels / "pp-ocrv5_mobile_det.onnx";
const fs::path kRec = kModels / "pp-ocrv5_mobile_rec.onnx";
const fs::path kDict = kModels / "ppocrv5_dict.txt";

// A model folder of links (and written files) in a temp folder.
class ModelFolder {
  public:
    ModelFolder& link(const fs::path& target, std::string_view name) {
        fs::create_symlink(fs::canonical(target), dir_.path() / name);
        return *this;
    }
    ModelFolder& write(std::string_view name, const std::string& bytes) {
        std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
        return *this;
    }
    const fs::path& path() const { return dir_.path(); }

  private:
    test::TempDir dir_{"quillmar-paddle"};
};

// The set-up folder plus the same recognition model under a second language's name.
std::unique_ptr<ModelFolder> with_second_language(std::string_view model, std::string_view dict) {
    auto folder = std::make_unique<ModelFolder>();
    folder->link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "pp-ocrv5_mobile_rec.onnx")
        .link(kDict, "ppocrv5_dict.txt")
        .link(kRec, model)
        .link(kDict, dict);
    return folder;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string_view> labels(const PaddleOcr& ocr) {
    std::vector<std::string_view> out;
    for (const PaddleRecognizer& r : ocr.recognizers) out.push_back(r.label);
    return out;
}

std::uint64_t total_reads(const PaddleOcr& ocr) {
    std::uint64_t n = 0;
    for (const PaddleRecognizer& r : ocr.recognizers) n += paddle_recognizer_reads(r);
    return n;
}

// The shared engine of the tests that read: loading takes a moment.
PaddleOcr& shared_engine() {
    static std::unique_ptr<PaddleOcr> ocr = [] {
        auto loaded = paddle_load(kModels, 2);
        if (!loaded) ADD_FAILURE() << loaded.error().message();
        return loaded ? std::move(*loaded) : nullptr;
    }();
    return *ocr;
}

TEST(PaddleLoad, FolderAsSetUpLoadsOneRecognizer) {
    auto ocr = paddle_load(kModels, 0);  // 0 threads means 1
    ASSERT_TRUE(ocr) << ocr.error().message();
    EXPECT_EQ(labels(**ocr), (std::vector<std::string_view>{"paddle-zh"}));
    EXPECT_FALSE((*ocr)->debug);
    EXPECT_TRUE((*ocr)->cache.lock()->entries.empty());
}

// A program that links the engine has the runtime's telemetry switched off from its start
// (the runtime reads the switch once, with its first environment): else an uploader thread
// wakes the idle reader every few seconds and sends reports to a server.
TEST(PaddleLoad, TheRuntimesTelemetryIsSwitchedOff) {
    const char* telemetry_off = std::getenv("ORT_DISABLE_TELEMETRY");
    ASSERT_NE(telemetry_off, nullptr);
    EXPECT_STREQ(telemetry_off, "1");
}

TEST(PaddleLoad, RecognizersInTableOrderAndTheFirstPresentLeads) {
    ModelFolder latin_only;
    latin_only.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "latin_pp-ocrv5_mobile_rec.onnx")
        .link(kDict, "ppocrv5_latin_dict.txt");
    auto one = paddle_load(latin_only.path(), 1);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(labels(**one), (std::vector<std::string_view>{"paddle-latin"}));

    // The same model under a second language's name; its dictionary written with "\r\n" line
    // ends reads as the same entries (else the class count would not match).
    std::string crlf;
    for (char c : read_file(kDict)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    ModelFolder two;
    two.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "latin_pp-ocrv5_mobile_rec.onnx")
        .link(kDict, "ppocrv5_latin_dict.txt")
        .link(kRec, "eslav_pp-ocrv5_mobile_rec.onnx")
        .write("ppocrv5_eslav_dict.txt", crlf + "\r\n");
    auto both = paddle_load(two.path(), 1);
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(labels(**both), (std::vector<std::string_view>{"paddle-ru", "paddle-latin"}));
}

TEST(PaddleLoad, BadFoldersGiveTheirErrors) {
    ModelFolder empty;
    ModelFolder det_only;
    det_only.link(kDet, "pp-ocrv5_mobile_det.onnx");
    ModelFolder no_dict;
    no_dict.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "pp-ocrv5_mobile_rec.onnx")
        .link(kDict, "ppocrv5_dict.txt")
        .link(kRec, "eslav_pp-ocrv5_mobile_rec.onnx");
    ModelFolder short_dict;
    short_dict.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "pp-ocrv5_mobile_rec.onnx")
        .write("ppocrv5_dict.txt", "a\nb\nc\n");
    ModelFolder bad_utf8;
    bad_utf8.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .link(kRec, "pp-ocrv5_mobile_rec.onnx")
        .write("ppocrv5_dict.txt", "a\n\xff\n");
    ModelFolder bad_model;
    bad_model.link(kDet, "pp-ocrv5_mobile_det.onnx")
        .write("pp-ocrv5_mobile_rec.onnx", "not a model")
        .link(kDict, "ppocrv5_dict.txt");
    ModelFolder no_det;  // a recognizer alone is never looked at
    no_det.link(kRec, "pp-ocrv5_mobile_rec.onnx");

    struct Case {
        const ModelFolder* folder;
        std::string context;
        std::string cause_part;
    };
    const Case cases[] = {
        {&empty, "loading the PaddleOCR text detection model", ""},
        {&no_det, "loading the PaddleOCR text detection model", ""},
        {&det_only, "no PaddleOCR recognition model in " + det_only.path().string(), ""},
        {&no_dict, "loading the PaddleOCR model eslav_pp-ocrv5_mobile_rec.onnx",
         "ppocrv5_eslav_dict.txt"},
        {&short_dict, "loading the PaddleOCR model pp-ocrv5_mobile_rec.onnx",
         "dictionary has 3 entries, model has 6625 classes"},
        {&bad_utf8, "loading the PaddleOCR model pp-ocrv5_mobile_rec.onnx", "not valid UTF-8"},
        {&bad_model, "loading the PaddleOCR model pp-ocrv5_mobile_rec.onnx", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        auto ocr = paddle_load(c.folder->path(), 1);
        ASSERT_FALSE(ocr);
        EXPECT_EQ(ocr.error().context, c.context);
        EXPECT_NE(ocr.error().cause.find(c.cause_part), std::string::npos) << ocr.error().cause;
        if (!ocr.error().cause.empty()) {
            EXPECT_EQ(ocr.error().message(), c.context + ": " + ocr.error().cause);
        }
    }
}

TEST(PaddleRecognize, ChatSampleGivesSpeakerSplitsAndNameColours) {
    PaddleOcr& ocr = shared_engine();
    const test::RenderedChat chat = test::render_chat_sample();
    const auto out = paddle_recognize(ocr, chat.image);
    ASSERT_TRUE(out) << out.error().message();
    const auto& want = test::chat_sample_lines();
    ASSERT_EQ(out->lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const OcrLine& line = out->lines[i];
        SCOPED_TRACE(want[i].text + " read as " + line.text);
        EXPECT_TRUE(line.words.empty());
        EXPECT_TRUE(line.flag) << "every sample line shows chat colour";
        EXPECT_TRUE(line.lang.starts_with("paddle-zh 0.") || line.lang == "paddle-zh 1.00")
            << line.lang;
        // Rows are in order and lie on their rendered line.
        EXPECT_NEAR(line.rect.y + line.rect.h / 2, (chat.lines[i].y0 + chat.lines[i].y1) / 2, 4);
        if (want[i].speaker.empty()) {
            EXPECT_EQ(line.text, want[i].message);
            EXPECT_FALSE(line.split);
            EXPECT_FALSE(line.name_color);
            continue;
        }
        ASSERT_TRUE(line.split);
        ASSERT_TRUE(line.name_color);
        // The tag's thin letters may lose one ("[Al]"); the name and the message may not.
        EXPECT_TRUE(line.split->speaker.ends_with(want[i].speaker)) << line.split->speaker;
        EXPECT_EQ(line.split->message, want[i].message);
        EXPECT_EQ(line.text, line.split->speaker + ": " + line.split->message);
        EXPECT_LE(color_hue_distance(line.name_color->rgb, want[i].color), 15.0f);
    }
}

TEST(PaddleRecognize, SecondReadOfTheSameImageComesFromTheCache) {
    auto loaded = paddle_load(kModels, 1);
    ASSERT_TRUE(loaded);
    PaddleOcr& ocr = **loaded;
    const test::RenderedChat chat = test::render_chat_sample();
    const auto first = paddle_recognize(ocr, chat.image);
    ASSERT_TRUE(first);
    // Five names and six messages, each at most twice (again on its own when its row's
    // reading of it was unsure).
    const std::uint64_t reads = total_reads(ocr);
    EXPECT_GE(reads, 11U);
    EXPECT_LE(reads, 22U);
    const auto second = paddle_recognize(ocr, chat.image);
    ASSERT_TRUE(second);
    EXPECT_EQ(total_reads(ocr), reads);
    EXPECT_EQ(second->lines, first->lines);
}

TEST(PaddleRecognize, ASpeakersNextMessageReadsOnlyTheMessage) {
    // The first line reads its name and message together; the next line of the same speaker
    // finds the name crop in the cache and reads the message crop alone.
    auto loaded = paddle_load(kModels, 1);
    ASSERT_TRUE(loaded);
    PaddleOcr& ocr = **loaded;
    const Rgb blue{51, 117, 255};
    const auto say = [&](const char* message) {
        const auto chat =
            test::render_chat({test::chat_say("[Allies]", "Bob", blue, message)}, 320, 40);
        return paddle_recognize(ocr, chat.image);
    };
    const auto first = say("push mid");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->lines.size(), 1U);
    ASSERT_TRUE(first->lines[0].split) << first->lines[0].text;
    EXPECT_EQ(first->lines[0].split->message, "push mid");
    const std::uint64_t reads = total_reads(ocr);

    const auto next = say("push bot");  // as tall and as long: the same name crop
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->lines.size(), 1U);
    ASSERT_TRUE(next->lines[0].split) << next->lines[0].text;
    EXPECT_EQ(next->lines[0].split->speaker, first->lines[0].split->speaker);
    EXPECT_TRUE(next->lines[0].split->speaker.ends_with("Bob"));
    EXPECT_EQ(next->lines[0].split->message, "push bot");
    EXPECT_EQ(total_reads(ocr), reads + 1);
}

TEST(PaddleRecognize, AScrolledChatReadsOnlyItsNewLine) {
    // The sample's lines and a new one, at line pitches that are not multiples of 4 (23 is
    // so tight that each crop's margins reach into its neighbours, and the last line's into
    // the image's edge): one pitch later the five old lines come from the cache.
    auto loaded = paddle_load(kModels, 1);
    ASSERT_TRUE(loaded);
    PaddleOcr& ocr = **loaded;
    std::vector<std::vector<test::ChatSpan>> lines;
    for (const auto& l : test::chat_sample_lines()) {
        lines.push_back(l.speaker.empty() ? std::vector<test::ChatSpan>{{l.message, l.color, true}}
                                          : test::chat_say(l.tag, l.speaker, l.color, l.message));
    }
    lines.push_back(test::chat_say("[All]", "Nightfall", {243, 240, 11}, "smoke mid now"));
    for (const int pitch : {23, 30}) {
        SCOPED_TRACE(pitch);
        test::ChatStyle style;
        style.line_px = pitch;
        const auto height = static_cast<std::uint32_t>(6 * pitch);
        const auto before = test::render_chat({lines.begin(), lines.end() - 1}, 640, height, style);
        const auto after = test::render_chat({lines.begin() + 1, lines.end()}, 640, height, style);
        const auto first = paddle_recognize(ocr, before.image);
        ASSERT_TRUE(first) << first.error().message();
        const std::uint64_t rows = paddle_rows_read(ocr);
        const auto next = paddle_recognize(ocr, after.image);
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(paddle_rows_read(ocr), rows + 1);
        ASSERT_EQ(first->lines.size(), 6U);
        ASSERT_EQ(next->lines.size(), 6U);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(next->lines[i].text, first->lines[i + 1].text);
        EXPECT_EQ(next->lines[5].text, "[All] Nightfall: smoke mid now");
    }
}

TEST(PaddleRecognize, DoubledAndFirstLettersReadExactly) {
    // The model's steps are 8 columns wide: read at the crop's own width, doubled thin
    // letters merge ("[Al]", "g ez") and a crop that starts too close loses its first letter.
    PaddleOcr& ocr = shared_engine();
    const Rgb green{102, 255, 191};
    for (const double px : {16.0, 18.0, 20.0}) {
        test::ChatStyle style;
        style.font_px = px;
        style.line_px = std::round(px * 1.6);
        const std::vector<std::vector<test::ChatSpan>> lines = {
            test::chat_say("[All]", "Invoker", green, "gg ez"),
            test::chat_say("[Allies]", "Miracle", green, "Invoker has no ult"),
            test::chat_say("[All]", "Nightfall", green, "ball of cheese"),
            {{"Double Kill", {255, 196, 40}, true}},
        };
        const auto chat =
            test::render_chat(lines, 480, static_cast<std::uint32_t>(4 * style.line_px), style);
        const auto out = paddle_recognize(ocr, chat.image);
        ASSERT_TRUE(out) << out.error().message();
        const std::vector<std::string> want = {"[All] Invoker: gg ez",
                                               "[Allies] Miracle: Invoker has no ult",
                                               "[All] Nightfall: ball of cheese", "Double Kill"};
        std::vector<std::string> got;
        for (const OcrLine& line : out->lines) got.push_back(line.text);
        EXPECT_EQ(got, want) << px << " px";
    }
}

TEST(PaddleRecognize, DarkNamesOfOneSizeReadAsThemselves) {
    // Dark green has no channel above 200, so the names make no bright block; the white colon
    // at the end of each name crop does, in the same place for every name (at this size it
    // fills a 3 x 3 block). b and d are equally wide: the three crops have one size.
    PaddleOcr& ocr = shared_engine();
    const Rgb dark_green{0, 131, 33};
    test::ChatStyle bold;
    bold.font = "Noto Sans CJK SC Bold";
    bold.font_px = 20;
    for (const char* name : {"Bodo", "Bobo", "Dodo"}) {
        const auto chat =
            test::render_chat({test::chat_say("", name, dark_green, "gg wp")}, 320, 40, bold);
        const auto out = paddle_recognize(ocr, chat.image);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->lines.size(), 1U);
        ASSERT_TRUE(out->lines[0].split) << out->lines[0].text;
        EXPECT_EQ(out->lines[0].split->speaker, name);
        EXPECT_EQ(out->lines[0].split->message, "gg wp");
    }
}

TEST(PaddleRecognize, RowsFromBoxes) {
    PaddleOcr& ocr = shared_engine();
    // Far apart on one line: two rows. A white line without a name: no split, not coloured.
    const auto chat = test::render_chat({{{"left side", test::kChatWhite},
                                          {std::string(40, ' '), test::kChatWhite},
                                          {"right side", test::kChatWhite}},
                                         {{"Bob: hello there", test::kChatWhite}}},
                                        640, 80);
    const auto out = paddle_recognize(ocr, chat.image);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->lines.size(), 3U);
    std::vector<std::string> texts;
    for (const OcrLine& line : out->lines) {
        EXPECT_FALSE(line.split);
        EXPECT_FALSE(line.flag);
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"left side", "right side", "Bob: hello there"}));

    // An image without text: no lines.
    const auto blank = test::render_chat({}, 200, 60);
    const auto none = paddle_recognize(ocr, blank.image);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->lines.empty());
}

TEST(PaddleRecognize, SecondRecognizerReadsWeakMessagesAndGarbledNames) {
    // The same model under the Cyrillic recognizer's name: it reads what the first one reads.
    const auto two =
        with_second_language("eslav_pp-ocrv5_mobile_rec.onnx", "ppocrv5_eslav_dict.txt");
    auto loaded = paddle_load(two->path(), 1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    PaddleOcr& ocr = **loaded;
    ASSERT_EQ(labels(ocr), (std::vector<std::string_view>{"paddle-zh", "paddle-ru"}));

    const test::RenderedChat chat = test::render_chat_sample();
    const auto out = paddle_recognize(ocr, chat.image);
    ASSERT_TRUE(out) << out.error().message();
    const auto single = paddle_recognize(shared_engine(), chat.image);
    ASSERT_TRUE(single);
    ASSERT_EQ(out->lines.size(), single->lines.size());
    for (std::size_t i = 0; i < out->lines.size(); ++i) {
        EXPECT_EQ(out->lines[i].text, single->lines[i].text);
        EXPECT_EQ(out->lines[i].split, single->lines[i].split);
    }

    // A name that reads as garbled Latin ("Ba4a") is read again from the coloured name on by
    // the Cyrillic recognizer; without two distinctly Cyrillic letters the name stays.
    const auto garbled = test::render_chat(
        {test::chat_say("[Allies]", "Ba4a", {51, 117, 255}, "push mid")}, 320, 40);
    const std::uint64_t ru_before = paddle_recognizer_reads(ocr.recognizers[1]);
    const auto read = paddle_recognize(ocr, garbled.image);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->lines.size(), 1U);
    ASSERT_TRUE(read->lines[0].split);
    EXPECT_TRUE(read->lines[0].split->speaker.ends_with("Ba4a")) << read->lines[0].split->speaker;
    EXPECT_GE(paddle_recognizer_reads(ocr.recognizers[1]), ru_before + 1);
    // Read again: the Cyrillic name crop is cached too.
    const std::uint64_t reads = total_reads(ocr);
    ASSERT_TRUE(paddle_recognize(ocr, garbled.image));
    EXPECT_EQ(total_reads(ocr), reads);
}

RgbImage to_rgb(const BgraImage& image) {
    RgbImage out{.data = {}, .width = image.width, .height = image.height};
    for (std::size_t i = 0; i < image.data.size(); i += 4) {
        out.data.insert(out.data.end(), {image.data[i + 2], image.data[i + 1], image.data[i]});
    }
    return out;
}

// A row of crops with only a name, only a message, or both side by side.
PaddleRowCrops name_only(RgbImage crop) {
    return {.name = std::move(crop), .message = std::nullopt, .both = std::nullopt};
}
PaddleRowCrops message_only(RgbImage crop) {
    return {.name = std::nullopt, .message = std::move(crop), .both = std::nullopt};
}

TEST(PaddlePasses, OnlyWeakOrGarbledMessagesGetTheOtherRecognizers) {
    const auto two =
        with_second_language("latin_pp-ocrv5_mobile_rec.onnx", "ppocrv5_latin_dict.txt");
    auto loaded = paddle_load(two->path(), 1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    PaddleOcr& ocr = **loaded;
    ASSERT_EQ(ocr.recognizers.size(), 2U);

    test::ChatStyle large;
    large.font_px = 24;
    const RgbImage clear =
        to_rgb(test::render_chat({{{"hello", test::kChatWhite}}}, 200, 40, large).image);
    const RgbImage garbled =
        to_rgb(test::render_chat({{{"iPhone", test::kChatWhite}}}, 200, 40, large).image);

    // Names: the first recognizer alone; a row without crops reads nothing.
    const std::vector<PaddleRowCrops> names = {name_only(clear), {}, name_only(garbled)};
    auto named = paddle_recognize_rows(ocr, names);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(paddle_recognizer_reads(ocr.recognizers[0]), 2U);
    EXPECT_EQ(paddle_recognizer_reads(ocr.recognizers[1]), 0U);
    ASSERT_EQ((*named)[0].names.size(), 1U);
    EXPECT_EQ((*named)[0].names[0].text, "hello");
    EXPECT_EQ((*named)[0].names[0].label, "paddle-zh");
    EXPECT_TRUE((*named)[0].messages.empty());
    EXPECT_EQ((*named)[1], PaddleRowReadings{});
    EXPECT_EQ(ocr.rows_read.load(), 2U);

    // Messages: a weak (below 0.95) or garbled first reading gets the second recognizer's
    // reading after it; "iPhone" has a lower-case letter before an upper-case one.
    const std::vector<PaddleRowCrops> messages = {message_only(clear), {}, message_only(garbled)};
    auto read = paddle_recognize_rows(ocr, messages);
    ASSERT_TRUE(read) << read.error().message();
    const PaddleReading& hello = (*read)[0].messages.front();
    const bool hello_weak = hello.confidence < 0.95f;
    EXPECT_EQ(paddle_recognizer_reads(ocr.recognizers[1]), hello_weak ? 2U : 1U);
    EXPECT_EQ((*read)[0].messages.size(), hello_weak ? 2U : 1U);
    const auto& iphone = (*read)[2].messages;
    ASSERT_EQ(iphone.size(), 2U);
    EXPECT_EQ(iphone[0].label, "paddle-zh");
    EXPECT_EQ(iphone[1].label, "paddle-latin");
    EXPECT_EQ(iphone[0].text, "iPhone");
    EXPECT_EQ((*read)[1], PaddleRowReadings{});

    // Everything read is cached under its pass: a second pass reads nothing.
    const std::uint64_t reads = total_reads(ocr);
    auto again = paddle_recognize_rows(ocr, messages);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(total_reads(ocr), reads);
    EXPECT_EQ(ocr.cache.lock()->entries.size(), 4U);
}

TEST(PaddlePasses, ARowReadAsOneLineKeepsOnlySureParts) {
    // A row whose name and message are both new is read as one line and split where the
    // message begins. Its name part is kept, and cached under the name crop's key, only when
    // it reads sure; else the name crop is read on its own, as the name pass reads it. Here
    // the line drawn for the row differs from the name crop, so the test sees which reading
    // the name comes from.
    auto loaded = paddle_load(kModels, 1);
    ASSERT_TRUE(loaded);
    PaddleOcr& ocr = **loaded;
    test::ChatStyle large;
    large.font_px = 24;
    const auto crops = [&](std::string_view drawn_name) {
        const auto line = test::render_chat(
            {{{std::string(drawn_name), test::kChatWhite}, {"  push mid", test::kChatWhite}}}, 320,
            40, large);
        return PaddleRowCrops{
            .name = to_rgb(test::render_chat({{{"Bob", test::kChatWhite}}}, 120, 40, large).image),
            .message =
                to_rgb(test::render_chat({{{"push mid", test::kChatWhite}}}, 200, 40, large).image),
            .both = to_rgb(line.image),
            .both_split = line.lines[0].spans[1].x0 + 6};
    };
    const auto name_key = [](const PaddleRowCrops& row) { return paddle_crop_hash(*row.name, 0); };

    // "Anna" reads sure: the row's one reading gives the name, two crops in one line.
    const std::vector<PaddleRowCrops> sure = {crops("Anna")};
    auto one = paddle_recognize_rows(ocr, sure);
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ((*one)[0].names.size(), 1U);
    EXPECT_EQ((*one)[0].names[0].text, "Anna");
    EXPECT_GE((*one)[0].names[0].confidence, 0.95f);
    ASSERT_EQ((*one)[0].messages.size(), 1U);
    EXPECT_EQ((*one)[0].messages[0].text, "push mid");
    EXPECT_EQ(total_reads(ocr), 2U);
    EXPECT_EQ(ocr.cache.lock()->entries.at(name_key(sure[0])), (*one)[0].names);

    // "iPhone" reads garbled (a lower-case letter before an upper-case one): the name crop is
    // read on its own, and its reading is what the name key keeps.
    ocr.cache.lock()->entries.clear();
    ocr.cache.lock()->order.clear();
    const std::vector<PaddleRowCrops> unsure = {crops("iPhone")};
    auto two = paddle_recognize_rows(ocr, unsure);
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_EQ((*two)[0].names.size(), 1U);
    EXPECT_EQ((*two)[0].names[0].text, "Bob");
    EXPECT_EQ(total_reads(ocr), 2U + 3U);
    EXPECT_EQ(ocr.cache.lock()->entries.at(name_key(unsure[0])), (*two)[0].names);
}

// ---- Recognition batches (no model) ----

TEST(RecognitionBatches, LinesOfVeryDifferentWidthsReadApart) {
    constexpr int kAny = 1 << 30;
    struct Case {
        std::vector<int> widths;  // ascending
        int call;
        int max_columns;
        std::vector<std::size_t> ends;
    };
    const Case cases[] = {
        {{}, 128, kAny, {}},
        {{40, 100, 320}, 128, kAny, {3}},  // all padded to 320 anyway: one run
        {{100, 200, 300, 2000}, 128, kAny, {3, 4}},
        {{320, 330}, 128, kAny, {2}},           // 10 columns of padding cost less than a run
        {{400, 500, 600}, 0, kAny, {1, 2, 3}},  // runs cost nothing: no padding at all
        {{400, 500, 600}, 10000, kAny, {3}},
        {{0, 0, 320, 640, 650, 660}, 128, kAny, {3, 6}},  // empty images are padding only
        // Runs of at most 2048 columns, however dear a run: 3 x 700 and 3 x 800 are too many.
        {{500, 600, 700, 800}, 10000, 2048, {2, 4}},
        {{320, 320, 320, 2500}, 128, 2048, {3, 4}},  // a wider line still reads, alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.widths) + " call " + std::to_string(c.call) +
                     " at most " + std::to_string(c.max_columns));
        EXPECT_EQ(recognition_batches(c.widths, 320, c.call, c.max_columns), c.ends);
    }
}

// ---- Crop keys and the cache (no model) ----

RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage img{.data = {}, .width = w, .height = h};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.data.insert(img.data.end(), {r, g, b});
    return img;
}

void set(RgbImage& img, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
         std::uint8_t b) {
    std::uint8_t* p = img.data.data() + (std::size_t{y} * img.width + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

constexpr std::uint64_t kP = 0x100000001b3ULL;

std::uint64_t size_key(std::uint32_t w, std::uint32_t h, std::uint8_t pass) {
    std::uint64_t k = 0xcbf29ce484222325ULL;
    k = (k ^ ((w / 3) ^ pass)) * kP;
    return (k ^ (h / 3)) * kP;
}

TEST(PaddleCropHash, SizeAndBrightBlocks) {
    EXPECT_EQ(paddle_crop_hash(solid(30, 2, 255, 255, 255), 1), size_key(30, 2, 1));
    EXPECT_EQ(paddle_crop_hash(solid(2, 9, 255, 255, 255), 0), size_key(2, 9, 0) * kP * kP * kP);
    EXPECT_NE(paddle_crop_hash(solid(9, 9, 255, 255, 255), 0),
              paddle_crop_hash(solid(9, 9, 255, 255, 255), 1));

    // Bright in the same blocks, whatever the exact colours: the same key.
    RgbImage a = solid(9, 6, 20, 20, 20);
    RgbImage b = solid(9, 6, 150, 30, 90);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 3; x < 6; ++x) {
            set(a, x, y, 255, 255, 255);
            set(b, x, y, 200, 0, 0);
        }
    }
    EXPECT_EQ(paddle_crop_hash(a, 1), paddle_crop_hash(b, 1));

    // 5 bright pixels of 9 set the bit, 4 do not; (199, 199, 199) is not bright.
    const auto block_with = [](int bright, std::uint8_t level) {
        RgbImage img = solid(6, 3, 0, 0, 0);
        for (int i = 0; i < bright; ++i) set(img, i % 3, i / 3, level, level, level);
        return paddle_crop_hash(img, 0);
    };
    RgbImage first_bright = solid(6, 3, 0, 0, 0);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) set(first_bright, x, y, 255, 255, 255);
    }
    EXPECT_EQ(block_with(5, 255), paddle_crop_hash(first_bright, 0));
    EXPECT_NE(block_with(4, 255), paddle_crop_hash(first_bright, 0));
    EXPECT_NE(block_with(9, 199), paddle_crop_hash(first_bright, 0));
}

TEST(PaddleCropHash, DimColoursKeyApartWhereTheyAreTheContent) {
    // Same size, dark green ink (no channel above 200) in different places.
    RgbImage a = solid(12, 6, 10, 10, 10);
    RgbImage b = solid(12, 6, 10, 10, 10);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) set(a, x, y, 0, 131, 33);
        for (std::uint32_t x = 6; x < 9; ++x) set(b, x, y, 0, 131, 33);
    }
    EXPECT_NE(paddle_crop_hash(a, 0), paddle_crop_hash(b, 0));
    EXPECT_NE(paddle_crop_hash(a, 1), paddle_crop_hash(b, 1)) << "nothing bright at all";

    // The same with a white colon in the last block: a name crop still keys by its name, a
    // message crop by its bright blocks only.
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 9; x < 12; ++x) {
            set(a, x, y, 240, 240, 240);
            set(b, x, y, 240, 240, 240);
        }
    }
    EXPECT_NE(paddle_crop_hash(a, 0), paddle_crop_hash(b, 0));
    EXPECT_EQ(paddle_crop_hash(a, 1), paddle_crop_hash(b, 1));
}

TEST(PaddleChooseReading, CyrillicWhenSureElseTheMostConfident) {
    const auto choose = [](std::vector<PaddleReading> readings) {
        return paddle_choose_reading(readings);
    };
    const PaddleReading zh{"Bacя npuBeT", "paddle-zh", 0.9f};
    // A Cyrillic reading with two distinct letters needs confidence 0.70, not 0.69.
    EXPECT_EQ(choose({zh, {"Вася привет", "paddle-ru", 0.69f}}), zh);
    EXPECT_EQ(choose({zh, {"Вася привет", "paddle-ru", 0.70f}}).label, "paddle-ru");
    // ... and at least half the best weighted score: a CJK reading scores 3 per character.
    EXPECT_EQ(choose({{"你好朋友们", "paddle-zh", 0.5f}, {"яд", "paddle-ru", 0.99f}}).label,
              "paddle-zh");
    // Otherwise the most confident of the plausible readings; of equal ones the later.
    EXPECT_EQ(choose({{"gg wp", "paddle-zh", 0.8f}, {"gg wp", "paddle-latin", 0.8f}}).label,
              "paddle-latin");
    EXPECT_EQ(choose({{"good game", "paddle-zh", 0.8f}, {"g", "paddle-latin", 0.99f}}).label,
              "paddle-zh");
}

TEST(PaddleCache, EvictsTheOldestInsertionBeyond512Keys) {
    RecognitionCache cache;
    const std::vector<PaddleReading> one = {{"gg", "paddle-zh", 0.9f}};
    for (std::uint64_t key = 1; key <= 512; ++key) paddle_cache_insert(cache, key, one);
    EXPECT_EQ(cache.entries.size(), 512U);

    // Replacing keeps the place in the order and evicts nothing.
    const std::vector<PaddleReading> other = {{"wp", "paddle-ru", 0.5f}};
    paddle_cache_insert(cache, 1, other);
    EXPECT_EQ(cache.entries.at(1), other);
    EXPECT_EQ(cache.order.front(), 1U);
    EXPECT_EQ(cache.order.size(), 512U);

    // The 513th key removes the first inserted, however recently it was looked up.
    EXPECT_TRUE(cache.entries.contains(1));
    paddle_cache_insert(cache, 513, {});
    EXPECT_FALSE(cache.entries.contains(1));
    EXPECT_TRUE(cache.entries.contains(2));
    EXPECT_TRUE(cache.entries.at(513).empty());
    EXPECT_EQ(cache.order.size(), 512U);
    EXPECT_EQ(cache.order.back(), 513U);
}

}  // namespace
}  // namespace quillmar::win
