// A page call's argument object read by the dispatcher's argument readers as every
// argument list the commands take. A refusal names the command and is well-formed text; a
// settings record that was taken is written back and reads again as the same record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/commands/command_args.hpp"

using namespace quillmar;
using namespace quillmar::desktop;

namespace {

template <class A>
std::optional<A> read(const nlohmann::json& args) {
    auto read = read_args<A>("fuzz_command", args);
    if (read) return std::move(*read);
    fuzz::require(read.error().find("`fuzz_command`") != std::string::npos,
                  "a refusal that does not name the command");
    fuzz::require(json::is_utf8(read.error()), "a refusal that is not UTF-8");
    return std::nullopt;
}

template <class... A>
void read_all(const nlohmann::json& args) {
    (read<A>(args), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json args = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
    if (args.is_discarded()) return 0;

    read_all<NoArgs, PathArgs, GameArgs, VisibleArgs, EditingArgs, OcrTestArgs, ApiKeyArgs,
             GlossaryArgs, SendArgs, PreviewArgs, TraySizeArgs, PickArgs, LoginBrowserArgs,
             EmailArgs, EmailCodeArgs, ConsentArgs>(args);
    if (auto t = read<TranslateTextArgs>(args)) {
        fuzz::require(json::is_utf8(t->args.text), "translation text not UTF-8");
    }
    if (auto c = read<ConfigArgs>(args)) {
        auto again = app_config_from_json(app_config_to_json(c->config));
        fuzz::require(again.has_value() && *again == c->config,
                      "settings do not read back the same");
    }
    return 0;
}
