// The JSON reader: error texts, numbers and the strict text reader; the writer is in
// json_writer.cpp.
#include "quillmar/core/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "quillmar/core/chat/text.hpp"

namespace quillmar::json {
namespace {

// The switch has no default, so a compiler can warn about an enumerator without a text; the last
// return serves values outside the enum.
std::string_view syntax_text(Syntax s) {
    switch (s) {
    case Syntax::eof_value: return "EOF while parsing a value";
    case Syntax::eof_list: return "EOF while parsing a list";
    case Syntax::eof_object: return "EOF while parsing an object";
    case Syntax::eof_string: return "EOF while parsing a string";
    case Syntax::expected_colon: return "expected `:`";
    case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case Syntax::expected_ident: return "expected ident";
    case Syntax::expected_value: return "expected value";
    case Syntax::invalid_escape: return "invalid escape";
    case Syntax::invalid_number: return "invalid number";
    case Syntax::number_out_of_range: return "number out of range";
    case Syntax::invalid_unicode: return "invalid unicode code point";
    case Syntax::control_character:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::lone_surrogate: return "lone leading surrogate in hex escape";
    case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Syntax::key_must_be_string: return "key must be a string";
    case Syntax::trailing_comma: return "trailing comma";
    case Syntax::trailing_characters: return "trailing characters";
    case Syntax::recursion_limit: return "recursion limit exceeded";
    }
    return "invalid JSON";
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    // Bounds for the second byte only. Narrowing them rejects overlong forms, surrogates and
    // values above U+10FFFF: E0 80 80 fails because 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Reached by stray continuation bytes, by C0 and C1, which could only start overlong
        // forms, and by F5 and above.
        return 0;
    }
    // Must come before the continuation bytes are read, as the sequence may be cut off by the end
    // of the text.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// Expects text already checked by scan_number, so it is never empty. Non-negative integers become
// u64, negative ones i64, and everything else f64: 7 is u64, -7 is i64, 7.0 is f64, and
// 18446744073709551616 no longer fits 64 bits and is f64 too.
Result<Number> number_from_text(std::string_view t) {
    Number n;
    const bool negative = t.front() == '-';
    const std::string_view digits = negative ? t.substr(1) : t;
    const bool integral = digits.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        std::uint64_t sig = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
        if (ec == std::errc{}) {
            if (!negative) {
                n.kind = Number::Kind::u64;
                n.u = sig;
                return n;
            }
            // -0 and integers below the 64-bit range read as floats.
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            if (sig != 0 && sig <= min_magnitude) {
                n.kind = Number::Kind::i64;
                // The magnitude 2^63 has no positive int64 counterpart, so it can't be converted
                // and then negated like the others.
                n.i = sig == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(sig);
                return n;
            }
        }
    }
    n.kind = Number::Kind::f64;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n.f);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the position of the first significant digit decides.
        const auto e = digits.find_first_of("eE");
        const std::string_view mant = digits.substr(0, e);
        long exp10 = 0;
        if (e != std::string_view::npos) {
            std::string_view et = digits.substr(e + 1);
            // from_chars accepts a leading minus but not a plus.
            if (!et.empty() && et.front() == '+') et.remove_prefix(1);
            // An exponent too long for a long is replaced by half the limit, which leaves room for
            // adding the digit positions below without overflow.
            if (std::from_chars(et.data(), et.data() + et.size(), exp10).ec != std::errc{})
                exp10 = et.front() == '-' ? std::numeric_limits<long>::min() / 2
                                          : std::numeric_limits<long>::max() / 2;
        }
        const auto point = std::min(mant.find('.'), mant.size());
        const auto first = mant.find_first_of("123456789");
        if (first == std::string_view::npos) return n;
        // Counts the decimal places of the value relative to 0.1. For 1e400 it is 1 - 0 + 0 + 400
        // = 401, an overflow. For 0.001e-400 it is 1 - 4 + 1 - 400 = -402, an underflow that reads
        // as zero.
        const long magnitude =
            static_cast<long>(point) - static_cast<long>(first) + (first < point ? 0 : 1) + exp10;
        if (magnitude > 0) return std::unexpected(JsonError{std::string(syntax_text(Syntax::number_out_of_range))});
        // The sign survives underflow, so a tiny negative number gives -0.0.
        n.f = negative ? -0.0 : 0.0;
    }
    return n;
}

}  // namespace

// ---- errors ----

std::string JsonError::text() const {
    // Lines count from 1, so 0 marks an error that has no position.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// This and the helpers below set the message alone; TextReader::place can add the position later.
JsonError invalid_type(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
JsonError invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}
// Three or more words read as: unknown variant `x`, expected one of `a`, `b`, `c`.
JsonError unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
    std::string list;
    if (expected.empty()) {
        list = "there are no variants";
    } else if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, expected {}", word, list)};
}
JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
JsonError duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", key)};
}

// ---- numbers ----

std::string Number::describe() const {
    switch (kind) {
    case Kind::u64: return fmt::format("integer `{}`", u);
    case Kind::i64: return fmt::format("integer `{}`", i);
    case Kind::f64: break;
    }
    std::string s = "floating point `";
    // Only finite values go to append_f64. NaN is tested before the sign, as it compares false
    // with 0.
    if (std::isfinite(f)) append_f64(s, f);
    else s += std::isnan(f) ? "NaN" : (f < 0 ? "-inf" : "inf");
    s += '`';
    return s;
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out += ch;
        }
    }
    out += '"';
    return out;
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// The value must be a number. Non-negative results leave kind untouched and so depend on Number
// starting out as Kind::u64.
Number number_of(const nlohmann::json& v) {
    Number n;
    // Unsigned is asked first because is_number_integer is true for unsigned values as well, and
    // those above the int64 range would not survive the signed read.
    if (v.is_number_unsigned()) {
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // A non-negative value stored as signed is turned into u64, so i64 stands for negative
        // numbers alone; the range checks below rely on that.
        if (i >= 0) {
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::i64;
            n.i = i;
        }
    } else {
        n.kind = Number::Kind::f64;
        n.f = v.get<double>();
    }
    return n;
}

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::boolean: return describe_bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return number_of(v).describe();
    case nlohmann::json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    // Covers null and the library's discarded state.
    default: return "null";
    }
}

// With a max of 255, 256 is an invalid value, -1 is an invalid value, and 3.0 is an invalid type:
// floats are refused even when they are whole.
Result<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u <= max) return n.u;
        break;
    case Number::Kind::i64: break;
    case Number::Kind::f64: return std::unexpected(invalid_type(n.describe(), expected));
    }
    return std::unexpected(invalid_value(n.describe(), expected));
}

// Each kind needs one comparison, since u64 can only exceed max and i64 can only fall below min.
// max must not be negative, or its cast to unsigned would become huge.
Result<std::int64_t> to_signed(const Number& n, std::int64_t min, std::int64_t max,
                               std::string_view expected) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
        break;
    case Number::Kind::i64:
        if (n.i >= min) return n.i;
        break;
    case Number::Kind::f64: return std::unexpected(invalid_type(n.describe(), expected));
    }
    return std::unexpected(invalid_value(n.describe(), expected));
}

// Integers are accepted and rounded to the nearest float if needed: 16777217 becomes 16777216.
Result<float> to_f32(const Number& n, std::string_view expected) {
    switch (n.kind) {
    case Number::Kind::u64: return static_cast<float>(n.u);
    case Number::Kind::i64: return static_cast<float>(n.i);
    case Number::Kind::f64: break;
    }
    // Half way between the largest float and the next power of two: from there on a
    // double rounds to infinity.
    constexpr double overflow = 0x1.ffffffp127;
    const double a = std::fabs(n.f);
    // Written as a negation so that NaN, for which every comparison is false, is refused together
    // with the large values.
    if (!(a < overflow)) return std::unexpected(invalid_value(n.describe(), expected));
    // Values just above the largest float, but below the half-way point, are pinned to it with
    // their sign kept.
    if (a > std::numeric_limits<float>::max())
        return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(n.f));
    return static_cast<float>(n.f);
}

// Never fails, but integers beyond 2^53 may lose their low digits.
double to_f64(const Number& n) {
    switch (n.kind) {
    case Number::Kind::u64: return static_cast<double>(n.u);
    case Number::Kind::i64: return static_cast<double>(n.i);
    case Number::Kind::f64: break;
    }
    return n.f;
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        // ASCII was handled above, which keeps the helper's requirement of a lead byte of 0x80 or
        // more.
        const auto n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// ---- text reader ----

std::optional<char> TextReader::peek_ws() noexcept {
    // Whitespace is consumed, the character found is not. Callers look at it first and take it
    // with a separate eat(). Nothing is returned at the end of the text.
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (!is_ws(c)) return c;
        ++pos_;
    }
    return std::nullopt;
}

JsonError TextReader::at(std::size_t index, Syntax s) const {
    const std::string_view before = text_.substr(0, index);
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return {std::string(syntax_text(s)), 1 + lines, index - line_start};
}

// For errors found after the offending character was consumed. Its sibling peek_error is for a
// character only looked at: it counts one further, but not past the end of the text.
JsonError TextReader::error(Syntax s) const { return at(pos_, s); }
JsonError TextReader::peek_error(Syntax s) const {
    return at(std::min(text_.size(), pos_ + 1), s);
}

void TextReader::place(JsonError& e) const {
    // A position that is already set came from deeper in the input and is more exact, so it is
    // kept.
    if (e.line != 0) return;
    const JsonError here = at(pos_, Syntax::expected_value);
    e.line = here.line;
    e.column = here.column;
}

// Starts just after the 'u'. With fewer than four characters left, the error is end of input,
// without looking at those that remain.
Result<std::uint16_t> TextReader::hex_escape() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return std::unexpected(error(Syntax::eof_string));
    }
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = text_[pos_++];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::unexpected(error(Syntax::invalid_escape));
        // Four hex digits fill the 16 bits exactly, so this can't overflow.
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

// Starts just after the backslash and appends the decoded character to scratch_.
Result<void> TextReader::parse_escape() {
    if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_string));
    const char c = text_[pos_++];
    switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(Syntax::invalid_escape));
    }
    auto hi = hex_escape();
    if (!hi) return std::unexpected(hi.error());
    char32_t cp = *hi;
    // A low surrogate is only valid as the second half of a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(Syntax::lone_surrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
            if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_string));
            if (text_[pos_++] != want)
                return std::unexpected(error(Syntax::unexpected_end_of_hex_escape));
        }
        auto lo = hex_escape();
        if (!lo) return std::unexpected(lo.error());
        if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error(Syntax::lone_surrogate));
        // Each half gives 10 bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    utf8_append(scratch_, cp);
    return {};
}

// The opening quote must already be eaten; the closing one is eaten here. The result points into
// the input, or into scratch_ if there was an escape, and in that case the next parse_str
// overwrites it. Callers that keep the string must copy it.
Result<std::string_view> TextReader::parse_str() {
    scratch_.clear();
    bool copied = false;
    std::size_t start = pos_;
    for (;;) {
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            // These characters end a run of plain text: the closing quote, an escape, or a control
            // character, which JSON forbids in raw form.
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            const auto n = utf8_seq_len(text_, pos_);
            if (n == 0) {
                // The bad byte is stepped over so that the reported column includes it.
                ++pos_;
                return std::unexpected(error(Syntax::invalid_unicode));
            }
            pos_ += n;
        }
        if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_string));
        const char c = text_[pos_];
        if (c == '"') {
            const std::string_view run = text_.substr(start, pos_ - start);
            ++pos_;
            // Without an escape the string is returned without copying.
            if (!copied) return run;
            scratch_ += run;
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            // The plain run must be saved before the escape is decoded, or the order would be
            // wrong. For a\nb, scratch_ gets "a", then the newline, and "b" when the quote is
            // reached.
            scratch_ += text_.substr(start, pos_ - start);
            copied = true;
            ++pos_;
            if (auto e = parse_escape(); !e) return std::unexpected(e.error());
            start = pos_;
            continue;
        }
        ++pos_;
        return std::unexpected(error(Syntax::control_character));
    }
}

// Checks the grammar only and returns the number's text; the value is worked out elsewhere. The
// caller must have seen a '-' or a digit at pos_, because the first read has no bounds check.
Result<std::string_view> TextReader::scan_number() {
    const std::size_t start = pos_;
    const auto peek_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_value));
    const char first = text_[pos_++];
    if (first == '0') {
        // No digit may follow a leading zero: 0 and 0.5 pass, 01 does not.
        if (peek_digit()) return std::unexpected(peek_error(Syntax::invalid_number));
    } else if (first >= '1' && first <= '9') {
        while (peek_digit()) ++pos_;
    } else {
        return std::unexpected(error(Syntax::invalid_number));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        // A point needs a digit after it, so "1." is refused; the message depends on whether the
        // text ended there.
        if (!peek_digit())
            return std::unexpected(peek_error(pos_ < text_.size() ? Syntax::invalid_number
                                                                   : Syntax::eof_value));
        while (peek_digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_value));
        if (!is_digit(text_[pos_++])) return std::unexpected(error(Syntax::invalid_number));
        while (peek_digit()) ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

Result<Number> TextReader::parse_number() {
    auto t = scan_number();
    if (!t) return std::unexpected(t.error());
    auto n = number_from_text(*t);
    // The error from number_from_text has no position, so it is built again here with one.
    if (!n) return std::unexpected(error(Syntax::number_out_of_range));
    return n;
}

// The first letter is already eaten and rest holds the others. What follows the word isn't
// checked: "nullx" passes here and fails at the next step, which finds an unexpected x.
Result<void> TextReader::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (pos_ == text_.size()) return std::unexpected(error(Syntax::eof_value));
        if (text_[pos_++] != want) return std::unexpected(error(Syntax::expected_ident));
    }
    return {};
}

Result<void> TextReader::enter() {
    // The count is raised before the test, so a depth equal to max_depth still passes.
    if (++depth_ > max_depth) return std::unexpected(peek_error(Syntax::recursion_limit));
    return {};
}

// True means the next character is the key's opening quote, and false that it is the closing
// brace; either way it is left for the caller to eat. The flag lets the first key come without a
// comma and is cleared here.
Result<bool> TextReader::next_key(bool& first) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_object));
    if (*c == '}') return false;
    if (first) {
        first = false;
        if (*c == '"') return true;
        return std::unexpected(peek_error(Syntax::key_must_be_string));
    }
    if (*c != ',') return std::unexpected(peek_error(Syntax::expected_object_comma_or_end));
    eat();
    c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_value));
    if (*c == '"') return true;
    // After a comma a key is required, so {"a":1,} is reported as a trailing comma.
    return std::unexpected(
        peek_error(*c == '}' ? Syntax::trailing_comma : Syntax::key_must_be_string));
}

Result<void> TextReader::colon() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_object));
    if (*c != ':') return std::unexpected(peek_error(Syntax::expected_colon));
    eat();
    return {};
}

// Works like next_key, stopping at the element or at the bracket without eating it. The first
// element isn't inspected, so in [,1] the comma is refused later by whoever reads the value.
Result<bool> TextReader::next_element(bool& first) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_list));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(peek_error(Syntax::expected_list_comma_or_end));
    eat();
    c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_value));
    if (*c == ']') return std::unexpected(peek_error(Syntax::trailing_comma));
    return true;
}

// Used where no further key is expected. The brace is eaten, and any comma counts as a trailing
// one.
Result<void> TextReader::end_map() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_object));
    if (*c == '}') {
        eat();
        return {};
    }
    return std::unexpected(
        peek_error(*c == ',' ? Syntax::trailing_comma : Syntax::trailing_characters));
}

// Unlike end_map, this looks past the comma to tell [1,] from a list with a further element.
Result<void> TextReader::end_seq() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_list));
    if (*c == ']') {
        eat();
        return {};
    }
    if (*c == ',') {
        // More elements than the reader takes.
        eat();
        c = peek_ws();
        return std::unexpected(
            peek_error(c == ']' ? Syntax::trailing_comma : Syntax::trailing_characters));
    }
    return std::unexpected(peek_error(Syntax::trailing_characters));
}

// Only whitespace may remain after the value.
Result<void> TextReader::end() {
    if (peek_ws()) return std::unexpected(peek_error(Syntax::trailing_characters));
    return {};
}

// Describes the value found where another type was expected. Scalars are read so that the text can
// show them, which puts the position behind them, while for containers it stays at the opening
// bracket. A malformed scalar gives its own syntax error instead.
JsonError TextReader::invalid_type_here(std::string_view expected) {
    std::string found;
    const auto c = peek_ws().value_or('\0');
    switch (c) {
    case 'n':
    case 't':
    case 'f': {
        eat();
        const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto e = parse_ident(rest); !e) return e.error();
        found = c == 'n' ? "null" : describe_bool(c == 't');
        break;
    }
    case '"': {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        found = describe_string(*s);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
        if (c == '-' || is_digit(c)) {
            auto n = parse_number();
            if (!n) return n.error();
            found = n->describe();
            break;
        }
        return peek_error(Syntax::expected_value);
    }
    JsonError e = invalid_type(found, expected);
    // Comes last because the position depends on how much was read above.
    place(e);
    return e;
}

Result<void> TextReader::skip_value() {
    // Open containers, innermost last; skipping needs no recursion and has no depth limit.
    std::string open;
    for (;;) {
        // A value is expected here.
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error(Syntax::eof_value));
        // True means a value is complete after the switch, which holds for empty containers too.
        bool scalar = true;
        switch (*c) {
        case 'n': eat(); if (auto e = parse_ident("ull"); !e) return e; break;
        case 't': eat(); if (auto e = parse_ident("rue"); !e) return e; break;
        case 'f': eat(); if (auto e = parse_ident("alse"); !e) return e; break;
        case '"': eat(); if (auto s = parse_str(); !s) return std::unexpected(s.error()); break;
        case '[':
        case '{': {
            eat();
            const char close = *c == '[' ? ']' : '}';
            auto d = peek_ws();
            if (d == close) {
                eat();
                break;
            }
            open += *c;
            scalar = false;
            if (*c == '[' && !d) return std::unexpected(peek_error(Syntax::eof_list));
            // The first key and its colon are read here, so that the next round of the loop finds
            // a value, just as in a list.
            if (*c == '{') {
                if (!d) return std::unexpected(peek_error(Syntax::eof_object));
                if (*d != '"') return std::unexpected(peek_error(Syntax::key_must_be_string));
                eat();
                if (auto s = parse_str(); !s) return std::unexpected(s.error());
                if (auto e = colon(); !e) return e;
            }
            break;
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                // Only the form is checked, so a skipped 1e999 passes although reading it would be
                // out of range.
                if (auto t = scan_number(); !t) return std::unexpected(t.error());
                break;
            }
            return std::unexpected(peek_error(Syntax::expected_value));
        }
        if (!scalar) continue;
        // After a value: close containers until one takes a further member.
        bool more = false;
        // A closed container completes a value of its parent, so closing may go on for several
        // levels. In [1,{"a":2}] the 2 is followed by the brace and then the bracket, which
        // empties the stack and ends the skip.
        while (!open.empty() && !more) {
            // A value was just read, so the reader must now see a comma or the closing bracket.
            bool first = false;
            if (open.back() == '[') {
                auto r = next_element(first);
                if (!r) return std::unexpected(r.error());
                more = *r;
            } else {
                auto r = next_key(first);
                if (!r) return std::unexpected(r.error());
                more = *r;
                if (more) {
                    eat();
                    if (auto s = parse_str(); !s) return std::unexpected(s.error());
                    if (auto e = colon(); !e) return e;
                }
            }
            if (!more) {
                eat();
                open.pop_back();
            }
        }
        if (open.empty()) return {};
    }
}

// Builds the value directly in out. On failure out may hold a partly filled value, so callers must
// drop it.
Result<void> TextReader::parse_value(nlohmann::json& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Syntax::eof_value));
    switch (*c) {
    case 'n':
        eat();
        out = nullptr;
        return parse_ident("ull");
    case 't':
    case 'f':
        eat();
        out = *c == 't';
        return parse_ident(*c == 't' ? "rue" : "alse");
    case '"': {
        eat();
        auto s = parse_str();
        if (!s) return std::unexpected(s.error());
        out = std::string(*s);
        return {};
    }
    case '[':
        out = nlohmann::json::array();
        // The lambda returns with the closing bracket still unread, as next_element leaves it.
        return container('[', [&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                // The new element is filled in place. The reference stays good because no sibling
                // is added until it is finished.
                if (auto e = parse_value(out.emplace_back()); !e) return e;
            }
        });
    case '{':
        out = nlohmann::json::object();
        return container('{', [&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto more = next_key(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                eat();
                auto k = parse_str();
                if (!k) return std::unexpected(k.error());
                // The key is copied because it may lie in scratch_, which strings in the value
                // overwrite. A repeated key finds the existing slot, so the last value wins:
                // {"a":1,"a":2} gives 2.
                nlohmann::json& slot = out[std::string(*k)];
                if (auto e = colon(); !e) return e;
                if (auto e = parse_value(slot); !e) return e;
            }
        });
    default:
        if (*c == '-' || is_digit(*c)) {
            auto n = parse_number();
            if (!n) return std::unexpected(n.error());
            // Keeping the three kinds apart lets number_of recover the same number from the stored
            // value later.
            switch (n->kind) {
            case Number::Kind::u64: out = n->u; break;
            case Number::Kind::i64: out = n->i; break;
            case Number::Kind::f64: out = n->f; break;
            }
            return {};
        }
        return std::unexpected(peek_error(Syntax::expected_value));
    }
}

// Reads exactly one value from the whole text; a second value or other leftover characters make it
// fail.
Result<nlohmann::json> parse(std::string_view text) {
    TextReader r(text);
    nlohmann::json out;
    if (auto e = r.parse_value(out); !e) return std::unexpected(e.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return out;
}

}  // namespace quillmar::json
