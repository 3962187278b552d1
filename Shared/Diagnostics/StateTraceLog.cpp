/*
 * Turns records into timestamped envelopes and sends them on. record() reads the clocks, appends
 * to the buffer under mutex_ and, when append() returns an envelope, passes it to output_. For the
 * shared log that output is route(), which picks the log writer, standard error, both or neither
 * from the switches and the log mode.
 */
#include "Shared/Diagnostics/StateTraceLog.h"

#include "Platform/Foundation/UUID.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticLogWriter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"

#include <cerrno>
#include <chrono>

#include <unistd.h>

namespace jorvale {

StateTraceLog& StateTraceLog::shared() {
    static StateTraceLog* const log = new StateTraceLog(kSharedCapacity, [](const StateTraceEnvelope& envelope) {
        auto& center = DiagnosticCenter::shared();
        route(DiagnosticRun::switches(), center.enabled(), center.logs(), STDERR_FILENO, envelope);
    });
    return *log;
}

// The initialisers rely on the members' declaration order: runID_ before buffer_, ownUptime_
// before uptime_. A null wall clock stays null, and record() then reads the system clock.
StateTraceLog::StateTraceLog(int capacity, Output output, const platform::Clock* uptime, const platform::WallClock* wall)
    : runID_(UUID::random().uuidString()),
      // Clocks of our own by default: records may still arrive while static objects are destroyed at exit.
      ownUptime_(uptime ? nullptr : std::make_unique<platform::SystemUptimeClock>()),
      uptime_(uptime ? uptime : ownUptime_.get()),
      wall_(wall),
      buffer_(runID_, static_cast<std::int64_t>(::getpid()), capacity, kAggregationIntervalNS),
      output_(std::move(output)) {}

void StateTraceLog::record(const StateTraceRecord& record) {
    const auto sinceOrigin = uptime_->now().sinceOrigin().toNanoseconds();
    // A negative reading becomes 0; cast directly, -1 ns would turn into 2^64 - 1.
    const std::uint64_t monotonicNS = sinceOrigin < 0 ? 0 : static_cast<std::uint64_t>(sinceOrigin);
    const double wallTime =
        wall_ ? wall_->secondsSince1970()
              : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<StateTraceEnvelope> envelope;
    {
        std::lock_guard lock(mutex_);
        envelope = buffer_.append(record, monotonicNS, wallTime);
    }
    if (envelope && output_) output_(*envelope);
}

std::vector<StateTraceEnvelope> StateTraceLog::recentEnvelopes() const {
    std::lock_guard lock(mutex_);
    return buffer_.records();
}

std::optional<std::string> StateTraceLog::consoleLine(const StateTraceEnvelope& envelope) {
    try {
        return std::string(kConsolePrefix) + envelope.canonicalJSON() + "\n";
    } catch (...) {
        return std::nullopt;
    }
}

// The two destinations are decided separately. With quietToolConsole the writer gets the envelope
// only in log mode, while the line depends on structuredStderr alone. An app with log mode off and
// structuredStderr on submits with false, then writes the line.
void StateTraceLog::route(const DiagnosticSwitches& switches, bool logMode, DiagnosticLogWriter& writer,
                          int stderrDescriptor, const StateTraceEnvelope& envelope) {
    if (switches.quietToolConsole) {
        if (logMode) writer.submit(envelope, true);
    } else {
        if (switches.isApp && !logMode && !switches.structuredStderr) return;
        writer.submit(envelope, logMode);
    }
    if (!switches.structuredStderr) return;
    auto line = consoleLine(envelope);
    if (!line) return;
    // One write per line, so lines of several threads never interleave; a failure skips the line.
    ssize_t written;
    // EINTR means nothing was written, so a retry cannot repeat part of a line.
    do {
        written = ::write(stderrDescriptor, line->data(), line->size());
    } while (written < 0 && errno == EINTR);
}

} // namespace jorvale
