/*
 * Switches the default output to the target and back, with the journal file carrying the return
 * output from one run to the next. activate() first settles any leftover journal through
 * recover(), then chooses the output to return to, records it, requests the switch and polls until
 * it is confirmed. If that last stage fails, it calls recover() again to undo the switch.
 * recover() wraps recoverJournal() in trace records; that loop requests what restorationUID()
 * picks until the target is no longer the default output, then deletes the journal.
 */
#include "Shared/Routing/OutputRouteLease.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "Platform/Foundation/FileIO.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Routing/RouteLeaseFiles.h"

namespace jorvale {

using platform::FileIOError;

OutputRouteLease::OutputRouteLease(std::unique_ptr<OutputRouteBackend> backend, std::filesystem::path journal,
                                   Duration confirmationTimeout, SpeakerRouteTarget target,
                                   const platform::Clock* clock)
    : backend_(std::move(backend)),
      journal_(std::move(journal)),
      targetUID_(rawValue(target)),
      confirmationTimeout_(confirmationTimeout),
      clock_(clock ? clock : &platform::SystemUptimeClock::shared()) {}

void OutputRouteLease::trace(std::string_view event, std::string_view from, std::string_view to,
                             StateTraceOutcome outcome, std::string reason) {
    if (!DiagnosticRun::tracingActive()) return;
    StateTraceLogger::record(StateTraceRecord("route.lease", std::string(event), std::string(from), std::string(to),
                                              outcome, std::move(reason), StateTraceLogger::routeContext(), {},
                                              StateTraceFrequency::control, std::nullopt));
}

std::optional<std::string> OutputRouteLease::bestHardwareOutput(const std::vector<OutputRouteDevice>& devices,
                                                                const std::string& excluded) {
    // The pointers refer into the caller's vector, which stays unchanged for the whole call.
    std::vector<const OutputRouteDevice*> candidates;
    for (const auto& device : devices) {
        if (device.isHardware && device.uid != excluded) candidates.push_back(&device);
    }
    // Ordering by UID makes the answer independent of the system's listing order: external "B",
    // external "A" and built-in "C" sort to C, A, B, so C wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const OutputRouteDevice* a, const OutputRouteDevice* b) {
        if (a->isBuiltIn != b->isBuiltIn) return a->isBuiltIn;
        return a->uid < b->uid;
    });
    if (candidates.empty()) return std::nullopt;
    return candidates.front()->uid;
}

std::optional<std::string> OutputRouteLease::restorationUID(const OutputRouteRecord& record, const std::string& current,
                                                            const std::vector<OutputRouteDevice>& devices) {
    if (current != record.targetUID) return std::nullopt;
    // A record whose original is the target itself would restore to where the output already is,
    // so it goes straight to the hardware choice, as does an original that is no longer listed.
    if (record.originalUID != record.targetUID) {
        for (const auto& device : devices) {
            if (device.uid == record.originalUID) return record.originalUID;
        }
    }
    return bestHardwareOutput(devices, record.targetUID);
}

std::optional<OutputRouteRecord> OutputRouteLease::loadJournal() {
    std::string contents;
    std::string damage;
    try {
        auto read = platform::FileIO::readIfExists(journal_, kJournalLimit);
        if (!read) return std::nullopt;
        contents = std::move(*read);
        // A decode failure lands in the same handler as a read failure, so both are treated as
        // damage.
        return OutputRouteRecord::decode(contents);
    } catch (const std::exception& error) {
        damage = error.what();
    }
    // Keep the damaged file for people to look at, out of the way of every later run.
    std::filesystem::path aside = journal_;
    aside += kUnreadableSuffix;
    std::error_code renameError;
    // Renaming replaces a file set aside earlier, so at most one damaged journal is kept.
    std::filesystem::rename(journal_, aside, renameError);
    if (renameError) throw FileIOError("move aside", journal_, renameError);
    trace("journal.unreadable", "recovering", "recovering", StateTraceOutcome::rejected, damage);
    // The damaged record's own target is unknown, so this lease's target stands in for it.
    return OutputRouteRecord{std::string(), targetUID_};
}

void OutputRouteLease::removeJournal() {
    std::error_code error;
    // Removing a file that does not exist reports no error, which matters after loadJournal() has
    // moved a damaged journal aside.
    std::filesystem::remove(journal_, error);
    if (error) throw FileIOError("remove", journal_, error);
}

void OutputRouteLease::recoverJournal() {
    auto record = loadJournal();
    if (!record) {
        trace("journal.absent", "idle", "idle", StateTraceOutcome::ignored);
        return;
    }
    // Observing starts before the first read, so a change that falls between a read and the wait
    // still releases that wait.
    auto observation = backend_->observeDefaultOutput();
    const Instant deadline = clock_->now() + confirmationTimeout_;
    std::optional<std::string> lastRequested;
    for (;;) {
        const std::string current = backend_->currentOutputUID();
        // Covers a restore that took effect and an output the user already moved away from the target.
        if (current != record->targetUID) {
            removeJournal();
            return;
        }
        auto choice = restorationUID(*record, current, backend_->outputDevices());
        // The current output is the target here, so no choice means that neither the original nor
        // any other hardware output is available.
        if (!choice) throw RouteError::routeError(RouteError::kNoRestorableOutput);
        // Checked after the read above, so a restore that has taken effect by then still counts
        // even when the deadline has passed.
        if (clock_->now() >= deadline) throw RouteError::routeError(RouteError::kRestoreTimedOut);
        // Each choice is requested once and then awaited. The devices are listed anew on every
        // pass, so if the chosen one disappears the choice changes and a new request goes out.
        if (choice == lastRequested) {
            observation->wait(kRecheckInterval);
        } else {
            backend_->setOutput(*choice);
            lastRequested = std::move(choice);
        }
    }
}

void OutputRouteLease::recover() {
    trace("recover.begin", "requested", "recovering", StateTraceOutcome::begin);
    try {
        recoverJournal();
    } catch (...) {
        trace("recover.end", "recovering", "recoveryRequired", StateTraceOutcome::failed);
        throw;
    }
    trace("recover.end", "recovering", "restored", StateTraceOutcome::end);
}

void OutputRouteLease::activate() {
    trace("activate.begin", "idle", "preparing", StateTraceOutcome::begin);
    try {
        // This must come before the new journal is written, which would otherwise overwrite the
        // output a previous run still has to return to.
        recover();
        const std::string before = backend_->currentOutputUID();
        const auto devices = backend_->outputDevices();
        const bool targetPresent = std::any_of(devices.begin(), devices.end(),
                                               [&](const OutputRouteDevice& d) { return d.uid == targetUID_; });
        if (!targetPresent) throw RouteError::driverMissing();
        std::string original = before;
        // The target can already be the default with no journal left to explain it. Recording it
        // as the original would make the later restore pointless, so a hardware output is recorded
        // instead.
        if (before == targetUID_) {
            auto hardware = bestHardwareOutput(devices, targetUID_);
            if (!hardware) throw RouteError::noOriginalOutput();
            original = std::move(*hardware);
        }
        auto observation = backend_->observeDefaultOutput();

        prepareRouteLeaseFolder(journal_.parent_path());
        // The record must be on disk before setOutput(): if the process dies right after the
        // switch, the next recover() finds it.
        platform::FileIO::writeAtomically(journal_, OutputRouteRecord{original, targetUID_}.encoded());
        trace("journal.persisted", "preparing", "recorded", StateTraceOutcome::transition);

        std::exception_ptr changed;
        try {
            // The output may have moved since it was first read, and the journal would then name
            // an outdated one. Nothing has been switched yet, so deleting the journal is enough to
            // back out.
            if (backend_->currentOutputUID() != before) {
                changed = std::make_exception_ptr(RouteError::routeError(RouteError::kOutputChangedByUser));
            }
        } catch (...) {
            changed = std::current_exception();
        }
        if (changed) {
            removeJournal(); // its own failure replaces the first
            std::rethrow_exception(changed);
        }

        try {
            backend_->setOutput(targetUID_);
            const Instant deadline = clock_->now() + confirmationTimeout_;
            for (;;) {
                const std::string uid = backend_->currentOutputUID();
                if (uid == targetUID_) break;
                // While the old output is still reported the switch is pending and the loop waits.
                // A third output means something else changed it, so this fails at once instead of
                // using up the timeout.
                if (uid != before || clock_->now() >= deadline) {
                    throw RouteError::routeError(RouteError::kNotConfirmed);
                }
                observation->wait(kRecheckInterval);
            }
        } catch (...) {
            auto first = std::current_exception();
            // Ends this observation first, because recover() may start its own.
            observation.reset();
            try {
                recover();
            } catch (...) {
                // The journal stays for the next run; the first failure is what the caller hears.
            }
            std::rethrow_exception(first);
        }
    } catch (...) {
        trace("activate.end", "preparing", "failed", StateTraceOutcome::failed);
        throw;
    }
    trace("activate.end", "preparing", "active", StateTraceOutcome::transition);
}

} // namespace jorvale
