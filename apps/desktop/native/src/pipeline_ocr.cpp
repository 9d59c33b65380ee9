// The screen reading thread "quillmar-ocr".
#include <thread>

#include "quillmar/desktop/pipeline.hpp"

namespace quillmar::desktop {

void pipeline_ocr_thread_main(std::shared_ptr<AppState>, GameId, bool, PipelineStop stop,
                              SharedPipelineStatus) {
    // Reading the window lands with the OCR engine set-up; until then the thread only
    // waits for its stop.
    using namespace std::chrono_literals;
    while (!stop->load()) std::this_thread::sleep_for(50ms);
}

}  // namespace quillmar::desktop
