/*
 * Turns HTTP replies from providers into a stream, decoded text or a ProviderError.
 * http_send_checked hands back the unread stream on a 2xx status; otherwise it reads the body,
 * decodes it with http_body_text and packs a redacted, shortened form into the error.
 * http_body_text chooses the encoding from a byte order mark, then the content type's charset,
 * then UTF-8, using a single static table of labels. stream_answer_read serves the success side:
 * it feeds chunks to an SSE decoder and passes the events to the handler until the handler stops
 * or the stream ends.
 */
#include "quillmar/core/translate/exchange.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {

namespace {

// The web's encodings and their labels (the Encoding Standard's table). The first column
// names the encoding as the standard does; `icu` is the converter that decodes it the same
// way, or empty where the bytes are decoded here (ICU's "ISO-8859-1" is true Latin-1 while
// the web reads every Latin-1 label as windows-1252; ICU has no ISO-8859-16).
struct Encoding {
    std::string_view name;
    std::string_view icu;
    // Written in lower case; the lookup ignores ASCII case.
    std::vector<std::string_view> labels;
};

// Built on first use and never changed afterwards, so pointers to entries and views of their names
// stay valid for later callers.
const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> table = {
        {"UTF-8",
         "",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         "ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         "ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         "ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         "ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         "ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         "ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         "ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         "ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         "ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", "", {"iso-8859-16"}},
        {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         "windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         "",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         "windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         "GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", "GB18030", {"gb18030"}},
        {"Big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         "windows-31j",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         "windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         "",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         "UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", "", {"x-user-defined"}},
    };
    return table;
}

// Matches the exact, case-sensitive name from the first column, not a label; gives null for a name
// that isn't in the table.
const Encoding* encoding_named(std::string_view name) {
    for (const auto& e : encodings())
        if (e.name == name) return &e;
    return nullptr;
}

bool ascii_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The whitespace test is a parameter because labels also shed line breaks and form feeds, while
// header values shed just spaces and tabs (http_ws).
std::string_view trim_ascii(std::string_view s, bool (*ws)(char) = ascii_ws) {
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool http_ws(char c) {
    return c == ' ' || c == '\t';
}

bool token_char(char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) is tested as 'a' (0x61).
    // Neighbours stay out: '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is rejected explicitly, since all_of would accept it.
bool all_token(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, token_char);
}

// The web's windows-1252 bytes 0x80 to 0x9F; the rest is Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// ISO-8859-16 bytes 0xA0 to 0xFF; below that it is Latin-1.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// Maps each byte to one code point, starting from Latin-1 where byte and code point are equal, and
// overrides the ranges in which the named encoding differs. No byte is rejected.
std::string decode_single_byte(std::string_view bytes, std::string_view name) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Through unsigned char, because a plain char may be negative for bytes from 0x80 up and
        // would break the range checks and table indexes.
        const auto b = static_cast<unsigned char>(ch);
        char32_t c = b;
        // Byte 0x80 reads entry 0 and becomes U+20AC; 0xA0 and above keep their Latin-1 value.
        if (name == "windows-1252" && b >= 0x80 && b <= 0x9F) c = kWindows1252High[b - 0x80];
        if (name == "ISO-8859-16" && b >= 0xA0) c = kIso885916High[b - 0xA0];
        // The upper half lands in the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF.
        if (name == "x-user-defined" && b >= 0x80) c = 0xF780 + (b - 0x80);
        utf8_append(out, c);
    }
    return out;
}

// Decodes in two steps, bytes to UTF-16 and then UTF-16 to UTF-8. A failure in either step gives
// an empty string.
std::string decode_icu(std::string_view bytes, std::string_view converter) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(
        ucnv_open(std::string(converter).c_str(), &status), &ucnv_close);
    // If ICU can't open the converter, the bytes are treated as UTF-8 instead of being dropped.
    if (U_FAILURE(status) || !cnv) return sanitize_utf8(bytes);
    std::vector<UChar> units(bytes.size() * 2 + 4);
    // ICU calls return at once when handed a failed status, so it is reset before each step.
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so three per unit is enough. Ten units get 34 bytes.
    std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
    int32_t written = 0;
    int32_t subs = 0;
    status = U_ZERO_ERROR;
    // An unpaired surrogate can't be written as UTF-8, so U+FFFD takes its place.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), n,
                       0xFFFD, &subs, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
    // Cuts the buffer from its worst-case size to the bytes actually written.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The two named cases must come before the test for an empty `icu`: UTF-8 and replacement also
// have no converter, and would otherwise be decoded byte by byte.
std::string decode(std::string_view bytes, const Encoding& encoding) {
    if (encoding.name == "UTF-8") return sanitize_utf8(bytes);
    // The content is not decoded at all: a body of whatever length becomes a single U+FFFD, and an
    // empty one stays empty.
    if (encoding.name == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
    if (encoding.icu.empty()) return decode_single_byte(bytes, encoding.name);
    return decode_icu(bytes, encoding.icu);
}

}  // namespace

// Ignores ASCII case and surrounding whitespace, so " Latin1 " gives "windows-1252". The view
// points into the static table, and the name can be passed straight to encoding_named.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string_view wanted = trim_ascii(label);
    for (const auto& e : encodings())
        for (const auto l : e.labels)
            if (ascii_iequals(l, wanted)) return e.name;
    return std::nullopt;
}

// Returns the first non-empty charset parameter with its case kept, without checking that the
// encoding is known. `text/html; charset="gbk"` gives gbk, and `text/html; charset=; charset=big5`
// gives big5. A malformed type or subtype gives nothing, even if a charset follows.
std::optional<std::string> content_type_charset(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Tab and printable ASCII are accepted; one other byte discards the whole value.
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
    }
    std::string_view s = trim_ascii(value, http_ws);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || !all_token(s.substr(0, slash))) return std::nullopt;
    s.remove_prefix(slash + 1);
    const auto semi = s.find(';');
    // With no ';' the substr runs to the end, so the subtype is still checked before the early
    // return below.
    if (!all_token(trim_ascii(s.substr(0, semi), http_ws))) return std::nullopt;
    if (semi == std::string_view::npos) return std::nullopt;
    s.remove_prefix(semi);
    // At the top of each pass `s` is either empty or starts with ';'. Each branch below has to
    // restore this, because the first step removes one character without looking at it.
    while (!s.empty()) {
        s.remove_prefix(1);  // the ';'
        s = trim_ascii(s, http_ws);
        // Whichever comes first decides the form: '=' starts a value, while ';' means a bare name,
        // which is skipped.
        const auto end = s.find_first_of(";=");
        // Spaces before the name are already gone, but one between name and '=' stays, so "charset
        // =gbk" does not match.
        const std::string_view name = s.substr(0, end);
        if (end == std::string_view::npos) break;
        s.remove_prefix(end);
        // The ';' is left in place for the next pass to remove.
        if (s.front() == ';') continue;
        s.remove_prefix(1);  // the '='
        std::string val;
        if (!s.empty() && s.front() == '"') {
            std::size_t i = 1;
            for (; i < s.size() && s[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value: "a\"b" gives a"b. A backslash at the very end of the input is kept as
                // itself.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                val += s[i];
            }
            // Steps past the closing quote. Without one, `i` already equals the size, and min
            // keeps the count in range; the value is then the rest of the input.
            s.remove_prefix(std::min(s.size(), i + 1));
            const auto next = s.find(';');
            // Text between the closing quote and the next ';' is dropped.
            s = next == std::string_view::npos ? std::string_view{} : s.substr(next);
        } else {
            const auto next = s.find(';');
            val = trim_ascii(s.substr(0, next), http_ws);
            s = next == std::string_view::npos ? std::string_view{} : s.substr(next);
        }
        // An empty value doesn't end the search, so a later charset can still be used.
        if (ascii_iequals(name, "charset") && !val.empty()) return val;
    }
    return std::nullopt;
}

// A missing content type, a missing charset and an unknown label all leave UTF-8 in force.
std::string http_body_text(std::optional<std::string_view> content_type, std::string_view body) {
    const Encoding* encoding = encoding_named("UTF-8");
    if (content_type) {
        if (auto charset = content_type_charset(*content_type))
            if (auto name = encoding_for_label(*charset)) encoding = encoding_named(*name);
    }
    // A byte order mark overrides the header: a body starting EF BB BF is read as UTF-8 even under
    // charset=gbk. The mark is removed so that it doesn't show up in the text.
    if (body.starts_with("\xEF\xBB\xBF")) {
        encoding = encoding_named("UTF-8");
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        encoding = encoding_named("UTF-16LE");
        body.remove_prefix(2);
    } else if (body.starts_with("\xFE\xFF")) {
        encoding = encoding_named("UTF-16BE");
        body.remove_prefix(2);
    }
    return decode(body, *encoding);
}

// A status outside 200 to 299 is an error, redirects included. `client` is held by reference and
// must outlive the awaited operation; the request and provider name are held by value.
boost::asio::awaitable<std::expected<HttpStream, ProviderError>> http_send_checked(
    HttpClient& client, HttpRequest request, std::string provider) {
    // Copied first, because the request is moved away on the next line and the secrets are still
    // needed to redact the reply.
    std::vector<std::string> secrets = request.secrets;
    auto stream = co_await client.open(std::move(request));
    if (!stream) co_return std::unexpected(ProviderError::network(provider, stream.error()));
    const std::uint16_t status = stream->status();
    if (status >= 200 && status <= 299) co_return std::move(*stream);
    auto body = co_await stream->read_body();
    std::string text;
    // These views point into `secrets`, which must stay unchanged while they are in use.
    std::vector<std::string_view> views(secrets.begin(), secrets.end());
    // If reading the body fails, the error still carries the status, with empty text.
    if (body) {
        text = http_body_text(stream->head().header("content-type"), *body);
        // Scrubbed before the cut: a key across the cut would keep its leading part.
        text = text_truncate_chars(text_trim(redact_secrets(text, views)), kErrorBodyMaxChars);
    }
    // Redaction runs once more on the finished error, after the scrub of the body text above.
    co_return std::unexpected(
        ProviderError{ProviderError::Http{std::move(provider), status, std::move(text)}}.redacted(
            views));
}

// Ends with success when the handler stops reading or the stream runs out, and with an error when
// the transport, the decoder or the handler fails. `stream` must outlive the awaited operation.
boost::asio::awaitable<std::expected<void, ProviderError>> stream_answer_read(
    HttpStream& stream, std::string provider, StreamHandler handler) {
    SseDecoder decoder;
    // Hands events over; true when reading is to end here (with `failure` set on Failed).
    std::optional<ProviderError> failure;
    auto hand_over = [&](std::vector<SseEvent>& events) {
        for (const auto& event : events) {
            StreamParseResult result = handler(event);
            // Continue moves to the next event. Every other kind stops here, so the remaining
            // events of this batch are never handed over; kinds other than Failed count as a
            // normal end.
            if (result.kind == StreamParseResult::Kind::Continue) continue;
            if (result.kind == StreamParseResult::Kind::Failed) {
                failure =
                    result.error
                        ? std::move(*result.error)
                        : ProviderError{ProviderError::ProviderMessage{provider, "stream error"}};
            }
            return true;
        }
        return false;
    };
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(ProviderError::network(provider, chunk.error()));
        // Two layers: the outer one failing is a transport error, while an empty inner value is
        // the regular end of the stream.
        if (!*chunk) {
            // Events the decoder releases only at the end still go to the handler. The return
            // value doesn't matter because reading is over, but `failure` may be set and is
            // checked after the loop.
            auto events = sse_finish(decoder);
            hand_over(events);
            break;
        }
        auto events = sse_feed(decoder, **chunk);
        if (!events) co_return std::unexpected(ProviderError::network(provider, events.error()));
        // Stopping leaves the rest of the stream unread.
        if (hand_over(*events)) break;
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quillmar
