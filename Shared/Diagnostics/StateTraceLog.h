#pragma once
// The process's one trace log: stamps records into envelopes through the trace buffer and hands every
// finished envelope to its output.
//
// 1. record() may be called from any thread. It reads both clocks before taking the buffer's lock, holds
//    the lock for one append only, and calls the output after releasing it, so envelopes of different
//    threads may reach the output out of sequence order.
// 2. shared() is made on first use (capacity 512, 500 ms aggregation windows) and never released; its
//    output routes envelopes to the diagnostic center's log writer and, under "--state-trace-stderr", to
//    standard error.

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/WallClock.h"
#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"
#include "Shared/Diagnostics/DiagnosticSwitches.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jorvale {

class DiagnosticLogWriter;

class StateTraceLog {
public:
    using Output = std::function<void(const StateTraceEnvelope&)>;
    static constexpr std::uint64_t kAggregationIntervalNS = 500'000'000;
    static constexpr int kSharedCapacity = 512;
    static constexpr const char* kConsolePrefix = "[TevraState] ";

    static StateTraceLog& shared();

    // A fresh run id (canonical UUID text), this process's id, the given capacity and 500 ms windows.
    // The clocks default to an uptime clock of its own and the system wall clock.
    StateTraceLog(int capacity, Output output, const platform::Clock* uptime = nullptr,
                  const platform::WallClock* wall = nullptr);

    void record(const StateTraceRecord& record);

    const std::string& runID() const { return runID_; }
    std::vector<StateTraceEnvelope> recentEnvelopes() const;

    // Where one finished envelope goes, given the switches and the log mode read anew for it: the writer
    // (persisted while log mode is on) and, under "--state-trace-stderr", one "[TevraState] " line written
    // to `stderrDescriptor` in one write.
    static void route(const DiagnosticSwitches& switches, bool logMode, DiagnosticLogWriter& writer,
                      int stderrDescriptor, const StateTraceEnvelope& envelope);
    // The standard-error line of an envelope, line feed included; nothing when it cannot be encoded.
    static std::optional<std::string> consoleLine(const StateTraceEnvelope& envelope);

private:
    std::string runID_;
    std::unique_ptr<platform::Clock> ownUptime_;
    const platform::Clock* uptime_;
    const platform::WallClock* wall_;
    mutable std::mutex mutex_;
    StateTraceBuffer buffer_;
    Output output_;
};

} // namespace jorvale
