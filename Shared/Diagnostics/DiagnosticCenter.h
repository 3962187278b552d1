#pragma once
// The one process-wide owner of local diagnostics: the log-mode flag and its generation, the log writer,
// the audio recorder and the diagnostics folder.
//
// 1. shared() is made on first use, from any thread, exactly once, and never released. In the application
//    its flag starts from the user-defaults key "diagnosticRecordingEnabled"; in any other process it is
//    false and the defaults are not read.
// 2. enabled() and generation() are sequentially consistent atomics, read from any thread without a lock
//    (audio paths included).
// 3. applyLogMode() is the log-mode toggle; it runs on the main thread only. Switching on enables the
//    recorder before the flag becomes true; switching off clears the flag before the recorder is disabled.
// 4. flush() may be awaited from any coroutine; it never throws.

#include "Shared/Diagnostics/DiagnosticAudioRecorder.h"
#include "Shared/Diagnostics/DiagnosticLogWriter.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace jorvale {

class DiagnosticCenter {
public:
    static constexpr std::int64_t kAudioLimit = 268'435'456;
    static constexpr const char* kLogModeKey = "diagnosticRecordingEnabled";

    struct Dependencies {
        DiagnosticLogWriter::Dependencies logs;
        // Default: DiagnosticAudioRecorder::make, i.e. the registered recorder.
        DiagnosticAudioRecorder::Factory recorder;
        // Where the generation starts; every switch-on moves it on by one and wraps at the largest value.
        std::uint64_t initialGeneration = 0;
    };

    static DiagnosticCenter& shared();

    DiagnosticCenter(std::filesystem::path directory, bool enabled, std::int64_t audioLimit);
    DiagnosticCenter(std::filesystem::path directory, bool enabled, std::int64_t audioLimit, Dependencies dependencies);
    ~DiagnosticCenter();
    DiagnosticCenter(const DiagnosticCenter&) = delete;
    DiagnosticCenter& operator=(const DiagnosticCenter&) = delete;

    bool enabled() const { return enabled_.load(std::memory_order_seq_cst); }
    std::uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }
    DiagnosticAudioRecorder& audio() { return *audio_; }
    DiagnosticLogWriter& logs() { return *logs_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& audioDirectory() const { return audioDirectory_; }

    // Applies one value of the log-mode toggle (main thread). Every value true records the trace
    // "diagnostics"/"localLog.enabled"; a false that changes nothing does nothing.
    void applyLogMode(bool value);

    // Returns when the recorder has written its staged audio and the writer's pending envelopes have been
    // handed to the database. Database failures are discarded.
    asio::awaitable<void> flush();

    // The diagnostics folder of this process: Application Support / <bundle identifier, else "Jorvale"> /
    // "LocalDiagnostics"; for the application under "--audio-perf-isolated-recording" a fresh
    // "JorvaleRecording-<UUID>" in the temporary folder. Creates nothing.
    static std::filesystem::path recordingDirectory();

    // The trace that the recorder's report callback records.
    static StateTraceRecord recordingStoppedRecord(const DiagnosticAudioStream& stream, const std::string& reason);

private:
    std::atomic<bool> enabled_;
    bool drivesTracingGate_ = false;  // the shared center: DiagnosticRun's gate follows its flag
    std::atomic<std::uint64_t> generation_{0};
    std::filesystem::path directory_;
    std::filesystem::path audioDirectory_;
    std::unique_ptr<DiagnosticLogWriter> logs_;
    std::unique_ptr<DiagnosticAudioRecorder> audio_;
};

} // namespace jorvale
