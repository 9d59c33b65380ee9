// The persisted settings (`AppConfig`) and their parts, with defaults and JSON forms.
//
// Every record has one field table (below the records); its readers and writers come
// from it. The settings records take their defaults for missing keys and keep the
// difference between a missing key and null (a missing `fallback` is "deepseek-flash",
// a null one is none); `Consent` and `RoiFrac` have no defaults: every field is required.
// No field is range-checked, except that a float that is not finite as a 32-bit float is
// refused, so a stored value always reads back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar {

// The current format version of the stored settings.
inline constexpr std::uint32_t config_version = 6;

// A rectangle as fractions of the game window: left, top, width, height. Stored as given;
// users clamp a copy before cropping (`roi_frac_clamp`).
struct RoiFrac {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const RoiFrac&) const = default;
};

// The player's consent on the welcome screen: terms version and the acceptance time as
// the front end wrote it.
struct Consent {
    std::uint32_t version = 0;
    std::string accepted_at;
    bool operator==(const Consent&) const = default;
};

// What the player set, or the system learned, for one game; unset means the built-in
// value of the game table applies.
struct GameSettings {
    std::optional<RoiFrac> roi;
    std::optional<RoiFrac> draft_roi;
    std::optional<RoiFrac> menu_roi;
    SourceMode source = SourceMode::auto_;
    std::optional<std::string> console_log;
    std::optional<std::string> my_name;
    std::optional<std::string> detected_name;
    std::optional<bool> auto_send;
    bool operator==(const GameSettings&) const = default;
};

struct OverlaySettings {
    bool enabled = true;
    std::optional<std::int32_t> x;  // physical pixels; unset = not placed, follows the game
    std::optional<std::int32_t> y;
    std::uint32_t width = 560;
    std::uint32_t height = 300;
    std::uint32_t font_size = 18;
    float opacity = 0.85f;
    bool show_original = true;
    std::uint32_t max_lines = 8;
    std::uint32_t fade_secs = 20;  // 0 = lines never fade
    bool exclude_from_capture = false;
    bool only_translated = true;
    bool operator==(const OverlaySettings&) const = default;
};

struct StreamSettings {
    bool enabled = true;
    std::uint16_t port = 17890;
    std::optional<Lang> lang;  // unset = the player's own language
    bool show_original = true;
    bool include_outgoing = true;
    std::string brand_text = "\u26A1 Live chat translation by Quillmar AI";  // empty = no badge
    std::uint32_t max_lines = 6;
    std::uint32_t fade_secs = 15;
    std::uint32_t font_size = 26;
    bool operator==(const StreamSettings&) const = default;
};

// Provider ids per direction; any text is kept as given.
struct TranslationSettings {
    std::string incoming = "gpt-6-luna-fast";
    std::string outgoing = "gpt-6-luna-fast";
    std::string trashtalk = "gpt-6-luna-fast";
    std::optional<std::string> fallback = "deepseek-flash";  // unset = no fallback
    std::optional<Lang> outgoing_target;                       // unset = chosen per channel
    bool direct = false;
    bool operator==(const TranslationSettings&) const = default;
};

struct ReplySettings {
    bool auto_enter = false;
    ReplyChannel default_channel = ReplyChannel::team;
    bool operator==(const ReplySettings&) const = default;
};

// Hotkey combos, handed unchanged to the shortcut facility; blank = no hotkey. The
// position of a field is the number of its action.
struct HotkeySettings {
    std::string translate_chatbox = "ctrl+alt+enter";
    std::string composer = "ctrl+alt+c";
    std::string toggle_overlay = "ctrl+alt+o";
    std::string overlay_edit = "ctrl+alt+e";
    std::string mark = "ctrl+alt+m";
    bool operator==(const HotkeySettings&) const = default;
};

struct OcrSettings {
    std::uint64_t interval_ms = 150;
    float upscale = 1.5f;
    bool mask = false;
    std::uint32_t confirm_frames = 2;
    std::uint64_t max_engines = 3;
    OcrEngineKind engine = OcrEngineKind::paddle;
    std::uint64_t threads = 2;  // 0 counts as 1
    bool operator==(const OcrSettings&) const = default;
};

struct AppConfig {
    std::uint32_t version = config_version;
    std::optional<Lang> ui_lang;
    std::optional<Consent> consent;
    Lang user_lang = Lang::zh;
    std::vector<Lang> expected_langs{Lang::en, Lang::ru, Lang::es, Lang::pt, Lang::fil};
    GameId game = GameId::dota2;
    std::map<GameId, GameSettings> games;
    OverlaySettings overlay;
    TranslationSettings translation;
    ReplySettings reply;
    HotkeySettings hotkeys;
    StreamSettings stream;
    OcrSettings ocr;
    bool log_sessions = false;
    bool record = false;
    bool operator==(const AppConfig&) const = default;
};

using GamesMap = std::map<GameId, GameSettings>;

AppConfig app_config_default();
AppConfig app_config_clone(const AppConfig& config);
TranslationSettings translation_settings_default();
HotkeySettings hotkey_settings_default();

// Readers return the record or the reader's error; writers give compact text, pretty text
// (the settings file form, no line break at the end) or a JSON value (keys sorted).
json::Result<AppConfig> app_config_from_json(std::string_view text);
json::Result<AppConfig> app_config_from_value(const nlohmann::json& value);
std::string app_config_to_json(const AppConfig& config);
std::string app_config_to_json_pretty(const AppConfig& config);
nlohmann::json app_config_to_value(const AppConfig& config);

json::Result<Consent> consent_from_json(std::string_view text);
json::Result<Consent> consent_from_value(const nlohmann::json& value);
std::string consent_to_json(const Consent& consent);
std::string consent_to_json_pretty(const Consent& consent);
nlohmann::json consent_to_value(const Consent& consent);

json::Result<RoiFrac> roi_frac_from_value(const nlohmann::json& value);
json::Result<std::optional<RoiFrac>> opt_roi_frac_from_json(std::string_view text);
json::Result<GamesMap> games_map_from_value(const nlohmann::json& value);

json::Result<GameSettings> game_settings_from_json(std::string_view text);
json::Result<GameSettings> game_settings_from_value(const nlohmann::json& value);
std::string game_settings_to_json(const GameSettings& settings);
std::string game_settings_to_json_pretty(const GameSettings& settings);
nlohmann::json game_settings_to_value(const GameSettings& settings);

json::Result<OverlaySettings> overlay_settings_from_json(std::string_view text);
json::Result<OverlaySettings> overlay_settings_from_value(const nlohmann::json& value);
std::string overlay_settings_to_json(const OverlaySettings& settings);
std::string overlay_settings_to_json_pretty(const OverlaySettings& settings);
nlohmann::json overlay_settings_to_value(const OverlaySettings& settings);

json::Result<StreamSettings> stream_settings_from_json(std::string_view text);
json::Result<StreamSettings> stream_settings_from_value(const nlohmann::json& value);
std::string stream_settings_to_json(const StreamSettings& settings);
std::string stream_settings_to_json_pretty(const StreamSettings& settings);
nlohmann::json stream_settings_to_value(const StreamSettings& settings);

json::Result<TranslationSettings> translation_settings_from_json(std::string_view text);
json::Result<TranslationSettings> translation_settings_from_value(const nlohmann::json& value);
std::string translation_settings_to_json(const TranslationSettings& settings);
std::string translation_settings_to_json_pretty(const TranslationSettings& settings);
nlohmann::json translation_settings_to_value(const TranslationSettings& settings);

json::Result<ReplySettings> reply_settings_from_json(std::string_view text);
json::Result<ReplySettings> reply_settings_from_value(const nlohmann::json& value);
std::string reply_settings_to_json(const ReplySettings& settings);
std::string reply_settings_to_json_pretty(const ReplySettings& settings);
nlohmann::json reply_settings_to_value(const ReplySettings& settings);

json::Result<HotkeySettings> hotkey_settings_from_json(std::string_view text);
json::Result<HotkeySettings> hotkey_settings_from_value(const nlohmann::json& value);
std::string hotkey_settings_to_json(const HotkeySettings& settings);
std::string hotkey_settings_to_json_pretty(const HotkeySettings& settings);
nlohmann::json hotkey_settings_to_value(const HotkeySettings& settings);

json::Result<OcrSettings> ocr_settings_from_json(std::string_view text);
json::Result<OcrSettings> ocr_settings_from_value(const nlohmann::json& value);
std::string ocr_settings_to_json(const OcrSettings& settings);
std::string ocr_settings_to_json_pretty(const OcrSettings& settings);
nlohmann::json ocr_settings_to_value(const OcrSettings& settings);

}  // namespace quillmar

// ---- field tables ----

namespace quillmar::json {

template <>
struct RecordInfo<RoiFrac> {
    static constexpr std::string_view name = "RoiFrac";
    static constexpr auto fields = std::tuple{
        field("x", &RoiFrac::x),
        field("y", &RoiFrac::y),
        field("w", &RoiFrac::w),
        field("h", &RoiFrac::h),
    };
};

template <>
struct RecordInfo<Consent> {
    static constexpr std::string_view name = "Consent";
    static constexpr auto fields = std::tuple{
        field("version", &Consent::version),
        field("accepted_at", &Consent::accepted_at),
    };
};

template <>
struct RecordInfo<GameSettings> {
    static constexpr std::string_view name = "GameSettings";
    static constexpr auto fields = std::tuple{
        field("roi", &GameSettings::roi),
        field("draft_roi", &GameSettings::draft_roi),
        field("menu_roi", &GameSettings::menu_roi),
        field("source", &GameSettings::source),
        field("console_log", &GameSettings::console_log),
        field("my_name", &GameSettings::my_name),
        field("detected_name", &GameSettings::detected_name),
        field("auto_send", &GameSettings::auto_send),
    };
    static GameSettings missing_values() { return {}; }
};

template <>
struct RecordInfo<OverlaySettings> {
    static constexpr std::string_view name = "OverlaySettings";
    static constexpr auto fields = std::tuple{
        field("enabled", &OverlaySettings::enabled),
        field("x", &OverlaySettings::x),
        field("y", &OverlaySettings::y),
        field("width", &OverlaySettings::width),
        field("height", &OverlaySettings::height),
        field("font_size", &OverlaySettings::font_size),
        field("opacity", &OverlaySettings::opacity),
        field("show_original", &OverlaySettings::show_original),
        field("max_lines", &OverlaySettings::max_lines),
        field("fade_secs", &OverlaySettings::fade_secs),
        field("exclude_from_capture", &OverlaySettings::exclude_from_capture),
        field("only_translated", &OverlaySettings::only_translated),
    };
    static OverlaySettings missing_values() { return {}; }
};

template <>
struct RecordInfo<StreamSettings> {
    static constexpr std::string_view name = "StreamSettings";
    static constexpr auto fields = std::tuple{
        field("enabled", &StreamSettings::enabled),
        field("port", &StreamSettings::port),
        field("lang", &StreamSettings::lang),
        field("show_original", &StreamSettings::show_original),
        field("include_outgoing", &StreamSettings::include_outgoing),
        field("brand_text", &StreamSettings::brand_text),
        field("max_lines", &StreamSettings::max_lines),
        field("fade_secs", &StreamSettings::fade_secs),
        field("font_size", &StreamSettings::font_size),
    };
    static StreamSettings missing_values() { return {}; }
};

template <>
struct RecordInfo<TranslationSettings> {
    static constexpr std::string_view name = "TranslationSettings";
    static constexpr auto fields = std::tuple{
        field("incoming", &TranslationSettings::incoming),
        field("outgoing", &TranslationSettings::outgoing),
        field("trashtalk", &TranslationSettings::trashtalk),
        field("fallback", &TranslationSettings::fallback),
        field("outgoing_target", &TranslationSettings::outgoing_target),
        field("direct", &TranslationSettings::direct),
    };
    static TranslationSettings missing_values() { return translation_settings_default(); }
};

template <>
struct RecordInfo<ReplySettings> {
    static constexpr std::string_view name = "ReplySettings";
    static constexpr auto fields = std::tuple{
        field("auto_enter", &ReplySettings::auto_enter),
        field("default_channel", &ReplySettings::default_channel),
    };
    static ReplySettings missing_values() { return {}; }
};

template <>
struct RecordInfo<HotkeySettings> {
    static constexpr std::string_view name = "HotkeySettings";
    static constexpr auto fields = std::tuple{
        field("translate_chatbox", &HotkeySettings::translate_chatbox),
        field("composer", &HotkeySettings::composer),
        field("toggle_overlay", &HotkeySettings::toggle_overlay),
        field("overlay_edit", &HotkeySettings::overlay_edit),
        field("mark", &HotkeySettings::mark),
    };
    static HotkeySettings missing_values() { return hotkey_settings_default(); }
};

template <>
struct RecordInfo<OcrSettings> {
    static constexpr std::string_view name = "OcrSettings";
    static constexpr auto fields = std::tuple{
        field("interval_ms", &OcrSettings::interval_ms),
        field("upscale", &OcrSettings::upscale),
        field("mask", &OcrSettings::mask),
        field("confirm_frames", &OcrSettings::confirm_frames),
        field("max_engines", &OcrSettings::max_engines, "usize"),
        field("engine", &OcrSettings::engine),
        field("threads", &OcrSettings::threads, "usize"),
    };
    static OcrSettings missing_values() { return {}; }
};

template <>
struct RecordInfo<AppConfig> {
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::tuple{
        field("version", &AppConfig::version),
        field("ui_lang", &AppConfig::ui_lang),
        field("consent", &AppConfig::consent),
        field("user_lang", &AppConfig::user_lang),
        field("expected_langs", &AppConfig::expected_langs),
        field("game", &AppConfig::game),
        field("games", &AppConfig::games),
        field("overlay", &AppConfig::overlay),
        field("translation", &AppConfig::translation),
        field("reply", &AppConfig::reply),
        field("hotkeys", &AppConfig::hotkeys),
        field("stream", &AppConfig::stream),
        field("ocr", &AppConfig::ocr),
        field("log_sessions", &AppConfig::log_sessions),
        field("record", &AppConfig::record),
    };
    // A stored record without `version` predates versioning: it reads as 0 and is migrated.
    static AppConfig missing_values() {
        AppConfig c = app_config_default();
        c.version = 0;
        return c;
    }
};

}  // namespace quillmar::json
