// Every notification from the native side to the pages is one `AppEvent`, sent on the
// event bus of the application state. The UI forwarder receives each one and hands its
// JSON text to every web view as the event "quillmar:event"; a running recording takes
// its own subscription and writes the JSON value form.
//
// JSON text form: {"type":"<kind>", then the kind's fields in order}, absent values as
// null. JSON value form: the same members as a value, so its keys come out sorted.
//
// The records the events carry live here too, below every module that sends or reads them:
// the feed's chat line, the stream page's item (carried on the stream bus) and the
// pipeline's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/broadcast.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar::desktop {

inline constexpr std::size_t kStreamBusCapacity = 256;

// One chat line of the feed.
struct FeedItem {
    std::uint64_t id = 0;  // from the state's id counter; unique within a run
    std::string source;    // "ocr", "log" or "demo"
    GameId game = GameId::dota2;
    ChatChannel channel = ChatChannel::unknown;
    std::optional<std::string> speaker;
    std::optional<Rgb> color;  // the speaker's name colour read by OCR
    std::string text;
    std::optional<Lang> lang;  // detected language
    bool is_self = false;      // the player's own line
    bool overlay = false;      // meant for the overlay
    std::int64_t ts = 0;       // ms since the Unix epoch when stored
    std::optional<std::string> translation;
    std::optional<std::string> route;
    std::optional<std::uint64_t> latency_ms;
    bool operator==(const FeedItem&) const = default;
};

// One line of the stream page. Identified by (`kind`, `id`): a later item with the same
// pair replaces the held one as the translation grows.
struct StreamItem {
    std::uint64_t id = 0;  // the feed item's id, or a reply's own id
    std::string kind;      // "incoming" or "outgoing"
    ChatChannel channel = ChatChannel::unknown;
    std::optional<std::string> speaker;
    std::string original;  // the text as written
    std::string text;      // the translation so far
    bool done = false;     // the translation is final
    bool operator==(const StreamItem&) const = default;
};

// A stream item as the bus carries it to the stream page's clients: the item and its
// server-sent-events frame, "data: <item JSON>\n\n", written once when the item is pushed
// and shared by every client.
struct StreamUpdate {
    StreamItem item;
    std::string frame;
};

using StreamBus = Broadcast<std::shared_ptr<const StreamUpdate>>;

// What the pipeline is doing. A default-built status is the idle one.
struct PipelineStatus {
    bool running = false;
    std::optional<GameId> game;
    bool window_found = false;
    std::optional<std::string> window_title;
    std::string sources;  // "ocr", "log", "ocr+log"; empty when idle
    std::optional<std::string> log_path;
    std::vector<std::string> ocr_engines;
    std::optional<std::string> message;
    bool operator==(const PipelineStatus&) const = default;
};

// What the stream-page server is doing, as the Stream settings tab shows it.
struct StreamServerStatus {
    // "off" (the page is turned off), "starting", "serving", "port_busy" (another program
    // holds the port; the server tries again every few seconds), or, not tried again until the
    // settings change: "port_invalid" (port 0), "port_denied" (the system does not let the
    // program use the port) or "failed" (it could not listen for another reason)
    std::string state = "off";
    std::uint16_t port = 0;
    std::string address;  // the page's address at `port`
    bool operator==(const StreamServerStatus&) const = default;
};

namespace event {

// A new line stored in the feed.
struct Line {
    static constexpr std::string_view type = "line";
    FeedItem item;
};
// The translation of a feed line received so far, whole.
struct Delta {
    static constexpr std::string_view type = "delta";
    std::uint64_t id = 0;
    std::string text;
};
struct Translated {
    static constexpr std::string_view type = "translated";
    std::uint64_t id = 0;
    std::string text;
    std::string route;  // the route label
    std::optional<std::uint64_t> first_token_ms;
    std::uint64_t total_ms = 0;
    std::optional<std::uint64_t> screen_to_done_ms;
    std::optional<std::string> suspect;  // why the translation is doubted
    std::optional<double> cost_usd;
    bool noise = false;  // the translation adds nothing to the original
};
struct Failed {
    static constexpr std::string_view type = "failed";
    std::uint64_t id = 0;
    std::string error;
};
// A reply of the player, sent or copied.
struct Outgoing {
    static constexpr std::string_view type = "outgoing";
    std::string source;
    std::string text;
    Lang target = Lang::en;
    ChatChannel channel = ChatChannel::team;
    bool sent = false;  // pasted into the game, not only put on the clipboard
};
struct Status {
    static constexpr std::string_view type = "status";
    PipelineStatus status;
};
// `level` "info", "ok", "error", or "composer_open" (empty message) when the composer opens.
struct Toast {
    static constexpr std::string_view type = "toast";
    std::string level;
    std::string message;
};
struct OverlayEdit {
    static constexpr std::string_view type = "overlay_edit";
    bool editing = false;
};
struct ConfigChanged {
    static constexpr std::string_view type = "config_changed";
};
struct AccountChanged {
    static constexpr std::string_view type = "account_changed";
};
// A text the overlay shows for `ms` milliseconds.
struct Notice {
    static constexpr std::string_view type = "notice";
    std::string text;
    std::uint64_t ms = 0;
};
struct Update {
    static constexpr std::string_view type = "update";
    std::string version;
    bool required = false;
};
struct UpdateProgress {
    static constexpr std::string_view type = "update_progress";
    std::optional<std::uint8_t> percent;  // none while the total is unknown
};
struct OpenSettings {
    static constexpr std::string_view type = "open_settings";
};
struct StreamStatus {
    static constexpr std::string_view type = "stream_status";
    StreamServerStatus status;
};
// The main window has notices to take (`window_notices_take`).
struct WindowNotices {
    static constexpr std::string_view type = "window_notices";
};

}  // namespace event

using AppEvent = std::variant<event::Line, event::Delta, event::Translated, event::Failed,
                              event::Outgoing, event::Status, event::Toast, event::OverlayEdit,
                              event::ConfigChanged, event::AccountChanged, event::Notice,
                              event::Update, event::UpdateProgress, event::OpenSettings,
                              event::StreamStatus, event::WindowNotices>;

using EventBus = Broadcast<AppEvent>;
inline constexpr std::size_t kEventBusCapacity = 1024;

// The shell event that carries every `AppEvent` to the pages.
inline constexpr std::string_view kUiEventName = "quillmar:event";

std::string_view app_event_type(const AppEvent& event);
std::string app_event_to_json(const AppEvent& event);
nlohmann::json app_event_to_value(const AppEvent& event);

// A toast to send later.
AppEvent app_event_toast(std::string_view level, std::string message);

// Where the forwarder delivers each event's JSON text: every web view, in the program.
using UiEventSink = std::function<void(std::string_view json)>;

// The forwarder's loop: each event goes to `sink` as its JSON text (a failing sink is
// ignored), in order, except that of the deltas of one line that follow each other within
// 100 ms only the newest goes (a delta holds the whole text so far); a subscription that fell behind logs WARN "UI event bus lagged by {n}" and
// goes on with the oldest event still held. Ends when the bus closes or `stop` is
// requested.
void ui_event_forward_task(const UiEventSink& sink, EventBus::Receiver& events,
                           std::stop_token stop);

// Runs the forwarder on its own thread "quillmar-events" with a subscription taken
// beforehand; the thread stops and is joined when the returned object goes.
std::jthread ui_event_forward_start(UiEventSink sink, EventBus::Receiver events);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::FeedItem> {
    static constexpr std::string_view name = "FeedItem";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::FeedItem::id),
        field("source", &desktop::FeedItem::source),
        field("game", &desktop::FeedItem::game),
        field("channel", &desktop::FeedItem::channel),
        field("speaker", &desktop::FeedItem::speaker),
        field("color", &desktop::FeedItem::color),
        field("text", &desktop::FeedItem::text),
        field("lang", &desktop::FeedItem::lang),
        field("is_self", &desktop::FeedItem::is_self),
        field("overlay", &desktop::FeedItem::overlay),
        field("ts", &desktop::FeedItem::ts),
        field("translation", &desktop::FeedItem::translation),
        field("route", &desktop::FeedItem::route),
        field("latency_ms", &desktop::FeedItem::latency_ms),
    };
};

template <>
struct RecordInfo<desktop::StreamItem> {
    static constexpr std::string_view name = "StreamItem";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::StreamItem::id),
        field("kind", &desktop::StreamItem::kind),
        field("channel", &desktop::StreamItem::channel),
        field("speaker", &desktop::StreamItem::speaker),
        field("original", &desktop::StreamItem::original),
        field("text", &desktop::StreamItem::text),
        field("done", &desktop::StreamItem::done),
    };
};

template <>
struct RecordInfo<desktop::PipelineStatus> {
    static constexpr std::string_view name = "PipelineStatus";
    static constexpr auto fields = std::tuple{
        field("running", &desktop::PipelineStatus::running),
        field("game", &desktop::PipelineStatus::game),
        field("window_found", &desktop::PipelineStatus::window_found),
        field("window_title", &desktop::PipelineStatus::window_title),
        field("sources", &desktop::PipelineStatus::sources),
        field("log_path", &desktop::PipelineStatus::log_path),
        field("ocr_engines", &desktop::PipelineStatus::ocr_engines),
        field("message", &desktop::PipelineStatus::message),
    };
};

template <>
struct RecordInfo<desktop::StreamServerStatus> {
    static constexpr std::string_view name = "StreamServerStatus";
    static constexpr auto fields = std::tuple{
        field("state", &desktop::StreamServerStatus::state),
        field("port", &desktop::StreamServerStatus::port),
        field("address", &desktop::StreamServerStatus::address),
    };
};

template <>
struct RecordInfo<desktop::event::Line> {
    static constexpr std::string_view name = "line";
    static constexpr auto fields = std::tuple{field("item", &desktop::event::Line::item)};
};
template <>
struct RecordInfo<desktop::event::Delta> {
    static constexpr std::string_view name = "delta";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::event::Delta::id),
        field("text", &desktop::event::Delta::text),
    };
};
template <>
struct RecordInfo<desktop::event::Translated> {
    using T = desktop::event::Translated;
    static constexpr std::string_view name = "translated";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("text", &T::text),
        field("route", &T::route),
        field("first_token_ms", &T::first_token_ms),
        field("total_ms", &T::total_ms),
        field("screen_to_done_ms", &T::screen_to_done_ms),
        field("suspect", &T::suspect),
        field("cost_usd", &T::cost_usd),
        field("noise", &T::noise),
    };
};
template <>
struct RecordInfo<desktop::event::Failed> {
    static constexpr std::string_view name = "failed";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::event::Failed::id),
        field("error", &desktop::event::Failed::error),
    };
};
template <>
struct RecordInfo<desktop::event::Outgoing> {
    using T = desktop::event::Outgoing;
    static constexpr std::string_view name = "outgoing";
    static constexpr auto fields = std::tuple{
        field("source", &T::source),
        field("text", &T::text),
        field("target", &T::target),
        field("channel", &T::channel),
        field("sent", &T::sent),
    };
};
template <>
struct RecordInfo<desktop::event::Status> {
    static constexpr std::string_view name = "status";
    static constexpr auto fields = std::tuple{field("status", &desktop::event::Status::status)};
};
template <>
struct RecordInfo<desktop::event::Toast> {
    static constexpr std::string_view name = "toast";
    static constexpr auto fields = std::tuple{
        field("level", &desktop::event::Toast::level),
        field("message", &desktop::event::Toast::message),
    };
};
template <>
struct RecordInfo<desktop::event::OverlayEdit> {
    static constexpr std::string_view name = "overlay_edit";
    static constexpr auto fields = std::tuple{field("editing", &desktop::event::OverlayEdit::editing)};
};
template <>
struct RecordInfo<desktop::event::Notice> {
    static constexpr std::string_view name = "notice";
    static constexpr auto fields = std::tuple{
        field("text", &desktop::event::Notice::text),
        field("ms", &desktop::event::Notice::ms),
    };
};
template <>
struct RecordInfo<desktop::event::Update> {
    static constexpr std::string_view name = "update";
    static constexpr auto fields = std::tuple{
        field("version", &desktop::event::Update::version),
        field("required", &desktop::event::Update::required),
    };
};
template <>
struct RecordInfo<desktop::event::UpdateProgress> {
    static constexpr std::string_view name = "update_progress";
    static constexpr auto fields =
        std::tuple{field("percent", &desktop::event::UpdateProgress::percent)};
};
template <>
struct RecordInfo<desktop::event::StreamStatus> {
    static constexpr std::string_view name = "stream_status";
    static constexpr auto fields = std::tuple{field("status", &desktop::event::StreamStatus::status)};
};

}  // namespace quillmar::json
