/*
 * Joins the log writer and the audio recorder under one folder and one on/off switch. The
 * recorder's callbacks pass finished and deleted audio parts to the log writer's index, and turn
 * recording failures into trace records. The writer must therefore exist before the recorder and
 * outlive it. Switching the mode changes the recorder, the enabled flag and, for the shared
 * instance, the process-wide tracing gate in a fixed order.
 */
#include "Shared/Diagnostics/DiagnosticCenter.h"

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

#include <algorithm>

namespace jorvale {

// Built on first use, with later callers getting the same object. Outside the app the stored
// setting is not read and the mode starts off.
DiagnosticCenter& DiagnosticCenter::shared() {
    // Never released: envelopes may be routed to it until the very end of the process.
    static DiagnosticCenter* const center = [] {
        const std::filesystem::path folder = recordingDirectory();
        const bool flag = DiagnosticRun::isApp() ? platform::UserDefaults::standard().boolForKey(kLogModeKey) : false;
        auto* made = new DiagnosticCenter(folder, flag, kAudioLimit);
        // Set only here, so separately constructed centers never change the process-wide gate.
        made->drivesTracingGate_ = true;
        DiagnosticRun::logModeChanged(flag);
        return made;
    }();
    return *center;
}

// Each call in isolated mode returns a new random folder, so the result must be kept, not asked
// for again. The switch has no effect outside the app.
std::filesystem::path DiagnosticCenter::recordingDirectory() {
    const auto& arguments = DiagnosticRun::arguments();
    const bool isolated = DiagnosticRun::isApp() &&
                          std::find(arguments.begin(), arguments.end(), DiagnosticSwitches::kIsolatedRecording) !=
                              arguments.end();
    if (isolated) {
        auto folder = platform::Locations::temporaryDirectory() / ("JorvaleRecording-" + UUID::random().uuidString());
        platform::Log("com.jorvale.mac", "RecordingBenchmark").log("diagnosticsDirectory=" + folder.string());
        return folder;
    }
    const std::string owner = platform::Bundle::main().bundleIdentifier().value_or("Jorvale");
    return platform::Locations::applicationSupportDirectory() / owner / "LocalDiagnostics";
}

// Describes a stream whose recording stopped early. Connection and epoch go in the context, while
// the direction is a field of its own.
StateTraceRecord DiagnosticCenter::recordingStoppedRecord(const DiagnosticAudioStream& stream, const std::string& reason) {
    return StateTraceRecord("diagnostics.audio", "recording.stopped", "recording", "incomplete", StateTraceOutcome::failed,
                            reason, StateTraceContext(std::nullopt, stream.connectionID, stream.epoch),
                            StateTraceFields{{"direction", std::string(rawValue(stream.direction))}},
                            StateTraceFrequency::control, std::nullopt);
}

DiagnosticCenter::DiagnosticCenter(std::filesystem::path directory, bool enabled, std::int64_t audioLimit)
    : DiagnosticCenter(std::move(directory), enabled, audioLimit, Dependencies{}) {}

DiagnosticCenter::DiagnosticCenter(std::filesystem::path directory, bool enabled, std::int64_t audioLimit,
                                   Dependencies dependencies)
    : enabled_(enabled), generation_(dependencies.initialGeneration), directory_(std::move(directory)) {
    logs_ = std::make_unique<DiagnosticLogWriter>(directory_, std::move(dependencies.logs));
    audioDirectory_ = directory_ / "Audio";

    // The callbacks capture this plain pointer, which stays valid because the destructor releases
    // the recorder before the writer.
    DiagnosticLogWriter* writer = logs_.get();
    DiagnosticAudioRecorder::Configuration configuration;
    configuration.directory = audioDirectory_;
    configuration.limit = audioLimit;
    configuration.callbacks.update = [writer](const DiagnosticAudioFile& file) { writer->index(file); };
    configuration.callbacks.remove = [writer](const std::string& name) { writer->removeAudio(name); };
    configuration.callbacks.report = [](const DiagnosticAudioStream& stream, const std::string& reason) {
        StateTraceLogger::record(recordingStoppedRecord(stream, reason));
    };
    audio_ = dependencies.recorder ? dependencies.recorder(configuration) : nullptr;
    // Used when no factory was given or the factory returned null, so audio_ is set from here on.
    if (!audio_) audio_ = DiagnosticAudioRecorder::make(std::move(configuration));
    audio_->setEnabled(enabled);
}

DiagnosticCenter::~DiagnosticCenter() {
    // The recorder's callbacks point at the writer: it goes first.
    audio_.reset();
    logs_.reset();
}

// Applies the mode; a repeated value changes no state, though a repeated "on" still writes the
// record below. The generation goes up once per real change, before anything else, so off, on, off
// adds three if the mode started on.
void DiagnosticCenter::applyLogMode(bool value) {
    if (value != enabled()) {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (!value) {
            // Switching off lowers the flag before the recorder stops; switching on starts the
            // recorder before raising it. Code that sees the flag set during a switch to on
            // therefore finds the recorder already enabled.
            enabled_.store(false, std::memory_order_seq_cst);
            if (drivesTracingGate_) DiagnosticRun::logModeChanged(false);
            audio_->setEnabled(false);
            return;
        }
        audio_->setEnabled(true);
        enabled_.store(true, std::memory_order_seq_cst);
        if (drivesTracingGate_) DiagnosticRun::logModeChanged(true);
    }
    if (value) {
        // Made last, after the flag and the gate are on, so the record falls within the enabled
        // period.
        StateTraceLogger::record(StateTraceRecord("diagnostics", "localLog.enabled", "off", "on",
                                                  StateTraceOutcome::transition, "", StateTraceContext(), {},
                                                  StateTraceFrequency::control, std::nullopt));
    }
}

// Audio goes first because its callbacks feed the log writer. The closure ignores the database;
// only completion of the access is awaited.
asio::awaitable<void> DiagnosticCenter::flush() {
    co_await audio_->flush();
    try {
        co_await logs_->access([](DiagnosticDatabase*) { return true; });
    } catch (...) {
        // Quitting goes on whatever the database says.
    }
}

} // namespace jorvale
