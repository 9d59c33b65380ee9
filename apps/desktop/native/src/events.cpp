#include "quillmar/desktop/events.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"

namespace quillmar::desktop {
namespace {

// The least time between two deltas of one line on their way to the pages, which draw no
// more often than this anyway.
constexpr auto kUiDeltaGap = std::chrono::milliseconds(100);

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
    using Clock = std::chrono::steady_clock;
    const auto send = [&](const AppEvent& e) {
        try {
            sink(app_event_to_json(e));
        } catch (...) {
            // A page that cannot take the event misses it; nothing to report.
        }
    };
    // A delta holds the whole translation so far, so of the deltas of one line that follow
    // each other within `kUiDeltaGap` the pages get the newest alone: each event costs
    // every page a script run and its window a drawing. One held delta goes out when its
    // time comes, before any other event and before the end.
    std::optional<AppEvent> held;
    Clock::time_point held_due{};
    std::uint64_t last_line = 0;
    Clock::time_point last_sent{};
    const auto flush = [&] {
        if (!held) return;
        send(*std::exchange(held, std::nullopt));
        last_sent = Clock::now();
    };
    const auto forward = [&](AppEvent&& e) {
        const auto* delta = std::get_if<event::Delta>(&e);
        const auto now = Clock::now();
        if (held && (!delta || std::get<event::Delta>(*held).id != delta->id)) flush();
        if (delta && delta->id == last_line && now - last_sent < kUiDeltaGap) {
            held = std::move(e);
            held_due = last_sent + kUiDeltaGap;
            return;
        }
        if (delta) {
            last_line = delta->id;
            last_sent = now;
        }
        send(e);
    };
    while (!stop.stop_requested()) {
        std::optional<EventBus::RecvResult> received;
        if (!held) {
            received = events.recv(stop);
            if (!received) break;
        } else {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_due - Clock::now());
            auto got = events.recv_for(std::max(left, std::chrono::milliseconds(0)));
            if (std::holds_alternative<BroadcastTimeout>(got)) {
                flush();
                continue;
            }
            received = std::visit(
                [](auto&& v) -> EventBus::RecvResult {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, BroadcastTimeout>)
                        return BroadcastClosed{};
                    else
                        return std::move(v);
                },
                std::move(got));
        }
        if (auto* e = std::get_if<AppEvent>(&*received)) {
            forward(std::move(*e));
        } else if (const auto* lag = std::get_if<BroadcastLagged>(&*received)) {
            state_log()->warn("UI event bus lagged by {}", lag->missed);
        } else if (std::holds_alternative<BroadcastClosed>(*received)) {
            break;
        }
    }
    flush();
}

std::jthread ui_event_forward_start(UiEventSink sink, EventBus::Receiver events) {
    return spawn_thread("quillmar-events",
                        [sink = std::move(sink), events = std::move(events)](
                            std::stop_token stop) mutable {
                            ui_event_forward_task(sink, events, std::move(stop));
                        });
}

}  // namespace quillmar::desktop
