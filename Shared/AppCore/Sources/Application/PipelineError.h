#pragma once
// The error of the audio pipeline layer: the pipeline job, its channels and the codec stages.
// what() and localizedDescription() give the user-facing text.

#include <exception>
#include <string>

namespace jorvale {

class PipelineError : public std::exception {
public:
    enum class Kind { codec, stopped, concurrentProducer, invalidState, invalidAudio };

    static PipelineError codec(std::string message) { return PipelineError(Kind::codec, std::move(message)); }
    static PipelineError stopped() { return PipelineError(Kind::stopped, {}); }
    static PipelineError concurrentProducer() { return PipelineError(Kind::concurrentProducer, {}); }
    static PipelineError invalidState() { return PipelineError(Kind::invalidState, {}); }
    static PipelineError invalidAudio() { return PipelineError(Kind::invalidAudio, {}); }

    Kind kind() const { return kind_; }
    // The carried text for `codec`, the fixed Chinese text of the case otherwise.
    const std::string& localizedDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and, for `codec`, the same text.
    bool operator==(const PipelineError& other) const {
        return kind_ == other.kind_ && description_ == other.description_;
    }

private:
    PipelineError(Kind kind, std::string message);

    Kind kind_;
    std::string description_;
};

// The user-facing text of any error: a PipelineError's description, otherwise what().
std::string localizedDescription(const std::exception_ptr& error);

} // namespace jorvale
