#include "quillmar/desktop/pipeline.hpp"

namespace quillmar::desktop {

std::string pipeline_status_to_json(const PipelineStatus& status) { return json::to_json(status); }

nlohmann::json pipeline_status_to_value(const PipelineStatus& status) {
    return json::to_value(status);
}

}  // namespace quillmar::desktop
