#include "quillmar/desktop/pipeline/incoming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/message.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/session_log.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<TranslateOutcome, ProviderError>;

namespace {

// The sample request that keeps a direct route warm; `no_cache`, so that it reaches the
// provider every time.
constexpr std::string_view kPrimingText = "push mid after the next wave";
constexpr std::chrono::seconds kPrimingPause{240};

// Whole milliseconds from `from` to now; 0 when `from` lies in the future.
std::uint64_t whole_ms_since(Clock::time_point from) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

RouteKind route_kind(const Route& route) {
    if (std::holds_alternative<Route::Phrase>(route.value)) return RouteKind::phrase;
    if (std::holds_alternative<Route::Cache>(route.value)) return RouteKind::cache;
    if (std::holds_alternative<Route::Skipped>(route.value)) return RouteKind::skipped;
    return RouteKind::llm;
}

// The gateway's monthly limit is told to the player elsewhere; the line fails quietly.
bool is_quiet_failure(const ProviderError& error) {
    const CloudErrorKind* kind = error.cloud_kind();
    return kind && kind->code == CloudCode::other && kind->message == "monthly_limit";
}

void ignore_piece(std::string_view) {}

// The line's streamed text so far: every piece is announced whole, and a restart of the
// answer starts it over without announcing anything (the pages keep the earlier text until
// the next piece arrives).
DeltaCallback incoming_delta_callback(AppState& state, const IncomingJob& job,
                                      std::string& gathered) {
    return [&state, &job, &gathered](std::string_view piece) {
        if (piece == kRestartMarker) {
            gathered.clear();
            return;
        }
        gathered += piece;
        emit_event(state, event::Delta{.id = job.id, .text = gathered});
        if (job.streamed && !job.second_lang)
            stream_items_push(state, StreamItem{.id = job.id,
                                                .kind = "incoming",
                                                .channel = job.channel,
                                                .speaker = job.speaker,
                                                .original = job.original,
                                                .text = gathered});
    };
}

void report_failure(AppState& state, const IncomingJob& job, const ProviderError& error) {
    ++state.metrics.lock()->errors;
    report_cloud_error(state, error);
    std::string text = is_quiet_failure(error) ? std::string() : cloud_error_to_ui(state, error);
    logger("quillmar_desktop::pipeline")
        ->debug("line {}: translation failed: {}", job.id, provider_error_code(error));
    emit_event(state, event::Failed{.id = job.id, .error = std::move(text)});
}

// Everything a finished translation changes, in the order the pages rely on: metrics,
// feed, `translated`, then the session log.
void report_success(AppState& state, const IncomingJob& job, const TranslateOutcome& outcome) {
    std::optional<std::uint64_t> screen_to_done_ms;
    if (job.seen_at) screen_to_done_ms = whole_ms_since(*job.seen_at);
    const RouteKind kind = route_kind(outcome.route);
    metrics_translation_done(*state.metrics.lock(),
                             TranslationFigures{.route = kind,
                                                .first_token_ms = outcome.first_token_ms,
                                                .total_ms = outcome.total_ms,
                                                .screen_to_done_ms = screen_to_done_ms,
                                                .cost_usd = outcome.cost_usd});

    const std::string route = route_label(outcome.route);
    feed_item_set_translation(state, job.id, outcome.text, route, job.spawned_at);

    // A model that only repeats the line adds nothing; phrase-book and cache answers are
    // meant to be what they are.
    const bool noise =
        kind == RouteKind::llm && text_match_key(outcome.text) == text_match_key(job.original);
    emit_event(state, event::Translated{.id = job.id,
                                        .text = outcome.text,
                                        .route = route,
                                        .first_token_ms = outcome.first_token_ms,
                                        .total_ms = outcome.total_ms,
                                        .screen_to_done_ms = screen_to_done_ms,
                                        .suspect = outcome.suspect,
                                        .cost_usd = outcome.cost_usd,
                                        .noise = noise});

    session_log_append(
        state, session_log_incoming(SessionIncoming{.channel = job.channel,
                                                    .cost_usd = outcome.cost_usd,
                                                    .first_token_ms = outcome.first_token_ms,
                                                    .game = job.game,
                                                    .lang = job.detected,
                                                    .route = route,
                                                    .screen_to_done_ms = screen_to_done_ms,
                                                    .speaker = job.speaker,
                                                    .target = job.request.target,
                                                    .text = job.original,
                                                    .total_ms = outcome.total_ms,
                                                    .translation = outcome.text},
                                    std::chrono::system_clock::now()));
}

TranslateRequest priming_request(Lang user_lang, GameId game) {
    return TranslateRequest{
        .text = std::string(kPrimingText),
        .no_cache = true,
        .direction = Direction::incoming,
        .game = game,
        .channel = std::nullopt,
        .target = user_lang,
        .user_lang = user_lang,
    };
}

// Once per pipeline start: whether the route can translate at all, told to the player
// through the usual failure report when it cannot.
asio::awaitable<void> route_readiness_check(AppState& state,
                                            const std::shared_ptr<Translator>& translator) {
    const std::shared_ptr<GatewayClient>& gateway = translator->gateway();
    if (gateway) {
        auto pinged = co_await gateway_ping(*gateway);
        if (!pinged) {
            report_cloud_error(state, pinged.error());
            co_return;
        }
        if (!gateway->token) {
            report_cloud_error(state,
                               ProviderError::cloud(CloudErrorKind::simple(CloudCode::no_token)));
            co_return;
        }
    }
    if (auto consent = cloud_consent_check(state); !consent) {
        report_cloud_error(state, consent.error());
        co_return;
    }
    if (!gateway) co_await translator_warm_up(translator);
}

// The wait of `pause_unless_stopped`, run on the timer's strand.
asio::awaitable<void> timer_wait_unless_stopped(std::shared_ptr<asio::steady_timer> timer,
                                                std::stop_token stop) {
    // A stop requested before this ran posted its cancel ahead of the wait.
    if (stop.stop_requested()) co_return;
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits `length`; a stop requested meanwhile ends the wait at once. The timer lives on a
// strand of its own, where both its wait and the stop's cancel run, so the two never touch
// it at the same time (the caller's executor may run handlers on several threads).
asio::awaitable<void> pause_unless_stopped(std::stop_token stop, Clock::duration length) {
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto timer = std::make_shared<asio::steady_timer>(strand, length);
    const std::stop_callback on_stop(stop, [strand, weak = std::weak_ptr(timer)] {
        asio::post(strand, [weak] {
            if (const auto t = weak.lock()) t->cancel();
        });
    });
    co_await asio::co_spawn(strand, timer_wait_unless_stopped(timer, stop), asio::use_awaitable);
}

}  // namespace

namespace {

// Translates queued lines, oldest first, until none is waiting. It holds one of the
// `running` places from its spawn until it ends, however it ends; it gives the place back
// under the same lock that finds the queue empty, so a line queued meanwhile either is
// taken by it or finds a free place and starts a task of its own.
asio::awaitable<void> incoming_worker(std::shared_ptr<AppState> state) {
    struct Place {
        AppState& state;
        bool held = true;
        ~Place() {
            if (held) --state.incoming.lock()->running;
        }
    } place{*state};
    for (;;) {
        std::optional<IncomingJob> job;
        {
            auto queue = state->incoming.lock();
            if (queue->waiting.empty()) {
                queue->dropping = false;
                --queue->running;
                place.held = false;
                co_return;
            }
            job.emplace(std::move(queue->waiting.front()));
            queue->waiting.pop_front();
        }
        try {
            co_await incoming_translate_task(state, std::move(*job));
        } catch (...) {
            // One line's failure must not end the translation of the others.
            log_current_panic("incoming translation");
        }
    }
}

}  // namespace

namespace {

void warn_falling_behind(std::size_t waiting) {
    logger("quillmar_desktop::pipeline")
        ->warn("translations fall behind the chat: the oldest untranslated lines are given up "
               "({} waiting, {} running)",
               waiting, kIncomingRunningMax);
}

}  // namespace

void incoming_given_up(AppState& state, std::size_t count) {
    if (count == 0) return;
    state.metrics.lock()->dropped += count;
    std::size_t waiting = 0;
    {
        auto queue = state.incoming.lock();
        if (queue->dropping) return;
        queue->dropping = true;
        waiting = queue->waiting.size();
    }
    warn_falling_behind(waiting);
}

void incoming_enqueue(AppState& state, IncomingJob job) {
    std::vector<std::uint64_t> dropped;
    bool warn = false;
    std::size_t waiting = 0;
    bool spawn = false;
    {
        auto queue = state.incoming.lock();
        queue->waiting.push_back(std::move(job));
        while (queue->waiting.size() > kIncomingWaitingMax) {
            dropped.push_back(queue->waiting.front().id);
            queue->waiting.pop_front();
        }
        if (!dropped.empty() && !queue->dropping) warn = queue->dropping = true;
        waiting = queue->waiting.size();
        if (queue->running < kIncomingRunningMax) {
            ++queue->running;
            spawn = true;
        }
    }
    if (!dropped.empty()) {
        state.metrics.lock()->dropped += dropped.size();
        if (warn) warn_falling_behind(waiting);
        for (const std::uint64_t id : dropped) emit_event(state, event::Failed{.id = id, .error = {}});
    }
    if (spawn && !state_spawn_task(state, [shared = state.shared_from_this()] {
            return incoming_worker(shared);
        }))
        --state.incoming.lock()->running;
}

asio::awaitable<void> incoming_translate_task(std::shared_ptr<AppState> state, IncomingJob job) {
    std::string gathered;
    Outcome outcome;
    if (auto consent = cloud_consent_check(*state); !consent) {
        outcome = std::unexpected(std::move(consent.error()));
    } else {
        DeltaCallback on_delta = incoming_delta_callback(*state, job, gathered);
        outcome = co_await translate_message(job.translator, job.request, std::move(on_delta));
    }
    if (!outcome) {
        report_failure(*state, job, outcome.error());
        co_return;
    }
    report_success(*state, job, *outcome);
    if (!job.streamed) co_return;

    std::string stream_text = outcome->text;
    if (job.second_lang) {
        TranslateRequest second = job.request;
        second.target = *job.second_lang;
        // The stream page falls back to the player's language without a word.
        DeltaCallback ignore = ignore_piece;
        auto translated =
            co_await translate_message(job.translator, std::move(second), std::move(ignore));
        if (translated) stream_text = std::move(translated->text);
    }
    stream_items_push(*state, StreamItem{.id = job.id,
                                         .kind = "incoming",
                                         .channel = job.channel,
                                         .speaker = job.speaker,
                                         .original = job.original,
                                         .text = std::move(stream_text),
                                         .done = true});
}

asio::awaitable<void> incoming_route_prime_task(std::shared_ptr<Translator> translator,
                                                std::shared_ptr<AppState> state,
                                                std::stop_token stop, Lang user_lang, GameId game) {
    co_await route_readiness_check(*state, translator);
    const bool gateway = translator->gateway() != nullptr;
    const TranslateRequest priming = priming_request(user_lang, game);
    for (;;) {
        if (stop.stop_requested()) co_return;
        if (gateway) {
            co_await translator_warm_up(translator);
        } else {
            DeltaCallback ignore = ignore_piece;
            const Outcome outcome =
                co_await translate_message(translator, priming, std::move(ignore));
            if (!outcome)
                logger("quillmar_core::translate")
                    ->debug("priming the incoming route failed: {}",
                            provider_error_text(outcome.error()));
        }
        co_await pause_unless_stopped(stop, kPrimingPause);
    }
}

bool state_spawn_task(AppState& state, std::function<boost::asio::awaitable<void>()> make) {
    const auto executor = *state.task_executor.lock();
    if (!executor) return false;
    boost::asio::co_spawn(*executor, std::move(make), [](const std::exception_ptr& error) {
        if (error) log_panic("task: " + exception_text(error));
    });
    return true;
}

}  // namespace quillmar::desktop
