// The clipboard through GTK's CLIPBOARD selection, always touched on the UI thread.
//
// One attempt is posted to the UI thread and waited for with a limit. Reading asks the
// owner for text and is abandoned when the answer does not come in time (the late answer
// is dropped). Writing makes this program the owner; an attempt the UI thread has not
// started within the limit is withdrawn, so a write reported as failed never happens later.
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/shell/clipboard.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 8;
constexpr auto kPause = 25ms;
constexpr auto kAttemptLimit = 150ms;

struct Attempt {
    enum class Stage { queued, running, done, withdrawn };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::queued;
    bool ok = false;
    std::optional<std::string> text;
    std::string error;

    // Called on the UI thread before the work: false when the caller gave up already.
    bool start() {
        std::lock_guard lock(mutex);
        if (stage != Stage::queued) return false;
        stage = Stage::running;
        return true;
    }
    void finish(bool success, std::optional<std::string> value, std::string why = {}) {
        std::lock_guard lock(mutex);
        if (stage == Stage::done) return;
        stage = Stage::done;
        ok = success;
        text = std::move(value);
        error = std::move(why);
        changed.notify_all();
    }
};

using AttemptPtr = std::shared_ptr<Attempt>;

GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

// Runs `work` for one attempt on the UI thread and waits for its end: at most the limit
// while it is queued or while it waits for another program; `work` finishes the attempt.
// A `synchronous` work that has started is always waited for: it ends by itself, and its
// effect must not follow a reported failure.
template <class Work>
void run_attempt(const AttemptPtr& attempt, Work work, bool synchronous) {
    const auto deadline = std::chrono::steady_clock::now() + kAttemptLimit;
    if (ui_thread_is_current()) {
        // The UI loop is ours: let it run until the answer comes.
        if (attempt->start()) work(attempt);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(attempt->mutex);
                if (attempt->stage == Attempt::Stage::done) return;
            }
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        }
        attempt->finish(false, std::nullopt, "no answer within 150 ms");
        return;
    }
    ui_post([attempt, work]() mutable {
        if (attempt->start()) work(attempt);
    });
    std::unique_lock lock(attempt->mutex);
    attempt->changed.wait_until(lock, deadline,
                                [&] { return attempt->stage == Attempt::Stage::done; });
    if (attempt->stage == Attempt::Stage::queued) {
        attempt->stage = Attempt::Stage::withdrawn;
        attempt->error = "the UI thread did not answer within 150 ms";
    } else if (attempt->stage == Attempt::Stage::running && synchronous) {
        attempt->changed.wait(lock, [&] { return attempt->stage == Attempt::Stage::done; });
    } else if (attempt->stage == Attempt::Stage::running) {
        lock.unlock();
        attempt->finish(false, std::nullopt, "no answer within 150 ms");
    }
}

void request_text(const AttemptPtr& attempt) {
    GtkClipboard* board = clipboard();
    if (!board) return attempt->finish(false, std::nullopt, "no display");
    gtk_clipboard_request_text(
        board,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            const std::unique_ptr<AttemptPtr> held(static_cast<AttemptPtr*>(data));
            guard("clipboard text", [&] {
                (*held)->finish(true, text ? std::optional<std::string>(text) : std::nullopt);
            });
        },
        new AttemptPtr(attempt));
}

void take_clipboard(const AttemptPtr& attempt, const std::string& text) {
    GtkClipboard* board = clipboard();
    if (!board) return attempt->finish(false, std::nullopt, "no display");
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    const gboolean taken = gtk_clipboard_set_with_data(
        board, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
            guard("clipboard request", [&] {
                const auto* held = static_cast<const std::string*>(data);
                gtk_selection_data_set_text(selection, held->data(),
                                            static_cast<gint>(held->size()));
            });
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); },
        new std::string(text));
    gtk_target_table_free(targets, count);
    if (!taken) return attempt->finish(false, std::nullopt, "the clipboard could not be taken");
    // Every target may be handed to a clipboard manager at exit (clipboard_store).
    gtk_clipboard_set_can_store(board, nullptr, 0);
    attempt->finish(true, std::nullopt);
}

}  // namespace

std::optional<std::string> clipboard_get_text() {
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(kPause);
        const auto attempt = std::make_shared<Attempt>();
        run_attempt(attempt, &request_text, false);
        std::lock_guard lock(attempt->mutex);
        if (attempt->ok) return attempt->text;
    }
    return std::nullopt;
}

std::expected<void, std::string> clipboard_set_text(std::string_view text) {
    const std::string owned(text);
    std::string error;
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(kPause);
        const auto attempt = std::make_shared<Attempt>();
        run_attempt(
            attempt, [owned](const AttemptPtr& a) { take_clipboard(a, owned); }, true);
        std::lock_guard lock(attempt->mutex);
        if (attempt->ok) return {};
        error = attempt->error;
    }
    return std::unexpected(fmt::format("clipboard unavailable: {}", error));
}

void clipboard_store() {
    if (GtkClipboard* board = clipboard()) gtk_clipboard_store(board);
}

}  // namespace quillmar::desktop
