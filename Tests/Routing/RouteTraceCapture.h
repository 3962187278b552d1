#pragma once
// The trace records this process wrote since a mark, read back from the process's trace log.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Diagnostics/StateTraceLog.h"

namespace jorvale::testing {

class RouteTraceCapture {
public:
    RouteTraceCapture() { reset(); }

    void reset() {
        since_ = 0;
        for (const auto& envelope : StateTraceLog::shared().recentEnvelopes()) {
            if (envelope.sequence > since_) since_ = envelope.sequence;
        }
    }

    std::vector<StateTraceRecord> records(const std::string& machine) const {
        std::vector<StateTraceRecord> found;
        for (const auto& envelope : StateTraceLog::shared().recentEnvelopes()) {
            if (envelope.sequence > since_ && envelope.record.machine == machine) found.push_back(envelope.record);
        }
        return found;
    }

    // When the log stamped the last record of `event` of `machine` since the mark (its uptime clock, in ns).
    std::optional<std::uint64_t> lastStamp(const std::string& machine, const std::string& event) const {
        std::optional<std::uint64_t> last;
        for (const auto& envelope : StateTraceLog::shared().recentEnvelopes()) {
            if (envelope.sequence > since_ && envelope.record.machine == machine && envelope.record.event == event) {
                last = std::max(last.value_or(0), envelope.monotonicNS);
            }
        }
        return last;
    }

    // "event from>to outcome" lines.
    std::vector<std::string> lines(const std::string& machine) const {
        std::vector<std::string> result;
        for (const auto& r : records(machine)) {
            result.push_back(r.event + " " + r.from + ">" + r.to + " " + std::string(rawValue(r.outcome)));
        }
        return result;
    }

private:
    std::uint64_t since_ = 0;
};

} // namespace jorvale::testing
