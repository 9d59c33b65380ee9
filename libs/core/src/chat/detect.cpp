#include "quillmar/core/chat/detect.hpp"

#include <fmt/format.h>
#include <textcat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/embed.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar {
namespace embedded {
// The fingerprints of the trigram identifier and its configuration (generated).
const EmbeddedFolder& textcat();
}  // namespace embedded

namespace {

// ---- marker characters ----

// Position by position the Traditional and the Simplified form of one character.
constexpr std::u32string_view kTraditionalMarkers =
    U"這們說對會個為來時還沒麼嗎讓給錢點開關買賣隊員戰鬥經驗觀聽見覺現實際國語門問間題頭體發電話幫"
    U"謝輸贏殺擊選號樣傳線練場進";
constexpr std::u32string_view kSimplifiedMarkers =
    U"这们说对会个为来时还没么吗让给钱点开关买卖队员战斗经验观听见觉现实际国语门问间题头体发电话帮"
    U"谢输赢杀击选号样传线练场进";
static_assert(kTraditionalMarkers.size() == 59 && kSimplifiedMarkers.size() == 59);

constexpr std::u32string_view kUkrainianMarkers = U"єіїґ";
constexpr std::u32string_view kRussianMarkers = U"ъыэё";

constexpr bool is_in(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

// ---- Latin detector data ----

constexpr std::size_t kLangCount = enum_count<Lang>();

// The ten stop-word lists, in the order they are searched.
struct StopList {
    Lang lang;
    std::span<const std::string_view> words;
};

constexpr std::string_view kStopEn[] = {
    "the",  "you",  "your",  "youre", "is",   "are",    "why",  "what", "where", "dont",  "cant",
    "can",  "just", "my",    "me",    "we",   "they",   "this", "that", "here",  "there", "need",
    "help", "stop", "wait",  "guys",  "team", "please", "pls",  "plz",  "and",   "with",  "for",
    "him",  "her",  "play",  "dude",  "now",  "have",   "has",  "got",  "it",    "was",   "will",
    "not",  "know", "again", "how",   "when", "lets",   "come", "i",    "im",    "ill",   "ur",
    "u",    "be",   "been",  "do",    "did",  "of",     "to"};
constexpr std::string_view kStopEs[] = {
    "que",      "porque", "por",    "para",    "pero",   "como",   "vamos",   "ayuda",
    "ayudame",  "mierda", "puta",   "joder",   "wey",    "guey",   "weon",    "pendejo",
    "el",       "los",    "las",    "mi",      "tu",     "eres",   "estoy",   "esta",
    "hay",      "nada",   "todo",   "malo",    "bueno",  "juega",  "jugar",   "manco",
    "gracias",  "xfa",    "dejen",  "tiene",   "tengo",  "nunca",  "siempre", "ustedes",
    "nosotros", "donde",  "cuando", "todavia", "peleen", "pelear", "vayan",   "ya",
    "del",      "con",    "una",    "un",      "plata",  "jungla"};
constexpr std::string_view kStopPt[] = {
    "nao",   "voce", "vc",    "vcs",   "mano",   "porra",    "caralho", "cara", "ta",
    "tao",   "pra",  "pro",   "meu",   "minha",  "seu",      "sua",     "isso", "aqui",
    "ajuda", "joga", "jogar", "burro", "lixo",   "obrigado", "vlw",     "mds",  "fdp",
    "pqp",   "vai",  "bora",  "nosso", "nossa",  "eles",     "ele",     "de",   "do",
    "da",    "uma",  "sem",   "tem",   "morreu", "novo",     "compra",  "para", "ai"};
constexpr std::string_view kStopFil[] = {
    "ang",       "ng",    "mga",  "naman", "lang",   "po",   "yung",   "sa",   "ko",
    "mo",        "ka",    "ako",  "ikaw",  "siya",   "tayo", "kayo",   "sila", "wag",
    "huwag",     "bakit", "ano",  "sige",  "tara",   "bobo", "tanga",  "gago", "tangina",
    "putangina", "pakyu", "ulol", "laro",  "galing", "kasi", "talaga", "dito", "diyan",
    "wala",      "hindi", "oo",   "natin", "namin",  "muna", "puro",   "si",   "may",
    "na",        "nang",  "yun",  "pre",   "tol",    "lods", "silang", "isa"};
constexpr std::string_view kStopFr[] = {
    "je",    "il",   "nous",     "vous",  "les",    "des",  "une",  "pas",   "est",
    "cest",  "mais", "pourquoi", "merde", "putain", "gros", "wesh", "mdr",   "ptdr",
    "trop",  "oui",  "avec",     "sur",   "dans",   "moi",  "toi",  "jouer", "nul",
    "allez", "fais", "tous",     "ton",   "ta",     "mon",  "quoi", "bah"};
constexpr std::string_view kStopDe[] = {
    "ich",   "nicht", "und",  "das",  "ist",   "du",       "wir",   "ihr",   "bitte",
    "warum", "was",   "mit",  "kein", "keine", "scheisse", "digga", "alter", "noch",
    "auch",  "bin",   "hast", "habe", "geh",   "komm",     "wie",   "schon", "nur",
    "jetzt", "mal",   "doch", "oder", "aber",  "hier",     "danke"};
constexpr std::string_view kStopPl[] = {
    "nie", "jest", "sie", "co",  "ty",   "ja",  "kurwa", "gdzie", "czemu", "dzieki", "bez",   "tak",
    "juz", "jak",  "ale", "mam", "masz", "idz", "chodz", "grac",  "debil", "spoko",  "ziomek"};
constexpr std::string_view kStopTr[] = {"ne",   "bu",    "ben", "sen",      "degil", "yok",
                                        "var",  "neden", "abi", "kardesim", "amk",   "hadi",
                                        "lan",  "bir",   "cok", "iyi",      "gel",   "git",
                                        "oyna", "oyun",  "aq",  "kanka",    "sagol", "tamam"};
constexpr std::string_view kStopId[] = {
    "aku", "kamu", "kau",  "dia",  "kita",  "kami", "mereka", "tidak",  "gak",    "ga",     "nggak",
    "apa", "ini",  "itu",  "yang", "dan",   "bang", "anjir",  "anjing", "goblok", "tolong", "ayo",
    "gas", "sih",  "dong", "udah", "sudah", "mau",  "bisa",   "jangan", "lagi",   "makasih"};
constexpr std::string_view kStopVi[] = {
    "khong", "duoc", "cua", "tao",  "oi",  "gi",  "vay", "nay",  "danh", "chet", "ngu", "vl", "vcl",
    "dm",    "clm",  "roi", "chua", "dau", "nhe", "nha", "thoi", "minh", "ban",  "cam", "on"};
static_assert(std::size(kStopEn) == 62 && std::size(kStopEs) == 54 && std::size(kStopPt) == 45 &&
              std::size(kStopFil) == 53 && std::size(kStopFr) == 35 && std::size(kStopDe) == 34 &&
              std::size(kStopPl) == 23 && std::size(kStopTr) == 24 && std::size(kStopId) == 32 &&
              std::size(kStopVi) == 25);

constexpr StopList kStopLists[] = {
    {Lang::en, kStopEn}, {Lang::es, kStopEs}, {Lang::pt, kStopPt}, {Lang::fil, kStopFil},
    {Lang::fr, kStopFr}, {Lang::de, kStopDe}, {Lang::pl, kStopPl}, {Lang::tr, kStopTr},
    {Lang::id, kStopId}, {Lang::vi, kStopVi},
};

// Each stop word with the languages of every list that holds it.
const std::unordered_map<std::string_view, std::bitset<kLangCount>>& stop_words() {
    static const auto table = [] {
        std::unordered_map<std::string_view, std::bitset<kLangCount>> t;
        for (const auto& list : kStopLists) {
            for (std::string_view w : list.words) t[w].set(static_cast<std::size_t>(list.lang));
        }
        return t;
    }();
    return table;
}

// Scores per language; a language has an entry once anything was added to it.
class Scores {
  public:
    void add(Lang lang, float value) {
        const auto i = static_cast<std::size_t>(lang);
        present_.set(i);
        score_[i] += value;
    }

    DetectedLang verdict() const {
        if (present_.none()) return {};
        std::size_t best = kLangCount;
        for (std::size_t i = 0; i < kLangCount; ++i) {
            if (present_[i] && (best == kLangCount || score_[i] > score_[best])) best = i;
        }
        const float s1 = score_[best];
        const Lang top = static_cast<Lang>(best);
        if (present_.count() == 1) return {top, std::min(0.45f + 0.12f * s1, 0.9f)};
        float s2 = 0.0f;
        bool has_s2 = false;
        for (std::size_t i = 0; i < kLangCount; ++i) {
            if (present_[i] && i != best && (!has_s2 || score_[i] > s2)) {
                s2 = score_[i];
                has_s2 = true;
            }
        }
        if (s1 >= 2.0f && s1 >= 1.8f * s2) return {top, std::min(0.5f + 0.1f * (s1 - s2), 0.9f)};
        if (s1 > s2) return {top, 0.4f};
        return {};
    }

  private:
    std::array<float, kLangCount> score_{};
    std::bitset<kLangCount> present_;
};

// Scores added per occurrence of a letter of the lower-cased text.
struct Weight {
    Lang lang;
    float value;
};
struct CharWeights {
    std::u32string_view chars;
    std::size_t count;
    std::array<Weight, 3> adds;
};
constexpr CharWeights kCharWeights[] = {
    {U"¡¿ñ", 1, {{{Lang::es, 1.5f}}}},
    {U"ß", 1, {{{Lang::de, 2.0f}}}},
    {U"àèëîïùûœ", 1, {{{Lang::fr, 0.75f}}}},
    {U"âêô", 2, {{{Lang::pt, 0.5f}, {Lang::fr, 0.5f}}}},
    {U"ãõ", 1, {{{Lang::pt, 1.5f}}}},
    {U"ä", 1, {{{Lang::de, 1.0f}}}},
    {U"ç", 3, {{{Lang::pt, 1.0f}, {Lang::fr, 0.5f}, {Lang::tr, 0.5f}}}},
    {U"öü", 2, {{{Lang::de, 0.75f}, {Lang::tr, 0.75f}}}},
    {U"ăđơư", 1, {{{Lang::vi, 2.0f}}}},
    {U"ąęłńśźż", 1, {{{Lang::pl, 1.5f}}}},
    {U"ğış", 1, {{{Lang::tr, 2.0f}}}},
};

void add_char_weights(Scores& s, char32_t c) {
    if (c < U'¡') return;
    if (c >= 0x1EA0 && c <= 0x1EF9) {  // Vietnamese letters with tone marks
        s.add(Lang::vi, 1.5f);
        return;
    }
    for (const auto& w : kCharWeights) {
        if (!is_in(w.chars, c)) continue;
        for (std::size_t i = 0; i < w.count; ++i) s.add(w.adds[i].lang, w.adds[i].value);
        return;
    }
}

// A word without accents and apostrophes: NFD with the combining marks U+0300–U+036F
// dropped, and đ ı ł, which do not decompose, replaced by d i l.
void clean_word(std::string_view word, std::string& out) {
    out.clear();
    const bool ascii = std::ranges::all_of(word, [](char b) { return (b & 0x80) == 0; });
    const std::string decomposed = ascii ? std::string() : text_nfd(word);
    for_each_char(ascii ? word : std::string_view(decomposed), [&](char32_t c) {
        if (c == U'\'' || (c >= 0x300 && c <= 0x36F)) return;
        if (c == U'đ') c = U'd';
        if (c == U'ı') c = U'i';
        if (c == U'ł') c = U'l';
        utf8_append(out, c);
    });
}

// ---- trigram identifier ----

// libexttextcat's penalty for an n-gram missing from a language's fingerprint.
constexpr float kMaxOutOfPlace = 400.0f;
// The best score at which a text counts as fully evidenced: about 50 missing n-grams'
// worth, which a sentence of five or six words reaches.
constexpr float kEvidenceScore = 50 * kMaxOutOfPlace;

// The answers of the identifier, by the names our configuration gives them.
std::optional<Lang> lang_of_answer(std::string_view name) {
    if (name == "tl") return Lang::fil;
    return enum_from_word<Lang>(name);
}

// One libexttextcat handle. A handle keeps per-call state, so every thread has its own.
// The library reads fingerprints only from files: they are written once per handle
// into a fresh temporary folder of our own, read, and deleted again.
class TrigramIdentifier {
  public:
    TrigramIdentifier() { load(); }
    ~TrigramIdentifier() {
        if (candidates_ != nullptr) textcat_ReleaseClassifyFullOutput(handle_, candidates_);
        if (handle_ != nullptr) textcat_Done(handle_);
    }
    TrigramIdentifier(const TrigramIdentifier&) = delete;
    TrigramIdentifier& operator=(const TrigramIdentifier&) = delete;

    DetectedLang identify(std::string_view text) {
        if (handle_ == nullptr) return {};
        buffer_.assign(text);  // the library reads up to a NUL
        const int n = textcat_ClassifyFull(handle_, buffer_.c_str(), buffer_.size(), candidates_);
        // n ≤ 0: too short, or more than five languages within 3 % of the best.
        if (n <= 0) return {};
        const auto lang = lang_of_answer(candidates_[0].name);
        if (!lang) return {};
        // Confidence = margin × evidence, both from the scores. A score is the summed
        // out-of-place distance of the text's n-grams (lower is better; a missing n-gram
        // costs kMaxOutOfPlace), and the library returns only the candidates within 3 % of
        // the best. Margin: the share of that 3 % window separating the best from the
        // runner-up (1 when no rival is inside it; a tie gives no answer). Evidence: the
        // best score in units of kEvidenceScore, capped at 1 — a score grows with the
        // amount of text, and a few short words match every language about equally badly.
        const float s1 = static_cast<float>(candidates_[0].score);
        if (s1 <= 0.0f) return {};
        float margin = 1.0f;
        if (n > 1) {
            const float s2 = static_cast<float>(candidates_[1].score);
            if (s2 <= s1) return {};
            margin = std::min((s2 - s1) / (0.03f * s1), 1.0f);
        }
        const float evidence = std::min(s1 / kEvidenceScore, 1.0f);
        return {*lang, margin * evidence};
    }

  private:
    void load() {
        namespace fs = std::filesystem;
        const auto dir = make_private_folder();
        if (!dir) {
            fail("cannot create a temporary folder");
            return;
        }
        const auto& folder = embedded::textcat();
        bool written = true;
        for (std::string_view name : folder.paths()) {
            const auto bytes = folder.find(name);
            // Exclusive creation: a name someone placed in the folder before its
            // permissions were narrowed (a link to one of the user's files) is never
            // written through; the identifier is then unavailable instead.
            std::ofstream out(*dir / name, std::ios::binary | std::ios::noreplace);
            out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            written = written && out.good();
        }
        if (written) {
            const std::string conf = (*dir / "languages.conf").string();
            handle_ = special_textcat_Init(conf.c_str(), (dir->string() + "/").c_str());
        }
        std::error_code ec;
        fs::remove_all(*dir, ec);
        if (handle_ == nullptr) {
            fail(written ? "the fingerprints do not load" : "cannot write the fingerprints");
            return;
        }
        candidates_ = textcat_GetClassifyFullOutput(handle_);
    }

    // A new folder of our own under the system's temporary folder: creating it fails when
    // the name exists, so nobody can have prepared it (or links in it) beforehand.
    static std::optional<std::filesystem::path> make_private_folder() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return std::nullopt;
        std::random_device random;
        for (int attempt = 0; attempt < 8; ++attempt) {
            fs::path dir = base / fmt::format("quillmar-textcat-{:08x}{:08x}", random(), random());
            if (fs::create_directory(dir, ec)) {
                fs::permissions(dir, fs::perms::owner_all, ec);
                return dir;
            }
        }
        return std::nullopt;
    }

    static void fail(std::string_view why) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            logger("quillmar_core::detect")
                ->error("trigram language identifier unavailable: {}", why);
        }
    }

    void* handle_ = nullptr;
    candidate_t* candidates_ = nullptr;
    std::string buffer_;
};

}  // namespace

ScriptCounts script_counts(std::string_view text) {
    ScriptCounts n;
    for_each_char(text, [&](char32_t c) {
        if (is_han(c)) {
            ++n.han;
        } else if (is_kana(c)) {
            ++n.kana;
        } else if (is_hangul(c)) {
            ++n.hangul;
        } else if (c >= 0x0400 && c <= 0x052F) {
            ++n.cyrillic;
        } else if (c >= 0x0E01 && c <= 0x0E5B) {
            ++n.thai;
        } else if ((c < 0x80 && is_letter(c)) ||
                   (((c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF)) && is_letter(c))) {
            ++n.latin;
        }
    });
    return n;
}

Lang detect_cyrillic_lang(std::string_view text) {
    std::size_t uk = 0;
    std::size_t ru = 0;
    for_each_char(text_to_lower(text), [&](char32_t c) {
        uk += is_in(kUkrainianMarkers, c) ? 1 : 0;
        ru += is_in(kRussianMarkers, c) ? 1 : 0;
    });
    return ru < uk ? Lang::uk : Lang::ru;
}

DetectedLang detect_latin_lang(std::string_view text) {
    const std::string lower = text_to_lower(text);
    Scores scores;
    for_each_char(lower, [&](char32_t c) { add_char_weights(scores, c); });

    std::size_t words = 0;
    std::string word;
    any_run_of(
        lower, [](char32_t c) { return is_alnum(c) || c == U'\''; },
        [&](std::string_view run) {
            ++words;
            clean_word(run, word);
            if (word.starts_with("kkk")) {
                scores.add(Lang::pt, 2.0f);
            } else if (word.starts_with("jaja") || word.starts_with("jsjs")) {
                scores.add(Lang::es, 2.0f);
            }
            if (const auto it = stop_words().find(word); it != stop_words().end()) {
                for (const auto& list : kStopLists) {
                    if (it->second[static_cast<std::size_t>(list.lang)]) {
                        scores.add(list.lang, 1.0f);
                    }
                }
            }
            if (word.size() >= 6 && (word.starts_with("mag") || word.starts_with("nag"))) {
                scores.add(Lang::fil, 0.5f);
            }
            return false;
        });

    if (words >= 3) {
        if (const auto guess = trigram_identify(text); guess.lang) {
            const float p = guess.confidence;
            scores.add(*guess.lang, p > 0.9f ? p * 2.0f : p * 0.75f);
        }
    }
    return scores.verdict();
}

DetectedLang trigram_identify(std::string_view text) {
    thread_local TrigramIdentifier identifier;
    return identifier.identify(text);
}

DetectedLang detect_lang(std::string_view text) {
    const ScriptCounts n = script_counts(text);
    const std::uint64_t h = n.han, k = n.kana, g = n.hangul, c = n.cyrillic, t = n.thai,
                        l = n.latin;
    const std::uint64_t others = h + k + g + c + t;
    const float sure = l == 0 ? 0.95f : 0.85f;
    if (others + l == 0) return {};
    if (k > 0 && h + k >= l) return {Lang::ja, 0.95f};
    if (g > 0 && 2 * g >= l) return {Lang::ko, 0.95f};
    if (t > 0 && 2 * t >= l) return {Lang::th, sure};
    if (h > 0 && 2 * h >= l) {
        std::size_t traditional = 0;
        std::size_t simplified = 0;
        for_each_char(text, [&](char32_t ch) {
            traditional += is_in(kTraditionalMarkers, ch) ? 1 : 0;
            simplified += is_in(kSimplifiedMarkers, ch) ? 1 : 0;
        });
        return {traditional > simplified ? Lang::zh_tw : Lang::zh, sure};
    }
    if (c > 0 && c >= l) return {detect_cyrillic_lang(text), sure};
    if (others > l) return {};
    return detect_latin_lang(text);
}

}  // namespace quillmar
