#pragma once
// State of one stage (transform or sink) of a pipeline job; the raw text is the case name.

#include <string_view>

namespace jorvale {

enum class PipelineStageState { idle, waiting, processing, stopping, stopped, failed };

constexpr std::string_view rawValue(PipelineStageState state) {
    switch (state) {
    case PipelineStageState::idle: return "idle";
    case PipelineStageState::waiting: return "waiting";
    case PipelineStageState::processing: return "processing";
    case PipelineStageState::stopping: return "stopping";
    case PipelineStageState::stopped: return "stopped";
    case PipelineStageState::failed: return "failed";
    }
    return "idle";
}

} // namespace jorvale
