// The JSON writer: records and values out as JSON text, compact or pretty.
#include "quillmar/core/support/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmar::json {
namespace {

// Lays out the shortest digits of a float: plain decimal while the decimal point lies
// within `max_int` digits left of the digits or fewer than `-min_frac` zeros right of the
// point, else an exponent. `sci` is std::to_chars' shortest scientific form.
void layout_shortest(std::string& out, std::string_view sci, int max_int, int min_frac) {
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The value must be finite, because "inf" and "nan" have no 'e' to split at. Writer::f32 and
    // Writer::f64 check this before they get here.
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars does not accept a leading '+', so without this step 1e+03 would leave exp10
    // at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int n = static_cast<int>(digits.size());
    // For 1.5e-03 the digits are "15", exp10 is -3 and kk is -2, which gives "0." plus two zeros
    // plus "15", or 0.0015.
    const int kk = exp10 + 1;  // position of the decimal point relative to the digits
    const int k = kk - n;
    // Whole numbers: 1e+03 has kk 4 and k 3, so it becomes 1000.0. The ".0" keeps the number
    // recognisable as a float, and zero comes out as 0.0.
    if (k >= 0 && kk <= max_int) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int) {
        // The point falls inside the digits: "125" with kk 2 becomes 12.5.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > min_frac && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        // kk - 1 is exp10 again, written without the '+' or zero padding of `sci`, as in 1e-7.
        out += std::to_string(kk - 1);
    }
}

template <class F>
void append_shortest(std::string& out, F value, int max_int, int min_frac) {
    // A double needs at most 24 characters here: 17 digits, sign, point and a five-character
    // exponent. Keeping F as float matters too, since 0.1f then yields 0.1 and not the longer
    // digits of its double value.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    layout_shortest(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), max_int,
                    min_frac);
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // `start` marks the beginning of the pending run of plain bytes, which is copied in one piece
    // when an escape interrupts it or the string ends.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 without this cast, and
        // UTF-8 text would be escaped byte by byte.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, start, i - start);
        start = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(s, start);
    out += '"';
}

}  // namespace

// ---- numbers ----

void append_f32(std::string& out, float value) { append_shortest(out, value, 13, -6); }
// With these limits 1e15 is written out in full and 1e16 takes an exponent; at the small end 1e-5
// is 0.00001 and 1e-6 stays 1e-6.
void append_f64(std::string& out, double value) { append_shortest(out, value, 16, -5); }

// ---- writer ----

void Writer::newline() {
    out_ += '\n';
    // has_item_ holds one entry per open container, so its size is the nesting depth.
    out_.append(has_item_.size() * 2, ' ');
}

void Writer::before_value() {
    // The key has already written the comma and line break for this member, so its value follows
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_item_.empty()) return;  // the top-level value
    if (has_item_.back()) out_ += ',';
    has_item_.back() = true;
    if (pretty_) newline();
}

void Writer::open(char c) {
    // This must run before the push, so that the comma is decided by the parent's flag and not by
    // the new container's.
    before_value();
    out_ += c;
    has_item_.push_back(false);
}

void Writer::close(char c) {
    // Needs an open container, so each end call must pair with a begin call. The flag is read
    // before the pop, and the pop comes before newline() so that the bracket lines up with the
    // parent's depth. An empty container stays on one line as {} or [].
    const bool had = has_item_.back();
    has_item_.pop_back();
    if (pretty_ && had) newline();
    out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}
void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::i64(std::int64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::f32(float v) {
    before_value();
    // JSON has no spelling for infinity or NaN, so both become null.
    if (std::isfinite(v)) append_f32(out_, v);
    else out_ += "null";
}
void Writer::f64(double v) {
    before_value();
    if (std::isfinite(v)) append_f64(out_, v);
    else out_ += "null";
}
void Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
}

// Recurses once per nesting level, and sends each scalar through the typed methods so that commas,
// escaping and float layout match hand-written output.
void Writer::value(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
        return;
    case nlohmann::json::value_t::array:
        begin_array();
        for (const auto& e : v) value(e);
        end_array();
        return;
    case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); return;
    // Unsigned numbers have their own case because values above the int64_t maximum would not
    // survive i64().
    case nlohmann::json::value_t::number_unsigned: u64(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: i64(v.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: f64(v.get<double>()); return;
    default: null(); return;
    }
}

std::string dump(const nlohmann::json& value, bool pretty) {
    Writer w(pretty);
    w.value(value);
    return w.take();
}

}  // namespace quillmar::json
