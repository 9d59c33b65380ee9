/*
 * Gives the settings records their default values, copies and JSON conversions. Every function is
 * a thin wrapper that hands its work to the type itself or to the json templates, so callers use
 * plain functions and the templates are instantiated here. Failed reads come back as a
 * json::Result error.
 */
#include "quillmar/core/settings/settings.hpp"

namespace quillmar {

// Empty braces value-initialise the record, so a default is changed in the type's definition and
// not here.
AppConfig app_config_default() { return {}; }
AppConfig app_config_clone(const AppConfig& config) { return config; }
TranslationSettings translation_settings_default() { return {}; }
HotkeySettings hotkey_settings_default() { return {}; }

// The five JSON functions of a record, all from its field table.
#define QUILLMAR_RECORD_JSON(prefix, Type)                                                      \
    json::Result<Type> prefix##_from_json(std::string_view text) {                              \
        return json::from_json<Type>(text);                                                     \
    }                                                                                           \
    json::Result<Type> prefix##_from_value(const nlohmann::json& value) {                       \
        return json::from_value<Type>(value);                                                   \
    }                                                                                           \
    std::string prefix##_to_json(const Type& v) { return json::to_json(v); }                    \
    std::string prefix##_to_json_pretty(const Type& v) { return json::to_json_pretty(v); }      \
    nlohmann::json prefix##_to_value(const Type& v) { return json::to_value(v); }

// Each use defines five functions named after the first argument, for example app_config_from_json
// and app_config_to_value. A new record needs one line here, and matching declarations if others
// are to call them.
QUILLMAR_RECORD_JSON(app_config, AppConfig)
QUILLMAR_RECORD_JSON(consent, Consent)
QUILLMAR_RECORD_JSON(game_settings, GameSettings)
QUILLMAR_RECORD_JSON(overlay_settings, OverlaySettings)
QUILLMAR_RECORD_JSON(stream_settings, StreamSettings)
QUILLMAR_RECORD_JSON(translation_settings, TranslationSettings)
QUILLMAR_RECORD_JSON(reply_settings, ReplySettings)
QUILLMAR_RECORD_JSON(hotkey_settings, HotkeySettings)
QUILLMAR_RECORD_JSON(ocr_settings, OcrSettings)
#undef QUILLMAR_RECORD_JSON

json::Result<RoiFrac> roi_frac_from_value(const nlohmann::json& value) {
    return json::from_value<RoiFrac>(value);
}

// Reads an optional region, so success may still hold an empty optional; callers have two levels
// to check.
json::Result<std::optional<RoiFrac>> opt_roi_frac_from_json(std::string_view text) {
    return json::from_json<std::optional<RoiFrac>>(text);
}

json::Result<GamesMap> games_map_from_value(const nlohmann::json& value) {
    return json::from_value<GamesMap>(value);
}

}  // namespace quillmar
