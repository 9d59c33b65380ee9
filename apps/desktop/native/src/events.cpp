#include "quillmar/desktop/events.hpp"

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"

namespace quillmar::desktop {
namespace {

const auto& state_log() {
    static const auto log = logger("quillmar_desktop::state");
    return log;
}

}  // namespace

std::string_view app_event_type(const AppEvent& event) {
    return std::visit([](const auto& e) { return e.type; }, event);
}

// The text is written straight from the fields, without building a value first: every
// event is serialized once on its way to the pages.
std::string app_event_to_json(const AppEvent& event) {
    json::Writer w(false);
    std::visit(
        [&]<class K>(const K& e) {
            w.begin_object();
            w.key("type");
            w.string(K::type);
            if constexpr (json::Record<K>) {
                json::Codec<K>::for_each_field([&]<class T>(const json::Field<K, T>& f) {
                    w.key(f.key);
                    json::Codec<T>::write(w, e.*f.member);
                });
            }
            w.end_object();
        },
        event);
    return w.take();
}

nlohmann::json app_event_to_value(const AppEvent& event) {
    return std::visit(
        []<class K>(const K& e) {
            nlohmann::json v = nlohmann::json::object();
            if constexpr (json::Record<K>) v = json::Codec<K>::value(e);
            v["type"] = K::type;
            return v;
        },
        event);
}

AppEvent app_event_toast(std::string_view level, std::string message) {
    return event::Toast{std::string(level), std::move(message)};
}

void ui_event_forward_task(const UiEventSink& sink, EventBus::Receiver& events,
                           std::stop_token stop) {
    // Sleeps until an event comes; a stop request or the close of the bus ends it at once.
    while (auto received = events.recv(stop)) {
        const auto& got = *received;
        if (const auto* e = std::get_if<AppEvent>(&got)) {
            try {
                sink(app_event_to_json(*e));
            } catch (...) {
                // A page that cannot take the event misses it; nothing to report.
            }
        } else if (const auto* lag = std::get_if<BroadcastLagged>(&got)) {
            state_log()->warn("UI event bus lagged by {}", lag->missed);
        } else if (std::holds_alternative<BroadcastClosed>(got)) {
            return;
        }
    }
}

std::jthread ui_event_forward_start(UiEventSink sink, EventBus::Receiver events) {
    return spawn_thread("quillmar-events",
                        [sink = std::move(sink), events = std::move(events)](
                            std::stop_token stop) mutable {
                            ui_event_forward_task(sink, events, std::move(stop));
                        });
}

}  // namespace quillmar::desktop
