#pragma once
// A test double of the audio recorder: remembers every call, lets a test fire the callbacks the center
// gave it, and tells whether the center's flag was already set when setEnabled ran.

#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"

#include <vector>

namespace jorvale::testing {

class FakeDiagnosticAudioRecorder final : public DiagnosticAudioRecorder {
public:
    struct EnabledCall {
        bool value;
        bool centerFlagAtCall;
    };

    explicit FakeDiagnosticAudioRecorder(Configuration configuration) : configuration(std::move(configuration)) {}

    void setEnabled(bool enabled) override {
        calls.push_back(EnabledCall{enabled, center ? center->enabled() : false});
    }
    asio::awaitable<void> flush() override {
        ++flushes;
        co_return;
    }

    Configuration configuration;
    const DiagnosticCenter* center = nullptr;
    std::vector<EnabledCall> calls;
    int flushes = 0;
};

// A center factory argument that builds the double and hands it to the test.
inline DiagnosticAudioRecorder::Factory fakeRecorderFactory(FakeDiagnosticAudioRecorder*& made) {
    return [&made](DiagnosticAudioRecorder::Configuration configuration) -> std::unique_ptr<DiagnosticAudioRecorder> {
        auto recorder = std::make_unique<FakeDiagnosticAudioRecorder>(std::move(configuration));
        made = recorder.get();
        return recorder;
    };
}

} // namespace jorvale::testing
