/*
 * Decides which reported state changes reach the shared trace log. A change enters through
 * traceChange, which settles its outcome and merges its fields, or as a ready record through
 * record; both end in the same admission step, and an admitted record is passed on to the log. The
 * repeat filter and its mutex are shared by the whole process, so they are always handed over as a
 * pair.
 */
#include "Shared/Diagnostics/StateTraceLogger.h"

#include "Platform/Foundation/UUID.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/StateTraceLog.h"

#include <cstdlib>

namespace jorvale {
namespace {

std::mutex& filterLock() {
    static std::mutex lock;
    return lock;
}

DiagnosticEventFilter& sharedFilter() {
    // Allocated once and never deleted, so a record reported while static objects are being
    // destroyed still finds a live filter.
    static DiagnosticEventFilter* const filter = new DiagnosticEventFilter();
    return *filter;
}

bool beginsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

} // namespace

bool StateTraceLogger::shouldRecord(const StateTraceRecord& record) {
    switch (record.outcome) {
    case StateTraceOutcome::ignored: return false;
    case StateTraceOutcome::rejected:
    case StateTraceOutcome::failed: return true;
    default: break;
    }
    // Tested before the state comparison, so these events are dropped even when from and to
    // differ; a rejected or failed one was already kept above.
    if (record.machine == "app.command" && beginsWith(record.event, "execute.")) return false;
    if (record.from != record.to) return true;
    switch (record.outcome) {
    case StateTraceOutcome::begin:
    case StateTraceOutcome::end:
    case StateTraceOutcome::cancelled: return record.frequency == StateTraceFrequency::control;
    case StateTraceOutcome::accepted: return record.machine == "audio.summary";
    default: return false;
    }
}

void StateTraceLogger::record(const StateTraceRecord& record) noexcept {
    try {
        auto admitted = admit(DiagnosticRun::switches(), [] { return DiagnosticCenter::shared().enabled(); },
                              filterLock(), sharedFilter(), record);
        if (admitted) StateTraceLog::shared().record(*admitted);
    } catch (...) {
        // A record that cannot be written is lost silently; the caller never learns of it.
    }
}

void StateTraceLogger::traceChange(StateTraceOutcome outcome, std::string_view machine, std::string_view event,
                                   std::string from, std::string to, const StateTraceContext& context,
                                   StateTraceFrequency frequency, std::string_view reason,
                                   const StateTraceFields& fields, StateTraceFields stateFields) {
    const bool unchanged = from == to;
    // Returns before the fields are merged and the texts copied, which keeps the frequent
    // no-change case cheap.
    if (!DiagnosticRun::verbose() && unchanged &&
        (outcome == StateTraceOutcome::accepted || outcome == StateTraceOutcome::ignored)) {
        return;
    }
    // A changed state overrides the caller's begin, end or accepted: accepted from idle to running
    // is recorded as transition, while failed with the same texts stays failed.
    if (outcome != StateTraceOutcome::rejected && outcome != StateTraceOutcome::cancelled &&
        outcome != StateTraceOutcome::failed && !unchanged) {
        outcome = StateTraceOutcome::transition;
    }
    // The caller's fields win over the state's own on an equal key.
    for (const auto& [key, value] : fields) stateFields[key] = value;
    record(StateTraceRecord(std::string(machine), std::string(event), std::move(from), std::move(to), outcome,
                            std::string(reason), context, std::move(stateFields), frequency, std::nullopt));
}

StateTraceContext StateTraceLogger::routeContext() {
    StateTraceContext context;
    if (const char* value = std::getenv("JORVALE_TRACE_ROUTE_ID")) {
        // Text that does not parse leaves the connection absent.
        if (auto id = UUID::parse(value)) context.connectionID = id->uuidString();
    }
    return context;
}

} // namespace jorvale
