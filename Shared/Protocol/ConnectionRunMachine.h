#pragma once
// Whether a session is running a connection, tearing one down, or free; makes sure a session runs at most one
// connection at a time and tears each run down exactly once. A pure value traced on machine "connection.run".

#include "Platform/Foundation/UUID.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Protocol/TraceOptions.h"

#include <optional>
#include <ostream>
#include <string>

namespace jorvale {

struct ConnectionRunMachine {
    class Phase {
    public:
        enum class Case { running, closing, idle };

        static Phase running(UUID id) { return Phase(Case::running, id); }
        static Phase closing(UUID id) { return Phase(Case::closing, id); }
        static Phase idle() { return Phase(Case::idle, UUID()); }

        Case value() const { return case_; }
        // The run identifier; absent while idle.
        std::optional<UUID> id() const { return case_ == Case::idle ? std::nullopt : std::optional(id_); }
        // "idle", "running(<UUID>)", "closing(<UUID>)".
        std::string description() const;

        bool operator==(const Phase& other) const {
            return case_ == other.case_ && (case_ == Case::idle || id_ == other.id_);
        }

    private:
        Phase(Case value, UUID id) : case_(value), id_(id) {}
        Case case_;
        UUID id_;
    };

    enum class Event { begin, closeBegin, closeEnd };
    static std::string_view eventName(Event event);

    Phase phase = Phase::idle();

    std::string traceState() const { return phase.description(); }
    std::string traceSnapshot() const { return traceState(); }

    // The three guarded transitions; each returns whether its guard held.
    bool begin(UUID runID);       // idle → running(runID)
    bool beginClose(UUID runID);  // running(runID) → closing(runID)
    bool endClose(UUID runID);    // closing(runID) → idle

    struct Applied {
        bool applied = false;
        // The record to hand to the trace sink, when one is due.
        std::optional<StateTraceRecord> record;
    };
    // Applies one guarded transition for the run `runID` and builds its trace record: none while tracing is off,
    // none outside verbose mode when the phase text did not change; outcome transition when it changed, else
    // accepted or (refused guard) ignored with reason "guardOrDuplicate".
    Applied apply(Event event, UUID runID, const TraceOptions& options);

    bool operator==(const ConnectionRunMachine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ConnectionRunMachine::Phase& phase);

} // namespace jorvale
