// A dispatcher over a real application state in a temp folder and the real runtime threads,
// and one call of a command waited for, for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/desktop/commands/commands.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "reply_probe.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop::testing {

struct CommandCaller {
    CommandCaller() { dispatcher.manage(state); }

    // Calls a command with its argument object (JSON text) and waits for the answer.
    Answer call(std::string_view name, std::string_view args = "{}",
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        ReplyProbe probe;
        CommandCall c{.window = "main",
                      .name = std::string(name),
                      .args = nlohmann::json::parse(args),
                      .reply = probe.reply()};
        EXPECT_TRUE(dispatcher.invoke(c)) << name;
        auto answer = probe.wait(timeout);
        EXPECT_TRUE(answer) << name << " was never answered";
        return answer.value_or(Answer{});
    }

    // The stored settings with `change` applied, as the page sends them to `save_config`.
    std::string with(const std::function<void(AppConfig&)>& change) {
        AppConfig config = state->config.copy();
        change(config);
        return fmt::format(R"({{"config":{}}})", app_config_to_json(config));
    }

    // The events sent so far, as the pages receive them.
    static std::vector<std::string> events_of(EventBus::Receiver& rx) {
        std::vector<std::string> out;
        while (auto got = rx.try_recv())
            if (const auto* event = std::get_if<AppEvent>(&*got))
                out.push_back(app_event_to_json(*event));
        return out;
    }

    // config.json as saved.
    std::string saved_file() const {
        std::ifstream file(data.path() / "config.json");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    quillmar::test::TempDir data{"quillmar-commands"};
    const AppContext context = app_context_build({});
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    Runtime runtime;
    Dispatcher dispatcher{context, runtime};
};

}  // namespace quillmar::desktop::testing
