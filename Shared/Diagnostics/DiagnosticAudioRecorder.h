#pragma once
// The contract of the diagnostic audio recorder that the diagnostic center creates once.
//
// 1. The center builds the recorder through make(): the recordings folder, the byte limit and three
//    callbacks (update with a part's metadata, remove with a part's name, report with a stream that stopped
//    incomplete and the reason "quota" or "writeFailed"). Implementations call the callbacks on their own
//    serial queue ("com.jorvale.diagnostics.audio") only.
// 2. setEnabled() never fails and returns at once; setting the current value does nothing.
// 3. flush() resumes its caller when all staged audio and the metadata of open recordings are written; it
//    never throws.
// 4. offer() may be called from any thread, real-time audio threads included: it never waits, never
//    allocates and never does file work (PooledDiagnosticAudioRecorder). finish() and clear() are called
//    from ordinary threads; clear() throws the writer's error.
// 5. The recorder a process uses is chosen by the factory registered before the center is first used;
//    without one, make() gives the pooled recorder.

#include "Shared/Diagnostics/DiagnosticAudioFile.h"
#include "Shared/Diagnostics/DiagnosticAudioStream.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace jorvale {

class DiagnosticAudioRecorder {
public:
    static constexpr const char* kQueueLabel = "com.jorvale.diagnostics.audio";

    struct Callbacks {
        std::function<void(const DiagnosticAudioFile&)> update;
        std::function<void(const std::string& name)> remove;
        std::function<void(const DiagnosticAudioStream&, const std::string& reason)> report;
    };

    struct Configuration {
        std::filesystem::path directory;
        std::int64_t limit = 0;
        Callbacks callbacks;
    };

    using Factory = std::function<std::unique_ptr<DiagnosticAudioRecorder>(Configuration)>;

    virtual ~DiagnosticAudioRecorder() = default;

    virtual void setEnabled(bool enabled) = 0;
    virtual asio::awaitable<void> flush() = 0;

    // Copies one block of interleaved samples whose first frame is `frame` on the stream's timeline.
    virtual void offer(std::span<const float> samples, const DiagnosticAudioStream& stream, std::uint32_t rate,
                       std::uint8_t channels, std::uint64_t frame) noexcept {
        (void)samples, (void)stream, (void)rate, (void)channels, (void)frame;
    }
    // Finishes the recordings of one connection, of one epoch or (nullopt) of every epoch.
    virtual void finish(const std::string& connectionID, std::optional<std::uint64_t> epoch) {
        (void)connectionID, (void)epoch;
    }
    // Ends every recording and deletes all of them.
    virtual asio::awaitable<void> clear() { co_return; }

    // Thread-safe. Registering replaces an earlier factory; an empty factory restores the default.
    static void setFactory(Factory factory);
    static std::unique_ptr<DiagnosticAudioRecorder> make(Configuration configuration);
};

} // namespace jorvale
