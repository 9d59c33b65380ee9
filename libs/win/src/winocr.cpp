// The system OCR engine on Tesseract: languages, engines, recognition and the choice of one
// reading per row.
#include "quillmar/win/winocr.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "quillmar/core/chat/chat_tags.hpp"
#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/win/layout.hpp"

namespace quillmar::win {

// One Tesseract instance for one language. Used by one thread at a time.
class TessEngine {
  public:
    tesseract::TessBaseAPI api;
    // Cyrillic engines only: the language without English, for the rows in which the
    // combined model swapped Cyrillic words for their Latin look-alikes. Made at the first
    // such row (`alone_language` empty once tried).
    std::string tessdata;
    std::string alone_language;
    std::unique_ptr<tesseract::TessBaseAPI> alone;

    tesseract::TessBaseAPI* alone_engine() {
        if (alone || alone_language.empty()) return alone.get();
        auto made = std::make_unique<tesseract::TessBaseAPI>();
        const std::string language = std::exchange(alone_language, {});
        if (made->Init(tessdata.c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
            return nullptr;
        made->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
        made->SetVariable("debug_file", "/dev/null");
        alone = std::move(made);
        return alone.get();
    }
};

namespace {

namespace fs = std::filesystem;

const auto& ocr_log() {
    static const auto log = logger("quillmar_win::ocr");
    return log;
}

// Tesseract's language codes and the tags the program shows and picks from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kCodeTags{{
    {"bul", "bg"},  {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"}, {"deu", "de"}, {"eng", "en"},
    {"fil", "fil"}, {"fra", "fr"},          {"ind", "id"},          {"ita", "it"}, {"jpn", "ja"},
    {"kor", "ko"},  {"nld", "nl"},          {"pol", "pl"},          {"por", "pt"}, {"rus", "ru"},
    {"spa", "es"},  {"srp", "sr"},          {"tha", "th"},          {"tur", "tr"}, {"ukr", "uk"},
    {"vie", "vi"},
}};

std::optional<std::string_view> code_for_tag(std::string_view tag) {
    for (const auto& [code, t] : kCodeTags)
        if (t == tag) return code;
    return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Candidate prefixes of installed tags, in the order they are tried.
std::vector<std::string_view> candidates(Lang lang) {
    switch (lang) {
        case Lang::zh:
            return {"zh-hans", "zh-cn", "zh"};
        case Lang::zh_tw:
            return {"zh-hant", "zh-tw", "zh"};
        case Lang::en:
            return {"en"};
        case Lang::ru:
            return {"ru"};
        case Lang::uk:
            return {"uk", "ru"};
        case Lang::es:
            return {"es", "en"};
        case Lang::pt:
            return {"pt", "en"};
        case Lang::fr:
            return {"fr", "en"};
        case Lang::de:
            return {"de", "en"};
        case Lang::pl:
            return {"pl", "en"};
        case Lang::tr:
            return {"tr", "en"};
        case Lang::fil:
            return {"fil", "en"};
        case Lang::id:
            return {"id", "en"};
        case Lang::vi:
            return {"vi", "en"};
        case Lang::th:
            return {};
        case Lang::ko:
            return {"ko"};
        case Lang::ja:
            return {"ja"};
    }
    return {};
}

bool non_latin(Lang lang) {
    return lang == Lang::zh || lang == Lang::zh_tw || lang == Lang::ru || lang == Lang::uk ||
           lang == Lang::th || lang == Lang::ko || lang == Lang::ja;
}

// Tesseract reads dark text on a light ground best; chat is light text on a dark one. The
// grey copy is inverted when most of it is dark.
std::vector<std::uint8_t> engine_input(const BgraImage& image) {
    const std::size_t n = std::size_t{image.width} * image.height;
    std::vector<std::uint8_t> grey(n);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &image.data[i * 4];
        grey[i] = static_cast<std::uint8_t>((299u * p[2] + 587u * p[1] + 114u * p[0]) / 1000u);
        sum += grey[i];
    }
    if (n > 0 && sum / n < 128)
        for (auto& g : grey) g = static_cast<std::uint8_t>(255 - g);
    return grey;
}

// ---- recognition ----

struct EngineReading {
    std::optional<OcrScript> script;
    std::vector<OcrLine> lines;
};

OcrRect rect_union(const OcrRect& a, const OcrRect& b) {
    const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const float x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The lines of one engine's result, in pixels of the caller's image.
std::vector<OcrLine> read_lines(tesseract::TessBaseAPI& api, const std::string& tag, float s) {
    std::vector<OcrLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    constexpr auto kLine = tesseract::RIL_TEXTLINE;
    constexpr auto kWord = tesseract::RIL_WORD;
    do {
        if (it->Empty(kLine)) continue;
        std::vector<std::string> texts;
        std::vector<OcrWord> words;
        float x0 = std::numeric_limits<float>::infinity(), y0 = x0;
        float x1 = -x0, y1 = -x0;
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(kWord));
            int l = 0, t = 0, r = 0, b = 0;
            if (text && it->BoundingBox(kWord, &l, &t, &r, &b)) {
                words.push_back({sanitize_utf8(text.get()), static_cast<float>(l) / s,
                                 static_cast<float>(r - l) / s});
                texts.push_back(words.back().text);
                x0 = std::min(x0, static_cast<float>(l));
                y0 = std::min(y0, static_cast<float>(t));
                x1 = std::max(x1, static_cast<float>(r));
                y1 = std::max(y1, static_cast<float>(b));
            }
        } while (!it->IsAtFinalElement(kLine, kWord) && it->Next(kWord));
        if (words.empty()) continue;
        std::string text = text_collapse_whitespace(ocr_join_words(texts));
        if (text.empty()) continue;
        lines.push_back(OcrLine{
            .text = std::move(text),
            .lang = tag,
            .words = std::move(words),
            .rect = {x0 / s, y0 / s, (x1 - x0) / s, (y1 - y0) / s},
        });
    } while (it->Next(kLine));
    return lines;
}

// ---- Cyrillic words read as Latin look-alikes ----
//
// A Cyrillic language loaded together with English picks, word by word, the model that is
// surer; words whose letters all have Latin twins ("на", "мид") then come out as Latin
// ("Ha", "Mug") in the middle of a Cyrillic message, which leaves the row too mixed to count
// as Cyrillic. Such rows are read once more by the Cyrillic model alone, and a Latin word is
// replaced by that reading's word at its place when each letter is a look-alike.

std::optional<std::pair<std::size_t, std::size_t>> first_colon(std::string_view text);

// The Latin letters (lower case) that a Cyrillic letter (lower case) is read as.
std::string_view latin_twins(char32_t c) {
    switch (c) {
        case U'а':
        case U'я':
            return "a";
        case U'б':
            return "b6";
        case U'в':
        case U'ь':
        case U'ъ':
            return "b";
        case U'г':
            return "r";
        case U'д':
            return "g";
        case U'е':
        case U'ё':
            return "e";
        case U'з':
            return "3";
        case U'и':
        case U'й':
        case U'ц':
            return "un";
        case U'к':
            return "k";
        case U'л':
        case U'п':
            return "n";
        case U'м':
            return "m";
        case U'н':
            return "h";
        case U'о':
            return "o0";
        case U'р':
            return "p";
        case U'с':
            return "c";
        case U'т':
            return "tm";
        case U'у':
        case U'ч':
            return "y";
        case U'х':
            return "x";
        case U'ш':
        case U'щ':
            return "w";
        default:
            return {};
    }
}

std::u32string chars_of(std::string_view text) {
    std::u32string out;
    for_each_char(text, [&](char32_t c) { out.push_back(c); });
    return out;
}

// `latin` could be `cyrillic` read letter by letter as look-alikes; anything but letters
// must match exactly.
bool lookalike_word(std::string_view latin, std::string_view cyrillic) {
    const std::u32string l = chars_of(latin), c = chars_of(cyrillic);
    if (l.size() != c.size() || script_counts(cyrillic).latin > 0 ||
        script_counts(cyrillic).cyrillic == 0)
        return false;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i] == c[i]) continue;
        const char32_t low = l[i] >= U'A' && l[i] <= U'Z' ? l[i] + 32 : l[i];
        if (low > 0x7f ||
            latin_twins(char_to_lower(c[i])).find(static_cast<char>(low)) == std::string_view::npos)
            return false;
    }
    return true;
}

// Index of the first word of the message: the one after the word holding the speaker's
// colon, or 0 without one.
std::size_t message_start(const std::vector<OcrWord>& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (first_colon(words[i].text)) return i + 1;
    return 0;
}

bool latin_only(std::string_view word) {
    const ScriptCounts c = script_counts(word);
    return c.latin > 0 && c.cyrillic == 0;
}

// The message is Cyrillic by its own letters, yet holds a word of Latin letters.
bool mixed_cyrillic_message(const OcrLine& line) {
    std::string message;
    bool latin_word = false;
    for (std::size_t i = message_start(line.words); i < line.words.size(); ++i) {
        message += line.words[i].text;
        message += ' ';
        latin_word = latin_word || latin_only(line.words[i].text);
    }
    const ScriptCounts c = script_counts(message);
    return latin_word && c.cyrillic > c.latin && cyrillic_distinct_count(message) > 0;
}

// Reads the row of `line` with the Cyrillic model alone (its image already set) and takes
// over its words for the Latin look-alikes of the message. `s` maps the caller's pixels to
// the engine's.
void mend_lookalike_words(tesseract::TessBaseAPI& alone, OcrLine& line, float s, int width,
                          int height) {
    const int pad = static_cast<int>(std::ceil(line.rect.h * s * 0.25f));
    const int x0 = std::max(0, static_cast<int>(line.rect.x * s) - pad);
    const int y0 = std::max(0, static_cast<int>(line.rect.y * s) - pad);
    const int x1 =
        std::min(width, static_cast<int>(std::ceil((line.rect.x + line.rect.w) * s)) + pad);
    const int y1 =
        std::min(height, static_cast<int>(std::ceil((line.rect.y + line.rect.h) * s)) + pad);
    if (x1 <= x0 || y1 <= y0) return;
    alone.SetRectangle(x0, y0, x1 - x0, y1 - y0);
    if (alone.Recognize(nullptr) != 0) return;
    std::vector<OcrWord> cyrillic;
    std::unique_ptr<tesseract::ResultIterator> it(alone.GetIterator());
    if (!it) return;
    do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        int l = 0, t = 0, r = 0, b = 0;
        if (text && it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
            cyrillic.push_back({sanitize_utf8(text.get()), static_cast<float>(l) / s,
                                static_cast<float>(r - l) / s});
    } while (it->Next(tesseract::RIL_WORD));

    bool changed = false;
    for (std::size_t i = message_start(line.words); i < line.words.size(); ++i) {
        OcrWord& word = line.words[i];
        if (!latin_only(word.text)) continue;
        const OcrWord* best = nullptr;
        float best_overlap = 0;
        for (const OcrWord& c : cyrillic) {
            const float overlap =
                std::min(word.x + word.width, c.x + c.width) - std::max(word.x, c.x);
            if (overlap > best_overlap) best = &c, best_overlap = overlap;
        }
        if (best && best_overlap >= 0.6f * std::max(word.width, best->width) &&
            lookalike_word(word.text, best->text)) {
            word.text = best->text;
            changed = true;
        }
    }
    if (!changed) return;
    std::vector<std::string> texts;
    for (const OcrWord& w : line.words) texts.push_back(w.text);
    line.text = text_collapse_whitespace(ocr_join_words(texts));
}

// The grey picture every engine reads, and its scale from the caller's pixels.
struct EngineInput {
    const std::vector<std::uint8_t>& grey;
    int width = 0;
    int height = 0;
    float s = 1;
};

// `work(i)` for i in 0 … n − 1, each on a thread of its own; returns when all are done.
void on_threads(std::size_t n, const std::function<void(std::size_t)>& work) {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.push_back(spawn_thread("quillmar-tess", [&work, i] { work(i); }));
}

// One engine's lines of the whole input, or of `row` (caller's pixels) read as one line;
// none when the engine fails. Cyrillic rows left half Latin are mended by the Cyrillic
// model alone.
std::optional<std::vector<OcrLine>> engine_lines(const WinOcrEngine& e, const EngineInput& in,
                                                 const std::optional<LineBox>& row) {
    tesseract::TessBaseAPI& api = e.engine->api;
    api.SetImage(in.grey.data(), in.width, in.height, 1, in.width);
    if (row) {
        // Some room around the text, as Tesseract wants for a line.
        const float pad = (row->y1 - row->y0) * 0.25f;
        const int x0 = std::max(0, static_cast<int>(std::floor((row->x0 - pad) * in.s)));
        const int y0 = std::max(0, static_cast<int>(std::floor((row->y0 - pad) * in.s)));
        const int x1 = std::min(in.width, static_cast<int>(std::ceil((row->x1 + pad) * in.s)));
        const int y1 = std::min(in.height, static_cast<int>(std::ceil((row->y1 + pad) * in.s)));
        if (x1 <= x0 || y1 <= y0) {
            api.Clear();
            return std::nullopt;
        }
        api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
        api.SetRectangle(x0, y0, x1 - x0, y1 - y0);
    }
    const bool read = api.Recognize(nullptr) == 0;
    std::optional<std::vector<OcrLine>> lines;
    if (read) lines = read_lines(api, e.tag, in.s);
    api.Clear();
    if (row) api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    if (!read) {
        ocr_log()->debug("OCR engine {} failed: {}", e.tag, "recognition failed");
        return std::nullopt;
    }
    tesseract::TessBaseAPI* alone = nullptr;
    for (OcrLine& line : *lines) {
        if (e.script != OcrScript::cyrillic || !mixed_cyrillic_message(line)) continue;
        if (!alone) {
            alone = e.engine->alone_engine();
            if (!alone) break;
            alone->SetImage(in.grey.data(), in.width, in.height, 1, in.width);
        }
        mend_lookalike_words(*alone, line, in.s, in.width, in.height);
    }
    if (alone) alone->Clear();
    return lines;
}

// One engine's merged reading of one row: its lines left to right.
OcrReading merge_group(std::optional<OcrScript> script, std::vector<const OcrLine*> group) {
    std::stable_sort(group.begin(), group.end(), [](const OcrLine* a, const OcrLine* b) {
        return std::strong_order(a->rect.x, b->rect.x) < 0;
    });
    OcrReading reading{.script = script};
    OcrLine& line = reading.line;
    std::vector<std::string> texts;
    line.lang = group.front()->lang;
    line.rect = group.front()->rect;
    for (const OcrLine* l : group) {
        texts.push_back(l->text);
        line.words.insert(line.words.end(), l->words.begin(), l->words.end());
        line.rect = rect_union(line.rect, l->rect);
    }
    line.text = ocr_join_words(texts);
    return reading;
}

// The readings of a row read once more on its own by the engines of `readings`, in their
// order; an engine that reads nothing there keeps its reading.
std::vector<OcrReading> read_row_again(const WinOcr& ocr, const EngineInput& in,
                                       const LineBox& row, const std::vector<OcrReading>& readings) {
    std::vector<OcrReading> again = readings;
    std::vector<std::vector<OcrLine>> lines(readings.size());
    on_threads(readings.size(), [&](std::size_t i) {
        const auto engine = std::ranges::find_if(
            ocr.engines, [&](const WinOcrEngine& e) { return e.tag == readings[i].line.lang; });
        if (engine == ocr.engines.end()) return;
        if (auto read = engine_lines(*engine, in, row)) lines[i] = std::move(*read);
    });
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (lines[i].empty()) continue;
        std::vector<const OcrLine*> group;
        for (const OcrLine& l : lines[i]) group.push_back(&l);
        again[i] = merge_group(readings[i].script, std::move(group));
    }
    return again;
}

struct Row {
    std::vector<std::pair<std::optional<OcrScript>, const OcrLine*>> lines;
};

bool same_row(const OcrRect& a, const OcrRect& b) {
    const float overlap = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
    return overlap / std::max(std::min(a.h, b.h), 1.0f) >= 0.5f;
}

bool any_message(std::span<const OcrLinePart> parts) {
    return std::ranges::any_of(parts, [](const OcrLinePart& p) { return !p.message.empty(); });
}

// Whether a row of the image holds text pixels (near-white or coloured, as the colour
// probes class them) between columns x0 and x1.
bool row_has_ink(const BgraImage& image, std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
    for (const ColumnColors& c : image_column_colors(image, x0, x1, y, y + 1).columns)
        if (c.colored > 0 || c.white > 0) return true;
    return false;
}

// The row's box less the rows above and below its text that hold no text pixels. Engines
// box a row more loosely than its glyphs (the Chinese model reaches half a line below a
// row of CJK characters), and the colour probes measure everything by the box's height:
// taken 1.5 times too tall, a two-character name counts as a short run and must pass the
// tests for short names, which a small, anti-aliased bracket before it fails.
LineBox ink_box(const BgraImage& image, LineBox box) {
    const auto clamp_to = [](float v, std::uint32_t size) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0f, static_cast<float>(size)));
    };
    const std::uint32_t x1 = clamp_to(std::ceil(box.x1), image.width);
    std::uint32_t top = clamp_to(std::floor(box.y0), image.height);
    std::uint32_t bottom = clamp_to(std::ceil(box.y1), image.height);
    if (x1 == 0) return box;
    while (top < bottom && !row_has_ink(image, top, 0, x1)) ++top;
    while (bottom > top && !row_has_ink(image, bottom - 1, 0, x1)) --bottom;
    if (top == bottom) return box;
    return {box.x0, box.x1, std::max(box.y0, static_cast<float>(top)),
            std::min(box.y1, static_cast<float>(bottom))};
}

// The name of a speaker part without the channel tag before it ("[Allies] Bob" → "Bob").
std::string_view name_after_tag(std::string_view speaker) {
    const auto starts = chat_find_message_starts(speaker);
    if (starts.empty() || !text_trim(speaker.substr(0, starts.front().start)).empty())
        return speaker;
    return speaker.substr(starts.front().msg_start);
}

bool has_letter(std::string_view text) {
    bool found = false;
    for_each_char(text, [&](char32_t c) { found = found || is_letter(c); });
    return found;
}

// An engine read the row's message in its own script but made no letter of the name: the
// name is in doubt. Tesseract reads a whole region as one block, and in a block it can
// miss a short coloured name (two CJK characters read as "££" or "2") that it reads right
// in the same row taken alone.
bool name_unread(std::span<const OcrLinePart> parts) {
    return std::ranges::any_of(parts, [](const OcrLinePart& p) {
        return p.script && ocr_line_script_score(p.message, p.script) > 1 &&
               !has_letter(name_after_tag(p.speaker));
    });
}

struct RowLine {
    OcrLine line;
    LineBox box;              // the row's text, as the colour probes saw it
    bool name_unread = false;
};

// One output line for a row of readings (`image` is the caller's, for the colour probes).
RowLine row_line(const BgraImage& image, const std::vector<OcrReading>& readings) {
    float top = std::numeric_limits<float>::infinity(), bottom = -top, right = -top;
    for (const auto& r : readings) {
        top = std::min(top, r.line.rect.y);
        bottom = std::max(bottom, r.line.rect.y + r.line.rect.h);
        right = std::max(right, r.line.rect.x + r.line.rect.w);
    }
    const LineBox box = ink_box(image, {0, right, top, bottom});
    bool flag = false;
    if (const auto span = layout_name_color_span(image, box)) {
        flag = true;
        std::vector<OcrLinePart> parts;
        for (const auto& r : readings)
            if (auto part = winocr_split_by_color(r, *span)) parts.push_back(std::move(*part));
        if (any_message(parts)) {
            OcrLine line = winocr_choose_line(parts, {}, true);
            line.name_color = *span;
            line.flag = true;
            return {std::move(line), box, name_unread(parts)};
        }
    } else {
        flag = layout_line_color_strength(image, box) >= 0.1f;
    }

    std::vector<OcrLinePart> parts;
    for (const auto& r : readings)
        if (const auto split = ocr_split_speaker(r.line.text))
            parts.push_back(
                {&r.line, std::string(split->first), r.script, std::string(split->second)});
    OcrLine line;
    if (!any_message(parts)) {
        line = winocr_choose_reading(readings);
    } else {
        float left = std::numeric_limits<float>::infinity(), widest = 0;
        for (const auto& p : parts) {
            left = std::min(left, p.line->rect.x);
            widest = std::max(widest, p.line->rect.w);
        }
        std::vector<OcrReading> message_only;
        for (const auto& r : readings)
            if (!ocr_split_speaker(r.line.text) && r.line.rect.x >= left + 0.12f * widest)
                message_only.push_back(r);
        bool evidence = false;
        for (const auto& p : parts)
            evidence = evidence || (p.script && (ocr_script_score(p.speaker, *p.script) > 0 ||
                                                 ocr_line_script_score(p.message, p.script) > 1));
        for (const auto& r : message_only)
            evidence = evidence || (r.script && ocr_line_script_score(r.line.text, r.script) > 1);
        line = evidence ? winocr_choose_line(parts, message_only, false)
                        : winocr_choose_reading(readings);
    }
    line.flag = flag;
    return {std::move(line), box, name_unread(parts)};
}

// ---- reading choice helpers ----

std::uint32_t weighted(std::uint32_t score, OcrScript script) {
    return script == OcrScript::cyrillic ? score : 3 * score;
}

constexpr std::array<std::string_view, 14> kChannelTagWords{
    "队友",   "隊友", "队伍", "隊伍",   "盟友", "全体", "全體",
    "所有人", "组队", "味方", "チーム", "全員", "아군", "전체",
};

bool is_separator(char32_t c) {
    switch (c) {
        case U' ':
        case U',':
        case U'.':
        case U':':
        case U';':
        case U'\u00B7':
        case U'\uFF0C':
        case U'\uFF0E':
        case U'\uFF1A':
        case U'\uFF1B':
            return true;
        default:
            return is_whitespace(c);
    }
}

// The first ':' or '：' as (byte position, byte length).
std::optional<std::pair<std::size_t, std::size_t>> first_colon(std::string_view text) {
    const std::size_t ascii = text.find(':');
    const std::size_t wide = text.find("\uFF1A");
    if (ascii == std::string_view::npos && wide == std::string_view::npos) return std::nullopt;
    if (wide == std::string_view::npos || (ascii != std::string_view::npos && ascii < wide))
        return std::pair{ascii, std::size_t{1}};
    return std::pair{wide, std::size_t{3}};
}

// Share of garbled words among the words with a letter of the text without its speaker.
bool garbled_latin(std::string_view text) {
    std::size_t considered = 0, garbled = 0;
    any_run_of(
        ocr_strip_speaker(text), [](char32_t c) { return !is_whitespace(c); },
        [&](std::string_view word) {
            bool letter = false, digit = false, lower_upper = false, prev_lower = false;
            for_each_char(word, [&](char32_t c) {
                if (!is_alnum(c)) return;
                const bool is_let = is_letter(c);
                letter = letter || is_let;
                digit = digit || (c >= U'0' && c <= U'9');
                lower_upper = lower_upper || (prev_lower && is_uppercase(c));
                prev_lower = is_lowercase(c);
            });
            if (letter) {
                ++considered;
                if (lower_upper || digit) ++garbled;
            }
            return false;
        });
    return considered > 0 && 10 * garbled >= 3 * considered;
}

}  // namespace

// ---- engines and languages ----

std::optional<OcrScript> ocr_script_for_tag(std::string_view tag) {
    if (tag.size() < 2) return std::nullopt;
    const std::string two = ascii_lower(tag.substr(0, 2));
    if (two == "zh") return OcrScript::chinese;
    if (two == "ja") return OcrScript::japanese;
    if (two == "ko") return OcrScript::korean;
    if (two == "ru" || two == "uk" || two == "bg" || two == "sr") return OcrScript::cyrillic;
    return std::nullopt;
}

fs::path winocr_tessdata_dir() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::optional<std::string_view> winocr_tag_for_code(std::string_view code) {
    for (const auto& [c, tag] : kCodeTags)
        if (c == code) return tag;
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> winocr_installed_languages(
    const fs::path& tessdata) {
    std::error_code ec;
    std::vector<std::string> tags;
    for (fs::directory_iterator it(tessdata, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".traineddata") continue;
        if (const auto tag = winocr_tag_for_code(p.stem().string())) tags.emplace_back(*tag);
    }
    // No folder at all: no language package is installed.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    if (ec)
        return std::unexpected(fmt::format("cannot read the OCR language folder {}: {}",
                                           tessdata.string(), ec.message()));
    std::ranges::sort(tags);
    return tags;
}

std::expected<std::vector<std::string>, std::string> winocr_installed_languages() {
    return winocr_installed_languages(winocr_tessdata_dir());
}

std::expected<std::vector<std::string>, std::string> winocr_pick_languages(
    std::span<const Lang> langs, std::size_t max_engines, std::span<const std::string> installed) {
    if (installed.empty()) return std::unexpected("no Windows OCR languages installed");
    std::vector<Lang> order;
    std::ranges::copy_if(langs, std::back_inserter(order), non_latin);
    std::ranges::copy_if(langs, std::back_inserter(order), [](Lang l) { return !non_latin(l); });
    std::vector<std::string> lowered;
    for (const auto& tag : installed) lowered.push_back(ascii_lower(tag));

    std::vector<std::string> picked;
    for (const Lang lang : order) {
        [&] {
            for (const std::string_view candidate : candidates(lang))
                for (std::size_t i = 0; i < installed.size(); ++i)
                    if (lowered[i].starts_with(candidate)) {
                        if (std::ranges::find(picked, installed[i]) == picked.end())
                            picked.push_back(installed[i]);
                        return;
                    }
        }();
        if (picked.size() >= max_engines) break;
    }
    if (picked.empty()) picked.push_back(installed.front());
    return picked;
}

std::expected<std::vector<std::string>, std::string> winocr_pick_languages(
    std::span<const Lang> langs, std::size_t max_engines) {
    auto installed = winocr_installed_languages();
    if (!installed) return std::unexpected(std::move(installed.error()));
    return winocr_pick_languages(langs, max_engines, *installed);
}

std::expected<WinOcr, std::string> winocr_create_engines(std::span<const std::string> tags,
                                                         const fs::path& tessdata) {
    WinOcr ocr;
    for (const std::string& tag : tags) {
        const auto code = code_for_tag(tag);
        std::error_code ec;
        if (!code || !fs::is_regular_file(tessdata / fmt::format("{}.traineddata", *code), ec)) {
            ocr_log()->warn("OCR language {} is not installed", tag);
            continue;
        }
        auto engine = std::make_shared<TessEngine>();
        // The system recognizers of other scripts read Latin letters as Latin (names, "gg");
        // a Tesseract model of one script alone would read them as look-alikes of its own.
        std::string lang(*code);
        if (lang != "eng" && fs::is_regular_file(tessdata / "eng.traineddata", ec)) lang += "+eng";
        const std::string dir = tessdata.string();
        if (engine->api.Init(dir.c_str(), lang.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
            return std::unexpected(fmt::format("cannot create OCR engine for {}", tag));
        // A chat region is one block of left-aligned lines; no page layout to find.
        engine->api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
        engine->api.SetVariable("debug_file", "/dev/null");
        if (ocr_script_for_tag(tag) == OcrScript::cyrillic && lang != *code) {
            engine->tessdata = dir;
            engine->alone_language = std::string(*code);
        }
        ocr.engines.push_back({tag, ocr_script_for_tag(tag), std::move(engine)});
    }
    if (ocr.engines.empty()) {
        std::vector<std::string> quoted;
        for (const auto& tag : tags) quoted.push_back(fmt::format("\"{}\"", tag));
        return std::unexpected(fmt::format(
            "none of the requested OCR languages are installed: [{}]", fmt::join(quoted, ", ")));
    }
    return ocr;
}

std::expected<WinOcr, std::string> winocr_create_engines(std::span<const std::string> tags) {
    return winocr_create_engines(tags, winocr_tessdata_dir());
}

std::vector<std::string> winocr_engine_tags(const WinOcr& ocr) {
    std::vector<std::string> tags;
    for (const auto& e : ocr.engines) tags.push_back(e.tag);
    return tags;
}

// ---- recognition ----

BgraImage ocr_grayscale_pass(const BgraImage& image) {
    BgraImage out = image;
    const std::size_t whole = out.data.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        std::uint8_t* p = &out.data[i];
        const std::uint32_t b = p[0], g = p[1], r = p[2];
        const std::uint32_t mx = std::max({b, g, r}), mn = std::min({b, g, r});
        const std::uint32_t v =
            mx == 0 || (mx - mn) * 100 < mx * 35 ? (299 * r + 587 * g + 114 * b) / 1000 : mx;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
        p[3] = 255;
    }
    return out;
}

std::expected<OcrOutput, std::string> winocr_recognize(const WinOcr& ocr, const BgraImage& image,
                                                       float scale) {
    const auto started = std::chrono::steady_clock::now();
    const BgraImage grey = ocr.grayscale ? ocr_grayscale_pass(image) : BgraImage{};
    const BgraImage& work = ocr.grayscale ? grey : image;

    float s = std::clamp(scale, 0.5f, 4.0f);
    const float longest = static_cast<float>(std::max(work.width, work.height));
    if (static_cast<float>(ocr.max_image_dimension) < s * longest)
        s = std::max(static_cast<float>(ocr.max_image_dimension) / longest, 0.1f);
    const BgraImage resized = image_scale(work, s);
    const std::vector<std::uint8_t> input = engine_input(resized);
    // The size the engines see, for positions back in the caller's pixels.
    const float sx = work.width ? static_cast<float>(resized.width) / work.width : s;

    const EngineInput in{input, static_cast<int>(resized.width), static_cast<int>(resized.height),
                         sx};

    // Every engine reads at once, one thread each.
    std::vector<std::optional<EngineReading>> readings(ocr.engines.size());
    on_threads(ocr.engines.size(), [&](std::size_t i) {
        const WinOcrEngine& e = ocr.engines[i];
        if (auto lines = engine_lines(e, in, std::nullopt))
            readings[i] = EngineReading{e.script, std::move(*lines)};
    });

    OcrOutput out;
    const bool any = std::ranges::any_of(readings, [](const auto& r) { return r.has_value(); });
    if (!ocr.engines.empty() && !any) {
        if (!std::exchange(*ocr.all_failing, true))
            ocr_log()->warn("every OCR engine failed to read the frame ({}); no text read",
                            fmt::join(winocr_engine_tags(ocr), ", "));
    } else {
        *ocr.all_failing = false;
    }

    // Rows: a line joins the first row whose first line it overlaps enough.
    std::vector<Row> rows;
    for (const auto& reading : readings) {
        if (!reading) continue;
        for (const OcrLine& line : reading->lines) {
            auto row = std::ranges::find_if(rows, [&](const Row& r) {
                return same_row(r.lines.front().second->rect, line.rect);
            });
            if (row == rows.end()) {
                rows.emplace_back();
                row = std::prev(rows.end());
            }
            row->lines.emplace_back(reading->script, &line);
        }
    }

    for (const Row& row : rows) {
        // One merged reading per engine, in engine order.
        std::vector<std::string_view> langs;
        for (const auto& [script, line] : row.lines)
            if (std::ranges::find(langs, line->lang) == langs.end()) langs.push_back(line->lang);
        std::vector<OcrReading> merged;
        for (const std::string_view lang : langs) {
            std::vector<const OcrLine*> group;
            std::optional<OcrScript> script;
            for (const auto& [sc, line] : row.lines)
                if (line->lang == lang) {
                    group.push_back(line);
                    script = sc;
                }
            merged.push_back(merge_group(script, std::move(group)));
        }
        RowLine chosen = row_line(image, merged);
        if (chosen.name_unread) {
            // The row once more on its own, by every engine that read it; taken when the
            // name comes out of it.
            std::vector<OcrReading> again = read_row_again(ocr, in, chosen.box, merged);
            RowLine second = row_line(image, again);
            if (!second.name_unread) chosen = std::move(second);
        }
        out.lines.push_back(std::move(chosen.line));
    }
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [](const OcrLine& a, const OcrLine& b) { return a.rect.y < b.rect.y; });
    out.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    return out;
}

// ---- reading choice ----

std::uint32_t ocr_script_score(std::string_view text, OcrScript script) {
    const ScriptCounts c = script_counts(text);
    // The Latin letters of a channel tag before the name ("[Allies] 老王") are not the
    // name's: counted against it, they would outweigh a two-character CJK name.
    const std::uint32_t latin = script_counts(name_after_tag(text)).latin;
    if (script == OcrScript::cyrillic)
        return cyrillic_distinct_count(text) > 0 && c.cyrillic > latin ? c.cyrillic : 0;
    const std::uint32_t a = script == OcrScript::korean ? c.hangul : c.han + c.kana;
    const bool tagged = std::ranges::any_of(kChannelTagWords, [&](std::string_view w) {
        return text.find(w) != std::string_view::npos;
    });
    if (tagged) return a >= 3 ? a : 2;
    return a < 2 || 2 * a < latin ? 0 : a;
}

std::uint32_t ocr_line_script_score(std::string_view text, std::optional<OcrScript> script) {
    if (!script) return 0;
    const std::string_view t = ocr_strip_speaker(text);
    const ScriptCounts c = script_counts(t);
    switch (*script) {
        case OcrScript::chinese:
            return 2 * c.han >= c.latin ? c.han : 0;
        case OcrScript::japanese: {
            const std::uint32_t v = c.han + c.kana;
            return 2 * v >= c.latin ? v : 0;
        }
        case OcrScript::korean:
            return 2 * c.hangul >= c.latin ? c.hangul : 0;
        case OcrScript::cyrillic: {
            const std::size_t d = cyrillic_distinct_count(t);
            return d > 0 && 4 * d >= c.cyrillic && c.cyrillic >= 2 * c.latin ? c.cyrillic : 0;
        }
    }
    return 0;
}

std::optional<OcrLinePart> winocr_split_by_color(const OcrReading& reading,
                                                 const NameColorSpan& span) {
    const OcrLine& line = reading.line;
    if (line.words.empty()) return std::nullopt;
    const float h = line.rect.h, s0 = span.start_x, sx = span.split_x;
    std::vector<std::string> name, message;
    for (const OcrWord& w : line.words) {
        if (w.x + w.width <= s0 - 5 * h) continue;
        if (w.x < sx && sx < w.x + w.width) {
            if (const auto colon = first_colon(w.text)) {
                name.push_back(w.text.substr(0, colon->first));
                message.push_back(w.text.substr(colon->first + colon->second));
                continue;
            }
        }
        (sx > w.x + w.width / 2 ? name : message).push_back(w.text);
    }
    const std::string speaker = text_collapse_whitespace(ocr_join_words(name));
    const std::string said = text_collapse_whitespace(ocr_join_words(message));
    return OcrLinePart{
        .line = &line,
        .speaker = std::string(text_trim_end_if(speaker, is_separator)),
        .script = reading.script,
        .message = std::string(text_trim_start_if(said, is_separator)),
    };
}

OcrLine winocr_choose_reading(std::span<const OcrReading> readings) {
    const OcrReading* best = nullptr;
    std::uint32_t best_score = 0;
    for (const auto& r : readings) {
        const std::uint32_t score = ocr_line_script_score(r.line.text, r.script);
        if (!r.script || score <= 1) continue;
        const std::uint32_t w = weighted(score, *r.script);
        if (!best || w >= best_score) best = &r, best_score = w;
    }
    if (best) return best->line;

    const auto cleanest = [&](auto&& keep) {
        const OcrReading* pick = nullptr;
        std::int32_t score = 0;
        for (const auto& r : readings) {
            if (!keep(r)) continue;
            const std::int32_t s = ocr_text_score(r.line.text);
            if (!pick || s >= score) pick = &r, score = s;
        }
        return pick;
    };
    if (std::ranges::all_of(readings, [](const OcrReading& r) { return r.script.has_value(); }))
        return cleanest([](const OcrReading&) { return true; })->line;

    const OcrReading* b = cleanest([](const OcrReading& r) { return !r.script; });
    if (garbled_latin(b->line.text)) {
        for (const auto& r : readings) {
            if (r.script != OcrScript::cyrillic) continue;
            const ScriptCounts c = script_counts(ocr_strip_speaker(r.line.text));
            if (c.cyrillic > c.latin) return r.line;
        }
    }
    return b->line;
}

OcrLine winocr_choose_line(std::span<const OcrLinePart> parts,
                           std::span<const OcrReading> message_only, bool color) {
    std::vector<OcrReading> messages;
    for (const auto& p : parts) {
        if (p.message.empty()) continue;
        OcrLine line = *p.line;
        line.text = p.message;
        line.words.clear();
        messages.push_back({p.script, std::move(line)});
    }
    messages.insert(messages.end(), message_only.begin(), message_only.end());
    OcrLine m = winocr_choose_reading(messages);

    const OcrLinePart* speaker = nullptr;
    std::uint32_t best = 0;
    for (const auto& p : parts) {
        if (!p.script) continue;
        const std::uint32_t score = ocr_script_score(p.speaker, *p.script);
        if (score == 0) continue;
        const std::uint32_t w = weighted(score, *p.script);
        if (!speaker || w >= best) speaker = &p, best = w;
    }
    const auto cleanest = [&](bool scriptless_only) {
        const OcrLinePart* pick = nullptr;
        std::int32_t score = 0;
        for (const auto& p : parts) {
            if (p.speaker.empty() || (scriptless_only && p.script)) continue;
            const std::int32_t s = ocr_text_score(p.speaker);
            if (!pick || s >= score) pick = &p, score = s;
        }
        return pick;
    };
    if (!speaker) speaker = cleanest(true);
    if (!speaker) speaker = cleanest(false);

    if (!speaker) {
        if (color) m.split = OcrSplit{"", m.text};
        return m;
    }
    OcrLine line;
    line.text = fmt::format("{}: {}", speaker->speaker, m.text);
    line.lang = m.lang;
    if (color) line.split = OcrSplit{speaker->speaker, m.text};
    line.rect = rect_union(speaker->line->rect, m.rect);
    return line;
}

}  // namespace quillmar::win
