// The translator warm-up. The requests themselves come with the provider clients; until
// then a warm-up contacts nothing.
#include "quillmar/core/log.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

boost::asio::awaitable<void> translator_warm_up(std::shared_ptr<Translator> translator) {
    static const auto log = logger("quillmar_core::translate");
    log->debug("translator warm-up: no provider clients yet, nothing contacted");
    (void)translator;
    co_return;
}

}  // namespace quillmar
