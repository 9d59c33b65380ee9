// The session log: while `log_sessions` is on, every translated incoming line and every
// reply of the player becomes one JSON line in <data folder>/sessions. A file is opened
// with the first record (named by the local time then) and closed when the pipeline
// stops. Every failure is silent: the record is lost, nothing else changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar::desktop {

struct AppState;

// Appends `value` as one line of compact JSON, opening the file first when none is open.
// Does nothing while `log_sessions` is off.
void session_log_append(AppState& state, const nlohmann::json& value);

// Closes the open file, if any, so that the next record opens a new one.
void session_log_close(AppState& state);

// "2025-03-07_214501.jsonl": the local time of `at`.
std::string session_log_file_name(std::chrono::system_clock::time_point at);

// UTC as RFC 3339 with the offset "+00:00" and only as many fraction digits as needed
// (none, 3, 6 or 9): "2025-03-07T21:45:01.250+00:00".
std::string session_log_timestamp(std::chrono::system_clock::time_point at);

// A translated incoming line.
struct SessionIncoming {
    ChatChannel channel = ChatChannel::unknown;
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> first_token_ms;
    GameId game = GameId::dota2;
    std::optional<Lang> lang;  // detected
    std::string route;         // the route label
    std::optional<std::uint64_t> screen_to_done_ms;
    std::optional<std::string> speaker;
    Lang target = Lang::en;
    std::string text;
    std::uint64_t total_ms = 0;
    std::string translation;
};

// A reply sent or copied.
struct SessionOutgoing {
    ChatChannel channel = ChatChannel::team;
    GameId game = GameId::dota2;
    Lang target = Lang::en;
    std::string text;
    std::string translation;
};

// The records as JSON values, with `source` ("chat" or "outgoing") and `ts` (`at`).
// An incoming line of the unknown channel is logged with the channel "chat".
nlohmann::json session_log_incoming(const SessionIncoming& record,
                                    std::chrono::system_clock::time_point at);
nlohmann::json session_log_outgoing(const SessionOutgoing& record,
                                    std::chrono::system_clock::time_point at);

}  // namespace quillmar::desktop
