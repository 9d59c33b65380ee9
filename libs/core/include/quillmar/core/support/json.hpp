// The JSON reader and writer under every record codec.
//
// - `TextReader`: a strict RFC 8259 pull reader over JSON text. It reports every error
//   with the line and column where reading stopped, so records can be read straight
//   from text (duplicate keys seen, nesting counted, trailing text refused).
// - `Writer`: compact or pretty (two-space indent) text, with the string escapes and
//   number forms below.
// - `parse` / `dump`: a whole document to and from a `nlohmann::json` value.
//
// Number forms: integers in plain decimal; floats in the shortest text that reads back
// as the same value of their own width, a whole number keeping ".0" (1.0), large and
// small magnitudes with an exponent without plus sign or leading zeros (1e-7, 1e20);
// NaN and the infinities as null.
//
// The message texts follow the wording of the serde family of JSON readers ("invalid
// type: null, expected a string at line 3 column 14"), which the logs and the command
// refusals show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace quillmar::json {

// One reading error. Errors of the text reader carry the line and column (from 1, the
// column in bytes) where reading stopped; errors of the value reader have line 0.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line L column C" when there is a position.
    std::string text() const;
};

template <class T>
using Result = std::expected<T, JsonError>;

// The syntax errors of the text reader.
enum class Syntax : std::uint8_t {
    eof_value,
    eof_list,
    eof_object,
    eof_string,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode,
    control_character,
    lone_surrogate,
    unexpected_end_of_hex_escape,
    key_must_be_string,
    trailing_comma,
    trailing_characters,
    recursion_limit,
};

// The record-level error forms. `found` is what a reader met, as `describe` gives it.
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError unknown_variant(std::string_view word, std::span<const std::string_view> expected);
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);

// A JSON number as the readers tell numbers apart: a non-negative integer, a negative
// integer, or anything else (a fraction, an exponent, an integer beyond 64 bits, -0).
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // "integer `5`", "integer `-5`", "floating point `1.5`".
    std::string describe() const;
};

// How a found value is named in messages: "null", "boolean `true`", "string \"x\"",
// "sequence", "map", or the number's own description.
std::string describe(const nlohmann::json& value);
std::string describe_string(std::string_view s);
std::string describe_bool(bool b);

// The number of a JSON value that holds one.
Number number_of(const nlohmann::json& value);

// Number conversions shared by both readers; `expected` is the expectation word of the
// field ("u16", "usize", "f32", ...). A fraction for an integer is an invalid type, an
// integer out of range an invalid value. A float field takes any number, rounded to the
// nearest float, and refuses one that is not finite as a float: such a value could only
// be written back as null, which no reader takes, and the whole settings file would be
// lost at the next start.
Result<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view expected);
Result<std::int64_t> to_signed(const Number& n, std::int64_t min, std::int64_t max,
                               std::string_view expected);
Result<float> to_f32(const Number& n, std::string_view expected);
double to_f64(const Number& n);

// The shortest text of a finite float or double in the number form above.
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

// Whether `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// Pull reader over JSON text. The primitives follow one convention: `peek_ws` skips
// whitespace and shows the next byte, `eat` consumes it; a primitive that fails returns
// an error carrying its position. Errors made without one (record errors such as a
// missing field) get the current position through `place`.
class TextReader {
public:
    static constexpr int max_depth = 128;

    explicit TextReader(std::string_view text) noexcept : text_(text) {}

    // The next byte after any whitespace, not consumed; nothing at the end of the text.
    std::optional<char> peek_ws() noexcept;
    void eat() noexcept { ++pos_; }

    // A syntax error at the last byte consumed, or at the next byte.
    JsonError error(Syntax s) const;
    JsonError peek_error(Syntax s) const;
    // Gives an error that has no position yet the current one.
    void place(JsonError& e) const;

    // After the opening quote: the decoded text. The view stays valid until the next call.
    Result<std::string_view> parse_str();
    // At a minus sign or a digit.
    Result<Number> parse_number();
    // After the first letter of true, false or null: checks the rest of the word.
    Result<void> parse_ident(std::string_view rest);
    // Skips one well-formed value of any depth; skipped values do not count against the
    // nesting limit and need no stack.
    Result<void> skip_value();
    // Reads one value of any kind into a document; duplicate keys keep the later value.
    Result<void> parse_value(nlohmann::json& out);
    // The invalid-type error for the value at the cursor, which is consumed when it is a
    // scalar (so the position lies after it).
    JsonError invalid_type_here(std::string_view expected);

    // Entering an array or object counts one level; more than `max_depth` fails.
    Result<void> enter();
    void leave() noexcept { --depth_; }

    // Inside an object: whether a member follows (the cursor then stands on its key's
    // opening quote); handles the commas. `first` is true before the first member.
    Result<bool> next_key(bool& first);
    Result<void> colon();
    // Inside an array: whether an element follows.
    Result<bool> next_element(bool& first);
    // The closing brace or bracket.
    Result<void> end_map();
    Result<void> end_seq();
    // Only whitespace may follow the top-level value.
    Result<void> end();

    // Runs `body` between an opening `[` or `{` at the cursor and its closing one. The
    // close is read even when the body failed, as it moves the position an error made
    // by the body gets.
    template <class F>
    Result<void> container(char open, F&& body) {
        if (auto e = enter(); !e) return e;
        eat();
        Result<void> ret = body();
        leave();
        Result<void> close = open == '[' ? end_seq() : end_map();
        if (ret && !close) ret = std::move(close);
        if (!ret) place(ret.error());
        return ret;
    }

private:
    JsonError at(std::size_t index, Syntax s) const;
    Result<void> parse_escape();
    Result<std::uint16_t> hex_escape();
    Result<std::string_view> scan_number();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string scratch_;
};

// Writes JSON text, compact or pretty: in the pretty form every member and element on
// its own line, two spaces of indent per level, ": " between key and value, an empty
// object or array as {} or [].
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);
    // A whole document; its objects' members in the document's order.
    void value(const nlohmann::json& v);

    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline();

    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    // Per open container: whether it has a member or element yet.
    std::vector<bool> has_item_;
};

// A document from JSON text: strict, nesting limited, trailing text refused.
Result<nlohmann::json> parse(std::string_view text);
// A document as JSON text with the number and string forms above.
std::string dump(const nlohmann::json& value, bool pretty = false);

}  // namespace quillmar::json

template <>
struct fmt::formatter<quillmar::json::JsonError> : fmt::formatter<std::string_view> {
    auto format(const quillmar::json::JsonError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
