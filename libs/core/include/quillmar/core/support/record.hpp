// Declarative JSON codecs for records.
//
// A record declares one field table, and gets from it both readers (JSON text with
// positions in its errors, and an already parsed JSON value) and the three writers
// (compact text, pretty text, and a JSON value whose objects are sorted by key):
//
//   template <> struct quillmar::json::RecordInfo<Consent> {
//       static constexpr std::string_view name = "Consent";
//       static constexpr auto fields = std::tuple{
//           json::field("version", &Consent::version),
//           json::field("accepted_at", &Consent::accepted_at),
//       };
//   };
//
// Rules every record follows:
// - An object is read by key (exact, case-sensitive); unknown keys are skipped with their
//   value; a key given twice in text fails with "duplicate field". An array is read as
//   the fields in declaration order; more elements than fields fail.
// - A field that is not given: when the record declares `missing_values()`, it keeps the
//   value that function gives it; otherwise it fails with "missing field", except an
//   optional field, which is then absent. A field's own `Missing` rule overrides this.
// - Writers put every field, in declaration order, absent optionals as null.
// - Each field names what it expects in its errors; the default comes from its type
//   ("a boolean", "u32", "f32", "a string", "struct X", ...), a field may give its own
//   ("usize").
#pragma once

#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar::json {

// How a field missing from the input is treated. record_rule leaves it to the record and the
// field's type, take_default keeps whatever the record started with, and fail refuses the input
// even for an optional field or a record with missing_values(). An optional given as null counts
// as given, so fail accepts it.
enum class Missing : std::uint8_t { record_rule, take_default, fail };

// One row of a record's table, tying a JSON key to a data member through a member pointer. The key
// and the expectation are views, so their text must outlive the table; string literals do.
template <class R, class T>
struct Field {
    using value_type = T;
    std::string_view key;
    T R::*member;
    std::string_view expect;  // empty: the type's own expectation word
    Missing missing;
};

// R and T are deduced from the member pointer, so fields of different types become different tuple
// element types. That is why the record codec reaches them through folds and generic lambdas
// instead of a plain index.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, std::string_view expect = {},
                            Missing missing = Missing::record_rule) {
    return {key, member, expect, missing};
}

// Specialized per record: `name`, `fields`, and optionally `static R missing_values()`.
template <class R>
struct RecordInfo;

// A type counts as a record once RecordInfo is specialized for it with both names. The primary
// template is left undefined, so without a specialization the concept is false and the record
// codec does not apply.
template <class R>
concept Record = requires {
    RecordInfo<R>::name;
    RecordInfo<R>::fields;
};

// The codec of a value type: read from text and from a value, write as text and as a
// value. Specialized below for the kinds fields can have.
template <class T>
struct Codec;

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
// Matches std::optional itself and nothing else; the record codec asks this to decide whether a
// field may be left out.
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

inline std::string_view word_or(std::string_view given, std::string_view own) {
    return given.empty() ? own : given;
}

// The number at the cursor, or the invalid-type error naming `expected`.
inline Result<Number> text_number(TextReader& r, std::string_view expected) {
    const auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
    // A minus sign or a digit is enough to commit to parse_number, which then reports malformed
    // numbers as syntax errors. Any other start is a value of the wrong type and is named as such
    // in the error.
    if (*c == '-' || (*c >= '0' && *c <= '9')) return r.parse_number();
    return std::unexpected(r.invalid_type_here(expected));
}

// Counterpart of text_number for a parsed value. Its error has no position, since a parsed value
// no longer knows its place in the text.
inline Result<Number> value_number(const nlohmann::json& v, std::string_view expected) {
    if (!v.is_number()) return std::unexpected(invalid_type(describe(v), expected));
    return number_of(v);
}

// Goes by width and signedness instead of the type's name, so aliases share a word: a std::size_t
// that is 8 bytes wide reports "u64" unless its field passes "usize".
template <class T>
constexpr std::string_view integer_word() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}

}  // namespace detail

// Numbers: integers of every width and sign, float, double.
template <class T>
    requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
struct Codec<T> {
    static constexpr std::string_view own_word() {
        if constexpr (std::same_as<T, float>) return "f32";
        else if constexpr (std::same_as<T, double>) return "f64";
        else return detail::integer_word<T>();
    }

    // Turns the parsed number into T, refusing what does not fit instead of wrapping. For a
    // std::uint16_t the limit passed on is 65535, so 70000 comes back as an invalid value and the
    // cast below is not reached.
    static Result<T> convert(const Number& n, std::string_view expected) {
        if constexpr (std::same_as<T, float>) {
            return to_f32(n, expected);
        } else if constexpr (std::same_as<T, double>) {
            // Any JSON number is accepted for a double, so this branch has no error and leaves the
            // expectation unused.
            return to_f64(n);
        } else if constexpr (std::is_signed_v<T>) {
            auto v = to_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               expected);
            if (!v) return std::unexpected(std::move(v.error()));
            // The range check has already bounded the value by T's own limits, so narrowing from
            // 64 bits loses nothing.
            return static_cast<T>(*v);
        } else {
            auto v = to_unsigned(n, std::numeric_limits<T>::max(), expected);
            if (!v) return std::unexpected(std::move(v.error()));
            return static_cast<T>(*v);
        }
    }

    static Result<void> read(TextReader& r, T& out, std::string_view expect) {
        expect = detail::word_or(expect, own_word());
        auto n = detail::text_number(r, expect);
        if (!n) return std::unexpected(std::move(n.error()));
        auto v = convert(*n, expect);
        if (!v) {
            // Conversion errors are made without a position. The number has been consumed by now,
            // so the position given here lies after it.
            r.place(v.error());
            return std::unexpected(std::move(v.error()));
        }
        // Assigned after both steps have succeeded, so a failed number leaves the target as it
        // was.
        out = *v;
        return {};
    }

    static Result<void> read(const nlohmann::json& j, T& out, std::string_view expect) {
        expect = detail::word_or(expect, own_word());
        auto n = detail::value_number(j, expect);
        if (!n) return std::unexpected(std::move(n.error()));
        auto v = convert(*n, expect);
        if (!v) return std::unexpected(std::move(v.error()));
        out = *v;
        return {};
    }

    // Integers are widened to 64 bits for the writer, while float and double stay apart because
    // each has its own shortest text. Sending a float through f64 would write 0.1f as
    // 0.10000000149011612 instead of 0.1.
    static void write(Writer& w, T v) {
        if constexpr (std::same_as<T, float>) w.f32(v);
        else if constexpr (std::same_as<T, double>) w.f64(v);
        else if constexpr (std::is_signed_v<T>) w.i64(v);
        else w.u64(v);
    }

    // A float is widened to a double; not finite, it is null.
    static nlohmann::json value(T v) {
        if constexpr (std::is_floating_point_v<T>) {
            // Matches the text writer, which also puts null for NaN and the infinities. Such a
            // null does not read back into a plain number field; it needs an optional one.
            if (!std::isfinite(v)) return nullptr;
            return static_cast<double>(v);
        } else {
            return v;
        }
    }
};

template <>
struct Codec<bool> {
    static Result<void> read(TextReader& r, bool& out, std::string_view expect) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c == 't' || *c == 'f') {
            r.eat();
            // The target is set from the first letter, before the rest of the word is checked, so
            // a misspelt word fails with the target already changed.
            out = *c == 't';
            return r.parse_ident(out ? "rue" : "alse");
        }
        return std::unexpected(r.invalid_type_here(detail::word_or(expect, "a boolean")));
    }
    static Result<void> read(const nlohmann::json& j, bool& out, std::string_view expect) {
        if (!j.is_boolean())
            return std::unexpected(invalid_type(describe(j), detail::word_or(expect, "a boolean")));
        out = j.get<bool>();
        return {};
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static nlohmann::json value(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static Result<void> read(TextReader& r, std::string& out, std::string_view expect) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c != '"') return std::unexpected(r.invalid_type_here(detail::word_or(expect, "a string")));
        r.eat();
        auto s = r.parse_str();
        if (!s) return std::unexpected(std::move(s.error()));
        // The text has to be copied here, because the view from parse_str is good only until the
        // next call.
        out.assign(*s);
        return {};
    }
    static Result<void> read(const nlohmann::json& j, std::string& out, std::string_view expect) {
        if (!j.is_string())
            return std::unexpected(invalid_type(describe(j), detail::word_or(expect, "a string")));
        out = j.get_ref<const std::string&>();
        return {};
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static nlohmann::json value(const std::string& v) { return v; }
};

// Enums: the word as a string, or the one-member object form {"word": null} (read, never
// written).
template <WordEnum E>
struct Codec<E> {
    // Shared by the text reader, the value reader and enum map keys, so an unknown word gives the
    // same error with the list of accepted words in all three.
    static Result<E> from_word(std::string_view word) {
        if (auto v = enum_from_word<E>(word)) return *v;
        return std::unexpected(unknown_variant(word, EnumWords<E>::words));
    }

    // At the opening quote of the word.
    static Result<void> read_word(TextReader& r, E& out) {
        // Consumes one byte without looking at it, so callers must have seen the opening quote
        // first. Both the enum reader and the map's key reader depend on this.
        r.eat();
        auto s = r.parse_str();
        if (!s) return std::unexpected(std::move(s.error()));
        auto v = from_word(*s);
        if (!v) {
            // The word has been read by now, so an unknown word is reported at the position after
            // it.
            r.place(v.error());
            return std::unexpected(std::move(v.error()));
        }
        out = *v;
        return {};
    }

    // Reads either "word" or {"word": null}. The object form is walked by hand instead of through
    // container, because it allows exactly one member and has its own errors. The field's
    // expectation word is ignored.
    static Result<void> read(TextReader& r, E& out, std::string_view) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c == '"') return read_word(r, out);
        // A number, boolean, null or array is a syntax error here, whereas the value reader below
        // calls it an invalid type expecting "string or map".
        if (*c != '{') return std::unexpected(r.peek_error(Syntax::expected_value));
        // The object form counts as one nesting level like any other object, and must be entered
        // before its brace is consumed; the matching leave follows the null.
        if (auto e = r.enter(); !e) return e;
        r.eat();
        const auto k = r.peek_ws();
        if (!k) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*k != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
        if (auto e = read_word(r, out); !e) return e;
        if (auto e = r.colon(); !e) return e;
        const auto u = r.peek_ws();
        if (!u) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*u != 'n') return std::unexpected(r.invalid_type_here("unit"));
        r.eat();
        if (auto e = r.parse_ident("ull"); !e) return e;
        r.leave();
        const auto end = r.peek_ws();
        if (!end) return std::unexpected(r.error(Syntax::eof_object));
        // Anything but the closing brace fails, so {"a": null, "b": null} stops at the comma even
        // when both words are known.
        if (*end != '}') return std::unexpected(r.error(Syntax::expected_value));
        r.eat();
        return {};
    }

    static Result<void> read(const nlohmann::json& j, E& out, std::string_view) {
        if (j.is_string()) {
            auto v = from_word(j.get_ref<const std::string&>());
            if (!v) return std::unexpected(std::move(v.error()));
            out = *v;
            return {};
        }
        if (!j.is_object()) return std::unexpected(invalid_type(describe(j), "string or map"));
        // An empty object and one with several members are both refused before any key is looked
        // at, so begin() below points at a real member.
        if (j.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        const auto it = j.begin();
        // The word is checked before its value: an unknown word paired with a number is reported
        // as an unknown word, not as a wrong type.
        auto v = from_word(it.key());
        if (!v) return std::unexpected(std::move(v.error()));
        if (!it.value().is_null()) return std::unexpected(invalid_type(describe(it.value()), "unit"));
        out = *v;
        return {};
    }

    static void write(Writer& w, E v) { w.string(enum_word(v)); }
    static nlohmann::json value(E v) { return std::string(enum_word(v)); }
};

// Optional values: null is absent.
template <class T>
struct Codec<std::optional<T>> {
    static Result<void> read(TextReader& r, std::optional<T>& out, std::string_view expect) {
        // An n can only begin null, so it settles the choice; a misspelling such as "nul" then
        // fails in parse_ident. At the end of the text the comparison is false and the inner codec
        // handles the missing value.
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        // emplace makes a default T first and the inner codec fills it in place. After an error
        // the optional is therefore engaged and may hold a half-read value.
        return Codec<T>::read(r, out.emplace(), expect);
    }
    static Result<void> read(const nlohmann::json& j, std::optional<T>& out,
                             std::string_view expect) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        return Codec<T>::read(j, out.emplace(), expect);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static nlohmann::json value(const std::optional<T>& v) {
        // The absent case is spelled out as a JSON null so that both branches have the same type.
        return v ? Codec<T>::value(*v) : nlohmann::json(nullptr);
    }
};

// Lists: a JSON array of the elements in order.
template <class T>
struct Codec<std::vector<T>> {
    static Result<void> read(TextReader& r, std::vector<T>& out, std::string_view expect) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c != '[')
            return std::unexpected(r.invalid_type_here(detail::word_or(expect, "a sequence")));
        // Earlier content is dropped instead of extended, so a list read from input replaces any
        // default list completely.
        out.clear();
        // container handles the brackets and the nesting count, while this body reads elements
        // until next_element says there are none. The closing bracket must be left for container
        // to consume.
        return r.container('[', [&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto more = r.next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // The element is added first and then read in place. The empty expectation makes
                // it use its own type's word, as the field's word describes the list as a whole.
                if (auto e = Codec<T>::read(r, out.emplace_back(), {}); !e) return e;
            }
        });
    }
    static Result<void> read(const nlohmann::json& j, std::vector<T>& out, std::string_view expect) {
        if (!j.is_array())
            return std::unexpected(invalid_type(describe(j), detail::word_or(expect, "a sequence")));
        out.clear();
        out.reserve(j.size());
        for (const auto& e : j)
            if (auto ok = Codec<T>::read(e, out.emplace_back(), {}); !ok) return ok;
        return {};
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static nlohmann::json value(const std::vector<T>& v) {
        auto a = nlohmann::json::array();
        for (const auto& e : v) a.push_back(Codec<T>::value(e));
        return a;
    }
};

// Maps keyed by an enum word or by text: a JSON object; a key given twice keeps the later
// value. Written in the map's order (an enum key's position).
template <class K, class V>
    requires WordEnum<K> || std::same_as<K, std::string>
struct Codec<std::map<K, V>> {
    // With enum keys an unknown word fails the whole map; it is not skipped the way an unknown key
    // of a record is.
    static Result<K> key_of(std::string_view k) {
        if constexpr (WordEnum<K>) return Codec<K>::from_word(k);
        else return std::string(k);
    }
    // At the key's opening quote.
    static Result<void> read_key(TextReader& r, K& out) {
        if constexpr (WordEnum<K>) {
            return Codec<K>::read_word(r, out);
        } else {
            r.eat();
            auto s = r.parse_str();
            if (!s) return std::unexpected(std::move(s.error()));
            out.assign(*s);
            return {};
        }
    }
    static std::string_view key_text(const K& k) {
        if constexpr (WordEnum<K>) return enum_word(k);
        else return k;
    }

    static Result<void> read(TextReader& r, std::map<K, V>& out, std::string_view expect) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c != '{') return std::unexpected(r.invalid_type_here(detail::word_or(expect, "a map")));
        out.clear();
        return r.container('{', [&]() -> Result<void> {
            bool first = true;
            for (;;) {
                auto more = r.next_key(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // Key and value are made anew for each member, so nothing from the previous one
                // can remain when a reader fills them only in part.
                K k{};
                if (auto e = read_key(r, k); !e) return e;
                if (auto e = r.colon(); !e) return e;
                V v{};
                if (auto e = Codec<V>::read(r, v, {}); !e) return e;
                // Overwrites on a repeated key, so {"a": 1, "a": 2} gives 2. A plain insert would
                // keep the 1.
                out.insert_or_assign(std::move(k), std::move(v));
            }
        });
    }
    static Result<void> read(const nlohmann::json& j, std::map<K, V>& out, std::string_view expect) {
        if (!j.is_object())
            return std::unexpected(invalid_type(describe(j), detail::word_or(expect, "a map")));
        out.clear();
        // Repeated keys were already merged when the document was built, so with text keys each
        // member here is a new entry.
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto k = key_of(it.key());
            if (!k) return std::unexpected(std::move(k.error()));
            V v{};
            if (auto e = Codec<V>::read(it.value(), v, {}); !e) return e;
            out.insert_or_assign(std::move(*k), std::move(v));
        }
        return {};
    }
    static void write(Writer& w, const std::map<K, V>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(key_text(k));
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
    static nlohmann::json value(const std::map<K, V>& m) {
        auto o = nlohmann::json::object();
        // The JSON object sorts by key text, so the enum order that write keeps is lost in this
        // form.
        for (const auto& [k, v] : m) o[std::string(key_text(k))] = Codec<V>::value(v);
        return o;
    }
};

// Any JSON value, kept as a document (nesting counted when read from text).
template <>
struct Codec<nlohmann::json> {
    static Result<void> read(TextReader& r, nlohmann::json& out, std::string_view) {
        // Takes any kind of value, null included, so the expectation word has no use here.
        return r.parse_value(out);
    }
    static Result<void> read(const nlohmann::json& j, nlohmann::json& out, std::string_view) {
        out = j;
        return {};
    }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
    static nlohmann::json value(const nlohmann::json& v) { return v; }
};

// Records, driven by their field table.
template <Record R>
struct Codec<R> {
    using Info = RecordInfo<R>;
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Info::fields)>>;
    // An empty table or one of more than 64 fields stops the build.
    static_assert(N > 0 && N <= 64);

    // Detected at compile time, so a record opts in simply by declaring the function in its
    // RecordInfo. Adding it makes every field with the record_rule setting optional in the input.
    static constexpr bool has_missing_values = requires { Info::missing_values(); };

    static std::string expect() { return fmt::format("struct {}", Info::name); }

    // The state a record has before any field is read, and so the value of each field that is not
    // given. A nested record that is given starts again from its own start(), so its omitted
    // fields do not keep what the outer record's missing_values() put there.
    static R start() {
        if constexpr (has_missing_values) return Info::missing_values();
        else return R{};
    }

    // Whether leaving the field out is an error. LatencyStats has no missing_values(), so its
    // plain count is required while its optional p50 is not: {"count": 3} is accepted and {"p50":
    // 5} fails for count.
    template <class T>
    static constexpr bool required(const Field<R, T>& f) {
        if (f.missing == Missing::record_rule) return !has_missing_values && !detail::is_optional<T>;
        return f.missing == Missing::fail;
    }

    template <class F>
    static void for_each_field(F&& f) {
        // The comma fold runs left to right, which is what gives the text writer its declaration
        // order.
        std::apply([&](const auto&... fs) { (f(fs), ...); }, Info::fields);
    }

    // Calls f with the field at `index` and returns its result.
    template <class F>
    static Result<void> with_field(std::size_t index, F&& f) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            Result<void> ret;
            (void)((I == index ? (ret = f(std::get<I>(Info::fields)), true) : false) || ...);
            return ret;
        }(std::make_index_sequence<N>{});
    }

    // Exact comparison in declaration order, giving the position of the first match or -1. The
    // result must be tested before it is used as an index.
    static int index_of(std::string_view key) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            int idx = -1;
            (void)((std::get<I>(Info::fields).key == key ? (idx = static_cast<int>(I), true) : false) ||
                   ...);
            return idx;
        }(std::make_index_sequence<N>{});
    }

    // The field's type is known only inside the callback, so the answer is carried out through a
    // captured variable; the returned Result has no meaning here.
    static bool required_at(std::size_t index) {
        bool req = false;
        with_field(index, [&](const auto& f) -> Result<void> {
            req = required(f);
            return {};
        });
        return req;
    }

    // Reports the first missing required field in declaration order, whatever the order of the
    // input. The error has no position; when reading text, container adds one after the closing
    // brace.
    static Result<void> check_missing(const std::bitset<N>& seen) {
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i] || !required_at(i)) continue;
            std::string_view key;
            with_field(i, [&](const auto& f) -> Result<void> {
                key = f.key;
                return {};
            });
            return std::unexpected(missing_field(key));
        }
        return {};
    }

    static std::string length_expect() { return fmt::format("struct {} with {} elements", Info::name, N); }

    static Result<void> read(TextReader& r, R& out, std::string_view) {
        const auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(Syntax::eof_value));
        if (*c == '{') return r.container('{', [&] { return read_members(r, out); });
        // No length check is needed for extra elements: read_elements stops after N and container
        // then fails to find the closing bracket.
        if (*c == '[') return r.container('[', [&] { return read_elements(r, out); });
        return std::unexpected(r.invalid_type_here(expect()));
    }

    static Result<void> read_members(TextReader& r, R& out) {
        // Replaces the whole record, so nothing the caller had in it survives, even when reading
        // fails later.
        out = start();
        std::bitset<N> seen;
        bool first = true;
        for (;;) {
            auto more = r.next_key(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            r.eat();
            auto key = r.parse_str();
            if (!key) return std::unexpected(std::move(key.error()));
            // The key is a view into the reader and must be used before the next parse_str; both
            // the lookup here and the duplicate error below come before the value is read.
            const int i = index_of(*key);
            if (i < 0) {
                if (auto e = r.colon(); !e) return e;
                // Unknown keys are not recorded in seen, so repeating one is not an error. The
                // skipped value must still be well-formed.
                if (auto e = r.skip_value(); !e) return e;
                continue;
            }
            // Tested before the colon and the value, so a repeated key fails without overwriting
            // what the first one stored.
            if (seen[static_cast<std::size_t>(i)]) return std::unexpected(duplicate_field(*key));
            seen.set(static_cast<std::size_t>(i));
            if (auto e = r.colon(); !e) return e;
            // The lambda's template parameter recovers the member's type from its table row, which
            // picks the codec. with_field passes the codec's error back unchanged.
            auto e = with_field(static_cast<std::size_t>(i), [&]<class T>(const Field<R, T>& f) {
                return Codec<T>::read(r, out.*f.member, f.expect);
            });
            if (!e) return e;
        }
        return check_missing(seen);
    }

    static Result<void> read_elements(TextReader& r, R& out) {
        out = start();
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                // The length reported is the number of elements present. For LatencyStats, []
                // fails with length 0 and "struct LatencyStats with 5 elements", while [7] is
                // enough because the other four are optional.
                if (required_at(i)) return std::unexpected(invalid_length(i, length_expect()));
                // Goes on instead of stopping, since a later field may still be required. This
                // relies on next_element answering false again at the closing bracket.
                continue;
            }
            auto e = with_field(i, [&]<class T>(const Field<R, T>& f) {
                return Codec<T>::read(r, out.*f.member, f.expect);
            });
            if (!e) return e;
        }
        return {};
    }

    static Result<void> read(const nlohmann::json& j, R& out, std::string_view) {
        if (j.is_object()) {
            out = start();
            std::bitset<N> seen;
            // Members come in the document's order, so with several bad fields the one reported
            // may differ from the one the text reader would name.
            for (auto it = j.begin(); it != j.end(); ++it) {
                const int i = index_of(it.key());
                // Unknown keys are passed over with nothing to skip, as the value is already
                // parsed.
                if (i < 0) continue;
                seen.set(static_cast<std::size_t>(i));
                auto e = with_field(static_cast<std::size_t>(i), [&]<class T>(const Field<R, T>& f) {
                    return Codec<T>::read(it.value(), out.*f.member, f.expect);
                });
                if (!e) return e;
            }
            return check_missing(seen);
        }
        if (j.is_array()) {
            out = start();
            for (std::size_t i = 0; i < N; ++i) {
                if (i >= j.size()) {
                    if (required_at(i)) return std::unexpected(invalid_length(i, length_expect()));
                    continue;
                }
                auto e = with_field(i, [&]<class T>(const Field<R, T>& f) {
                    return Codec<T>::read(j[i], out.*f.member, f.expect);
                });
                if (!e) return e;
            }
            // Checked after the fields are read, so a bad element among the first N is reported
            // ahead of the excess length.
            if (j.size() > N)
                return std::unexpected(invalid_length(j.size(), "fewer elements in array"));
            return {};
        }
        return std::unexpected(invalid_type(describe(j), expect()));
    }

    static void write(Writer& w, const R& v) {
        w.begin_object();
        // Goes through the same table as the readers, so a field added there is read and written
        // without further code.
        for_each_field([&]<class T>(const Field<R, T>& f) {
            w.key(f.key);
            Codec<T>::write(w, v.*f.member);
        });
        w.end_object();
    }

    static nlohmann::json value(const R& v) {
        auto o = nlohmann::json::object();
        for_each_field([&]<class T>(const Field<R, T>& f) {
            // The object sorts its keys, so LatencyStats comes out as count, max, mean, p50, p95
            // here, but as count, p50, p95, mean, max in text.
            o[std::string(f.key)] = Codec<T>::value(v.*f.member);
        });
        return o;
    }
};

// ---- entry points ----

// A value of any codec type from JSON text; only whitespace may follow it.
template <class T>
Result<T> from_json(std::string_view text) {
    TextReader r(text);
    // T must be default-constructible. The codec may leave this object half filled on an error,
    // but it is then dropped and the caller receives just the error.
    T out{};
    if (auto e = Codec<T>::read(r, out, {}); !e) return std::unexpected(std::move(e.error()));
    // Without this check a valid value followed by other text, such as "1 2" for an integer, would
    // be accepted.
    if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
    return out;
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
    T out{};
    if (auto e = Codec<T>::read(value, out, {}); !e) return std::unexpected(std::move(e.error()));
    return out;
}

template <class T>
std::string to_json(const T& v) {
    Writer w(false);
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
std::string to_json_pretty(const T& v) {
    Writer w(true);
    Codec<T>::write(w, v);
    return w.take();
}

// Not the same as parsing the output of to_json: floats are widened, so 0.1f is held as
// 0.10000000149011612 where the text form says 0.1.
template <class T>
nlohmann::json to_value(const T& v) {
    return Codec<T>::value(v);
}

}  // namespace quillmar::json
