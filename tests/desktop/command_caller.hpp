// A dispatcher over a real application state in a temp folder and the real runtime threads,
// and one call of a command waited for, for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "quillmar/desktop/commands/commands.hpp"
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

    quillmar::test::TempDir data{"quillmar-commands"};
    const AppContext context = app_context_build({});
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    Runtime runtime;
    Dispatcher dispatcher{context, runtime};
};

}  // namespace quillmar::desktop::testing
