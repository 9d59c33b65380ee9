/*
 * Tests the generic record reader and writer on small local records, apart from the real settings.
 * Each record is described by a RecordInfo specialisation holding its name and its fields, and the
 * readers and writers are driven by that description. Inputs go through the text reader, which
 * reports positions, and through a parsed document and the value reader, which cannot. The
 * remaining tests fix the syntax errors, default and duplicate rules, the nesting limit, number
 * and string formatting, and the written layout.
 */
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/record.hpp"

#include <cfloat>
#include <string>

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Small records shaped like the settings: one with defaults for every field, one whose
// fields are all required.
struct Reply {
    bool auto_enter = false;
    ReplyChannel default_channel = ReplyChannel::team;
    // Lets the tests compare whole records; Sample has no such operator and is compared by its
    // written text.
    bool operator==(const Reply&) const = default;
};

struct Roi {
    // The initialisers only avoid indeterminate values. They do not make the fields optional in
    // JSON, since RecordInfo decides that.
    float x = 0, y = 0, w = 0, h = 0;
};

// Holds one field for each kind the readers distinguish: integer widths, a float, optionals with
// and without a default, a list, a map with enum keys and nested records.
struct Sample {
    std::uint16_t port = 17890;
    std::uint64_t interval_ms = 150;
    std::uint64_t threads = 2;
    float opacity = 0.85f;
    std::optional<std::int32_t> x;
    std::string name = "n";
    // An optional with a default, which shows the difference between a missing key, giving "fb",
    // and null, giving empty.
    std::optional<std::string> fallback = "fb";
    std::optional<Lang> lang;
    std::vector<Lang> langs{Lang::en};
    std::map<GameId, Reply> games;
    Reply reply;
    std::optional<Roi> roi;
};

}  // namespace

// Specialisations of a template cannot be placed inside the unnamed namespace, so that namespace
// is closed before this point and reopened after the last one.
template <>
struct json::RecordInfo<Reply> {
    static constexpr std::string_view name = "Reply";
    // The tuple's order is the order in which fields are written and also the order in which the
    // array form fills them.
    static constexpr auto fields = std::tuple{
        json::field("auto_enter", &Reply::auto_enter),
        json::field("default_channel", &Reply::default_channel),
    };
    // Supplies the values for fields that the input leaves out. Having this function is what makes
    // an incomplete record acceptable.
    static Reply missing_values() { return {}; }
};

// There is no missing_values() here, so every field is required: {"x":1,"w":1} is refused with
// "missing field `y`", and an array needs all 4 elements.
template <>
struct json::RecordInfo<Roi> {
    static constexpr std::string_view name = "Roi";
    static constexpr auto fields = std::tuple{
        json::field("x", &Roi::x),
        json::field("y", &Roi::y),
        json::field("w", &Roi::w),
        json::field("h", &Roi::h),
    };
};

template <>
struct json::RecordInfo<Sample> {
    static constexpr std::string_view name = "Sample";
    // The third argument replaces the type name in error messages. threads is stored as a 64-bit
    // integer like interval_ms, but its refusals say "usize" where the other says "u64".
    static constexpr auto fields = std::tuple{
        json::field("port", &Sample::port),
        json::field("interval_ms", &Sample::interval_ms),
        json::field("threads", &Sample::threads, "usize"),
        json::field("opacity", &Sample::opacity),
        json::field("x", &Sample::x),
        json::field("name", &Sample::name),
        json::field("fallback", &Sample::fallback),
        json::field("lang", &Sample::lang),
        json::field("langs", &Sample::langs),
        json::field("games", &Sample::games),
        json::field("reply", &Sample::reply),
        json::field("roi", &Sample::roi),
    };
    static Sample missing_values() { return {}; }
};

namespace {

using json::from_json;
using json::from_value;

// The text reader's message for `text`, or "" when it reads.
std::string text_error(std::string_view text) {
    // Returning the message as a string makes success and failure comparable in one table, with an
    // empty string standing for a successful read.
    auto r = from_json<Sample>(text);
    return r ? std::string() : r.error().text();
}

// The value reader's message for the document `text`, or "" when it reads.
std::string value_error(std::string_view text) {
    auto doc = json::parse(text);
    // Keeps a mistake in the test's own input from looking like a refusal by the reader.
    if (!doc) return "unparsable test input: " + doc.error().text();
    auto r = from_value<Sample>(*doc);
    return r ? std::string() : r.error().text();
}

// The shared tail of every language refusal. fmt::format puts it behind the rejected word, so the
// list is written once.
constexpr std::string_view kLangs =
    "expected one of `zh`, `zh-tw`, `en`, `ru`, `uk`, `es`, `pt`, `fr`, `de`, `pl`, `tr`, "
    "`fil`, `id`, `vi`, `th`, `ko`, `ja`";

struct Refusal {
    std::string_view input;
    std::string text_reader;   // full message with position
    std::string value_reader;  // message without position ("" = reads)
};

TEST(RecordJson, RefusalsNameTheFormAndPlace) {
    // Columns count from 1 and usually name the last character consumed. In {"lang":"zh-TW"} the
    // value fills columns 9 to 15, so the error is at 15; in {"port":70000} the last digit is at
    // 13. "expected value" points to the first character instead, as with the null at column 29.
    // 18446744073709551616 is one more than a u64 can hold, so it is read as a floating-point
    // number and refused for its type, not its range. 1e2 is refused for its type too, although
    // its value is whole.
    const Refusal cases[] = {
        {R"({"lang":"zh-TW"})", fmt::format("unknown variant `zh-TW`, {} at line 1 column 15", kLangs),
         fmt::format("unknown variant `zh-TW`, {}", kLangs)},
        {R"({"lang":"ZH"})", fmt::format("unknown variant `ZH`, {} at line 1 column 12", kLangs),
         fmt::format("unknown variant `ZH`, {}", kLangs)},
        {R"({"lang":" en"})", fmt::format("unknown variant ` en`, {} at line 1 column 13", kLangs),
         fmt::format("unknown variant ` en`, {}", kLangs)},
        {R"({"reply":{"default_channel":"party"}})",
         "unknown variant `party`, expected `team` or `all` at line 1 column 35",
         "unknown variant `party`, expected `team` or `all`"},
        {R"({"reply":{"default_channel":{"team":1}}})",
         "invalid type: integer `1`, expected unit at line 1 column 37",
         "invalid type: integer `1`, expected unit"},
        {R"({"reply":{"default_channel":{"team":null,"all":null}}})",
         "expected value at line 1 column 40", "invalid value: map, expected map with a single key"},
        {R"({"reply":{"default_channel":{}}})", "expected value at line 1 column 30",
         "invalid value: map, expected map with a single key"},
        {R"({"reply":{"default_channel":5}})", "expected value at line 1 column 29",
         "invalid type: integer `5`, expected string or map"},
        {R"({"reply":{"default_channel":null}})", "expected value at line 1 column 29",
         "invalid type: null, expected string or map"},
        {R"({"reply":[true,"all",5]})", "trailing characters at line 1 column 22",
         "invalid length 3, expected fewer elements in array"},
        {R"({"reply":{"auto_enter":5}})",
         "invalid type: integer `5`, expected a boolean at line 1 column 24",
         "invalid type: integer `5`, expected a boolean"},
        {R"({"reply":null})", "invalid type: null, expected struct Reply at line 1 column 13",
         "invalid type: null, expected struct Reply"},
        {R"({"reply":"x"})", "invalid type: string \"x\", expected struct Reply at line 1 column 12",
         "invalid type: string \"x\", expected struct Reply"},
        {R"({"roi":[0.1,0.2,0.3]})",
         "invalid length 3, expected struct Roi with 4 elements at line 1 column 20",
         "invalid length 3, expected struct Roi with 4 elements"},
        {R"({"roi":[0,0,1,1,1]})", "trailing characters at line 1 column 17",
         "invalid length 5, expected fewer elements in array"},
        {R"({"roi":[0,0,null,1]})", "invalid type: null, expected f32 at line 1 column 16",
         "invalid type: null, expected f32"},
        {R"({"roi":{"x":1,"w":1}})", "missing field `y` at line 1 column 20", "missing field `y`"},
        {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13",
         "invalid value: integer `70000`, expected u16"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10",
         "invalid value: integer `-1`, expected u16"},
        {R"({"interval_ms":150.0})",
         "invalid type: floating point `150.0`, expected u64 at line 1 column 20",
         "invalid type: floating point `150.0`, expected u64"},
        {R"({"interval_ms":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 18",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"interval_ms":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"threads":"2"})", "invalid type: string \"2\", expected usize at line 1 column 14",
         "invalid type: string \"2\", expected usize"},
        {R"({"x":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"x":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 8",
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12",
         "invalid type: null, expected a string"},
        {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12",
         "invalid type: boolean `true`, expected a string"},
        {R"({"langs":"en"})", "invalid type: string \"en\", expected a sequence at line 1 column 13",
         "invalid type: string \"en\", expected a sequence"},
        {R"({"langs":["en","EN"]})", fmt::format("unknown variant `EN`, {} at line 1 column 19", kLangs),
         fmt::format("unknown variant `EN`, {}", kLangs)},
        {R"({"games":null})", "invalid type: null, expected a map at line 1 column 13",
         "invalid type: null, expected a map"},
        {R"({"games":{"xbox":{}}})",
         "unknown variant `xbox`, expected one of `dota2`, `cs2`, `lol` at line 1 column 16",
         "unknown variant `xbox`, expected one of `dota2`, `cs2`, `lol`"},
        {R"({"opacity":null})", "invalid type: null, expected f32 at line 1 column 15",
         "invalid type: null, expected f32"},
        // A float that is infinite as a 32-bit float could only be written back as null.
        {R"({"opacity":1e39})", "invalid value: floating point `1e39`, expected f32 at line 1 column 15",
         "invalid value: floating point `1e39`, expected f32"},
        {R"({"opacity":-3.4028236e38})",
         "invalid value: floating point `-3.4028236e38`, expected f32 at line 1 column 24",
         "invalid value: floating point `-3.4028236e38`, expected f32"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4",
         "invalid type: null, expected struct Sample"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error(c.input), c.text_reader) << c.input;
        EXPECT_EQ(value_error(c.input), c.value_reader) << c.input;
    }
}

TEST(RecordJson, SyntaxErrorsOfTheTextReader) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"port":1,})", "trailing comma at line 1 column 11"},
        {R"({"langs":["en",]})", "trailing comma at line 1 column 16"},
        {R"({"port":})", "expected value at line 1 column 9"},
        {R"({"port" 1})", "expected `:` at line 1 column 9"},
        {R"({"port":1 "x":2})", "expected `,` or `}` at line 1 column 11"},
        {R"({port:1})", "key must be a string at line 1 column 2"},
        {"{/*c*/}", "key must be a string at line 1 column 2"},
        {R"({"port":01})", "invalid number at line 1 column 10"},
        {R"({"port":1.})", "invalid number at line 1 column 11"},
        {R"({"port":-})", "invalid number at line 1 column 10"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"name":nul})", "expected ident at line 1 column 12"},
        {R"({"opacity":1e400})", "number out of range at line 1 column 16"},
        {"{\n  \"port\": 70000\n}", "invalid value: integer `70000`, expected u16 at line 2 column 15"},
        {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        // A skipped value must be well-formed JSON all the same.
        {R"({"zz":{"a":[1,2,}]}})", "expected value at line 1 column 17"},
        {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
    };
    for (const auto& [input, message] : cases) EXPECT_EQ(text_error(input), message) << input;
}

TEST(RecordJson, MissingNullAndDefaults) {
    // All four forms leave every known field missing. "Port" differs in case from the real name,
    // so it is skipped just like "zz" with its nested value.
    for (std::string_view empty : {"{}", "[]", " { } \n", R"({"Port":1,"zz":{"a":[1,{"b":null}]}})"}) {
        auto r = from_json<Sample>(empty);
        ASSERT_TRUE(r) << empty << ": " << r.error().text();
        EXPECT_EQ(r->port, 17890);
        EXPECT_EQ(r->fallback, "fb");
        EXPECT_EQ(r->langs, std::vector<Lang>{Lang::en});
    }
    // null is absent for an optional field; a missing key keeps the default.
    auto r = from_json<Sample>(R"({"fallback":null,"lang":null,"x":-7,"langs":["en","en"]})");
    ASSERT_TRUE(r) << r.error().text();
    // Null clears the default "fb", whereas the empty inputs above kept it.
    EXPECT_EQ(r->fallback, std::nullopt);
    EXPECT_EQ(r->lang, std::nullopt);
    EXPECT_EQ(r->x, -7);
    // The list replaces the default {en} and is not appended to it, which would give three
    // entries.
    EXPECT_EQ(r->langs, (std::vector<Lang>{Lang::en, Lang::en}));

    // The array form fills the fields in order and defaults the rest.
    auto reply = from_json<Reply>("[true]");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Reply{true, ReplyChannel::team}));
    // Built with json::array because a plain braced list has rules of its own for turning into
    // arrays or objects.
    auto reply_value = from_value<Reply>(nlohmann::json::array({true}));
    ASSERT_TRUE(reply_value);
    EXPECT_EQ(*reply_value, *reply);

    // The one-member object form of an enum, in both readers.
    auto channel = from_json<Reply>(R"({"default_channel":{"all":null}})");
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->default_channel, ReplyChannel::all);
    // The nested braces build {"default_channel":{"all":null}}, the same document as the text
    // above.
    auto channel_value = from_value<Reply>(nlohmann::json{{"default_channel", {{"all", nullptr}}}});
    ASSERT_TRUE(channel_value);
    EXPECT_EQ(channel_value->default_channel, ReplyChannel::all);

    auto zh_tw = from_json<Sample>(R"({"lang":"zh-tw"})");
    ASSERT_TRUE(zh_tw);
    EXPECT_EQ(zh_tw->lang, Lang::zh_tw);
}

TEST(RecordJson, DuplicateKeysFailInRecordsButNotInMaps) {
    // Column 16 is the closing quote of the second "port", so the name alone triggers the refusal
    // before the value is read.
    EXPECT_EQ(text_error(R"({"port":1,"port":2})"), "duplicate field `port` at line 1 column 16");
    EXPECT_EQ(text_error(R"({"roi":{"x":1,"y":1,"x":1,"w":1,"h":1}})"),
              "duplicate field `x` at line 1 column 23");
    // A parsed value holds the later member, so the value reader takes it.
    auto doc = json::parse(R"({"port":1,"port":2})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(from_value<Sample>(*doc)->port, 2);
    // Map keys given twice: the later entry wins.
    auto r = from_json<Sample>(R"({"games":{"lol":{"auto_enter":true},"lol":{}}})");
    ASSERT_TRUE(r) << r.error().text();
    // The second entry starts from a fresh Reply, so the auto_enter given in the first one does
    // not carry over.
    EXPECT_EQ(r->games.at(GameId::lol), Reply{});
}

TEST(RecordJson, NestingLimitCountsReadValuesOnly) {
    // Builds well-formed nested arrays, for example [[[]]] for a depth of 3.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(128)));
    // One level past the limit of 128. The error comes at the 129th opening bracket, before
    // anything deeper is looked at.
    auto deep = json::parse(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // Skipped under an unknown key, depth is not limited.
    auto skipped = from_json<Sample>(R"({"unknown":)" + nested(200) + R"(,"port":1})");
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(skipped->port, 1);
    // Deep enough that using a stack frame for each level could exhaust the stack, so skipping
    // must not recurse per level.
    auto huge = from_json<Sample>(R"({"unknown":)" + nested(100000) + "}");
    EXPECT_TRUE(huge);
}

TEST(RecordJson, FloatForms) {
    Sample s;
    s.opacity = 0.85f;
    EXPECT_NE(json::to_json(s).find(R"("opacity":0.85,)"), std::string::npos);
    // The text writer prints the shortest digits that identify the float, while the value form
    // stores it as a double and so shows the digits of the float's actual value.
    const auto value = json::to_value(s);
    EXPECT_EQ(json::dump(value["opacity"]), "0.8500000238418579");

    auto one = from_json<Sample>(R"({"opacity":1})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->opacity, 1.0f);
    EXPECT_NE(json::to_json(*one).find(R"("opacity":1.0,)"), std::string::npos);

    // Just above the largest float, but rounding to it: taken.
    for (std::string_view near_max : {"3.4028235e38", "3.40282356e38"}) {
        // The doubled braces are fmt escapes for the literal braces of the JSON object.
        auto r = from_json<Sample>(fmt::format(R"({{"opacity":{}}})", near_max));
        ASSERT_TRUE(r) << near_max;
        // 3.40282356e38 lies above FLT_MAX but is nearer to it than to the next step, so it rounds
        // down and is accepted. 3.4028236e38 in the refusals would round to infinity.
        EXPECT_EQ(r->opacity, FLT_MAX);
    }

    // Fixes where the writer changes notation. Floats stay plain at 0.000001 and 1250000000000.0
    // but use an exponent at 1e-7 and 1.25e13. Whole numbers in plain notation get ".0", and
    // negative zero keeps its sign. The last entry is the smallest positive float, for which one
    // digit is enough.
    const std::pair<float, std::string_view> forms[] = {
        {0.0f, "0.0"},       {-0.0f, "-0.0"},        {1.5f, "1.5"},   {2.0f, "2.0"},
        {0.28f, "0.28"},     {1e-7f, "1e-7"},        {1e-6f, "0.000001"}, {1e20f, "1e20"},
        {123456.7f, "123456.7"}, {1.25e12f, "1250000000000.0"}, {1.25e13f, "1.25e13"},
        {-17.5f, "-17.5"},   {FLT_MAX, "3.4028235e38"}, {1.4e-45f, "1e-45"},
    };
    for (const auto& [f, text] : forms) {
        // A new string for each case, because append_f32 adds to what is already there.
        std::string out;
        json::append_f32(out, f);
        EXPECT_EQ(out, text);
        // Proves that the short text loses nothing. Negative zero compares equal to zero, so its
        // sign is covered only by the text check above.
        EXPECT_EQ(json::from_json<float>(out), f) << text;
    }
    // The limits differ from those for floats: 0.000001 is already written as 1e-6 here, while
    // 1234567890123456.0 stays plain and 1e16 does not.
    const std::pair<double, std::string_view> doubles[] = {
        {150.0, "150.0"}, {1e16, "1e16"}, {1234567890123456.0, "1234567890123456.0"},
        {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {0.2800000011920929, "0.2800000011920929"},
    };
    for (const auto& [d, text] : doubles) {
        std::string out;
        json::append_f64(out, d);
        EXPECT_EQ(out, text);
    }
    // Not finite: written as null.
    EXPECT_EQ(json::to_json(std::numeric_limits<float>::infinity()), "null");
    // JSON has no notation for NaN or infinity, so both writers fall back to null. A float field
    // refuses null, so such a value cannot be read back.
    EXPECT_EQ(json::to_value(std::numeric_limits<float>::quiet_NaN()), nullptr);
}

TEST(RecordJson, StringEscapes) {
    EXPECT_EQ(json::to_json(std::string("a\tb\x01/é\"\\\b\f\n\r\x1f\x7f")),
              "\"a\\tb\\u0001/é\\\"\\\\\\b\\f\\n\\r\\u001f\x7f\"");
    auto read = from_json<std::string>(R"("\u00e9\ud83d\ude00\/\n\"")");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "é😀/\n\"");
}

TEST(RecordJson, WritersKeepDeclarationOrderAndPrettyLayout) {
    Sample s;
    // lol is inserted before dota2, yet the expected text lists dota2 first, because the map is
    // ordered by its enum key.
    s.games[GameId::lol] = Reply{};
    s.games[GameId::dota2] = Reply{true, ReplyChannel::all};
    // The default list is not empty, so clearing it checks that an empty list is written as [] and
    // not left out. Left out, it would read back as the default.
    s.langs.clear();
    EXPECT_EQ(json::to_json(s),
              R"({"port":17890,"interval_ms":150,"threads":2,"opacity":0.85,"x":null,"name":"n",)"
              R"("fallback":"fb","lang":null,"langs":[],"games":{"dota2":{"auto_enter":true,)"
              R"("default_channel":"all"},"lol":{"auto_enter":false,"default_channel":"team"}},)"
              R"("reply":{"auto_enter":false,"default_channel":"team"},"roi":null})");
    Reply r;
    EXPECT_EQ(json::to_json_pretty(r), "{\n  \"auto_enter\": false,\n  \"default_channel\": \"team\"\n}");
    // Empty containers stay on one line even in the pretty form; non-empty ones put each element
    // on its own line, indented by two spaces.
    EXPECT_EQ(json::to_json_pretty(std::map<GameId, Reply>{}), "{}");
    EXPECT_EQ(json::to_json_pretty(std::vector<Lang>{Lang::en, Lang::ja}), "[\n  \"en\",\n  \"ja\"\n]");

    // The value form sorts keys; read back it gives the same record.
    s.games[GameId::cs2] = Reply{};
    const auto value = json::to_value(s);
    EXPECT_EQ(json::dump(value["games"]),
              R"({"cs2":{"auto_enter":false,"default_channel":"team"},"dota2":{"auto_enter":true,)"
              R"("default_channel":"all"},"lol":{"auto_enter":false,"default_channel":"team"}})");
    auto back = from_value<Sample>(value);
    ASSERT_TRUE(back) << back.error().text();
    // Sample has no equality operator, so the two records are compared by what they write. This
    // also shows that the sorted keys of the value form do not affect the result.
    EXPECT_EQ(json::to_json(*back), json::to_json(s));
    auto back_text = from_json<Sample>(json::to_json_pretty(s));
    ASSERT_TRUE(back_text);
    EXPECT_EQ(json::to_json(*back_text), json::to_json(s));
}

TEST(RecordJson, TrailingTextAfterTheTopLevelValue) {
    // The position is that of the first character that is not whitespace after the value: the x in
    // column 4 here, and the second opening brace in column 3 below.
    EXPECT_EQ(text_error("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(text_error("{}{}"), "trailing characters at line 1 column 3");
    // Whitespace of all four JSON kinds may follow the value; the empty string means that the text
    // was read.
    EXPECT_EQ(text_error("{}  \n\t\r\n "), "");
}

}  // namespace
}  // namespace quillmar
