// The command dispatcher over a running application on the test's X server, called as the
// pages call it. A call runs the UI loop until it is answered: some commands answer from
// there (the clipboard is served on the UI thread), inline ones answer at once.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "quillmar/desktop/commands/commands.hpp"
#include "reply_probe.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop::testing {

class AppCommands {
  public:
    explicit AppCommands(RunningApp& app) : app_(app) {
        dispatcher_.manage(app.state_handle());
        dispatcher_.set_app(&app.shell());
    }

    Answer call(std::string_view name, std::string_view args = "{}") {
        ReplyProbe probe;
        CommandCall c{.window = "main",
                      .name = std::string(name),
                      .args = nlohmann::json::parse(args),
                      .reply = probe.reply()};
        EXPECT_TRUE(dispatcher_.invoke(c)) << name;
        EXPECT_TRUE(
            pump_until([&] { return probe.answer().has_value(); }, std::chrono::seconds(30)))
            << name << " was never answered";
        return probe.answer().value_or(Answer{});
    }

    // save_config with the stored settings changed by `change`.
    Answer save(const std::function<void(AppConfig&)>& change) {
        AppConfig config = app_.state().config.copy();
        change(config);
        return call("save_config", fmt::format(R"({{"config":{}}})", app_config_to_json(config)));
    }

  private:
    RunningApp& app_;
    Runtime runtime_;
    Dispatcher dispatcher_{app_.context, runtime_};
};

}  // namespace quillmar::desktop::testing
