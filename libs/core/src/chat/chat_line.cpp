/*
 * Turns OCR rows into the input of the chat parser, writes a parsed line as JSON, and builds the
 * key that identifies a line by speaker and text. The two JSON writers, one for a value tree and
 * one for a stream, share a single walk over the members, so a member added there reaches both.
 */
#include "quillmar/core/chat/chat_line.hpp"

#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

constexpr char kKeySeparator = '\x01';

// A name-colour span this weak is noise, not a coloured name.
constexpr float kNameColorMinStrength = 0.1f;

// Calls put(key, value) for each member of the JSON form, in order.
template <class Put>
void for_each_member(const ChatLine& line, Put&& put) {
    put("channel", line.channel);
    put("speaker", line.speaker);
    put("text", line.text);
    put("raw", line.raw);
    // From here on a member is put only when it is set or true, so a reader must take a missing
    // key as unset or false.
    if (line.subtitle) put("subtitle", *line.subtitle);
    if (line.color) put("color", *line.color);
    if (line.game_text) put("game_text", true);
    if (line.chat_wheel) put("chat_wheel", true);
}

}  // namespace

std::vector<OcrChatLine> ocr_chat_lines_build(const OcrOutput& output) {
    std::vector<OcrChatLine> out;
    out.reserve(output.lines.size());
    for (const OcrLine& l : output.lines) {
        const auto& span = l.name_color;
        // The colour is kept from a span of any strength, but name_colored needs
        // kNameColorMinStrength: strength 0.05 gives a colour and name_colored false.
        out.push_back({
            .text = l.text,
            .split = l.split,
            .color = span ? std::optional(span->rgb) : std::nullopt,
            .box = {.top = l.rect.y, .height = l.rect.h, .left = l.rect.x, .width = l.rect.w},
            .name_colored = span && span->strength >= kNameColorMinStrength,
            .flag = l.flag,
        });
    }
    return out;
}

nlohmann::json chat_line_to_value(const ChatLine& line) {
    auto o = nlohmann::json::object();
    for_each_member(line, [&]<class T>(std::string_view key, const T& v) {
        o[std::string(key)] = json::Codec<T>::value(v);
    });
    return o;
}

void chat_line_serialize(const ChatLine& line, json::Writer& writer) {
    writer.begin_object();
    for_each_member(line, [&]<class T>(std::string_view key, const T& v) {
        writer.key(key);
        json::Codec<T>::write(writer, v);
    });
    writer.end_object();
}

// A line without a speaker still gets the separator, after the key of an empty name.
std::string line_key(const ChatLine& line) {
    std::string key = name_match_key(line.speaker ? *line.speaker : std::string());
    key += kKeySeparator;
    key += text_match_key(line.text);
    return key;
}

// The result is a view into key and must not outlive it.
std::string_view line_key_text(std::string_view key) {
    const auto first = key.find(kKeySeparator);
    if (first == std::string_view::npos) return {};
    const auto rest = key.substr(first + 1);
    return rest.substr(0, rest.find(kKeySeparator));
}

}  // namespace quillmar
