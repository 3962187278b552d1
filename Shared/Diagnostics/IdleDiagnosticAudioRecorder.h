#pragma once
// A recorder that keeps the flag and records nothing: what a process gets before a real recorder is
// registered. flush() returns at once.

#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"

#include <atomic>

namespace jorvale {

class IdleDiagnosticAudioRecorder final : public DiagnosticAudioRecorder {
public:
    explicit IdleDiagnosticAudioRecorder(Configuration configuration);

    void setEnabled(bool enabled) override { enabled_.store(enabled); }
    asio::awaitable<void> flush() override;

    bool enabled() const { return enabled_.load(); }
    const Configuration& configuration() const { return configuration_; }

private:
    Configuration configuration_;
    std::atomic<bool> enabled_{false};
};

} // namespace jorvale
