/*
 * Settles an error's text at construction, so what() can hand out a pointer into the stored
 * string, valid while the error lives. Only codec uses the message passed in.
 */
#include "Shared/AppCore/Sources/Application/PipelineError.h"

namespace jorvale {

PipelineError::PipelineError(Kind kind, std::string message) : kind_(kind) {
    switch (kind) {
    case Kind::codec: description_ = std::move(message); break;
    case Kind::stopped: description_ = "音频流水线已停止"; break;
    case Kind::concurrentProducer: description_ = "音频流水线生产者或消费者重复"; break;
    case Kind::invalidState: description_ = "音频流水线状态不合法"; break;
    case Kind::invalidAudio: description_ = "音频样本或格式不合法"; break;
    }
}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        // Converted to a string here, before the handler ends and may release the exception.
        return exception.what();
    } catch (...) {
        return "未知错误";
    }
}

} // namespace jorvale
