/*
 * Keeps the highest totals submitted for each epoch and hands them out as copies. submit() merges
 * into an entry and read() copies it, then either removes it or clears its queue peak. Both stamp
 * the entry from one counter under the lock, and that use order decides which epoch makes room for
 * a new one.
 */
#include "Shared/Diagnostics/DiagnosticAudioCounters.h"

#include "Shared/Diagnostics/DiagnosticCenter.h"
#include "Shared/Diagnostics/DiagnosticRun.h"

#include <algorithm>
#include <vector>

namespace jorvale {

// Totals only rise: 40 followed by a late 30 stays 40. The final send expiry is the exception, as
// the latest one given replaces the stored one.
void DiagnosticAudioCounters::Values::merge(const Values& other) {
    discarded = std::max(discarded, other.discarded);
    expired = std::max(expired, other.expired);
    rebuffers = std::max(rebuffers, other.rebuffers);
    if (other.queued) queued = std::max(queued.value_or(0), *other.queued);
    if (other.finalSendExpiry) finalSendExpiry = other.finalSendExpiry;
}

bool DiagnosticAudioCounters::defaultAcceptsEvents() {
    if (!DiagnosticRun::isApp()) return false;
    if (DiagnosticRun::structuredStderr() && !DiagnosticRun::quietToolConsole()) return true;
    return DiagnosticCenter::shared().enabled();
}

DiagnosticAudioCounters::DiagnosticAudioCounters(std::function<bool()> acceptsEvents)
    : acceptsEvents_(std::move(acceptsEvents)) {}

void DiagnosticAudioCounters::submit(std::uint64_t epoch, const Values& values) {
    // Runs outside the lock, so the predicate cannot block other submitters. An empty predicate
    // accepts everything.
    if (acceptsEvents_ && !acceptsEvents_()) return;
    std::lock_guard guard(lock_);
    auto found = values_.find(epoch);
    if (found == values_.end()) {
        if (values_.size() >= kEpochLimit) {
            // The two most recently used epochs are live; of the others the least recently used goes, unless
            // it still holds the final send expiry that the session's last summary has to report.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> byUse; // (used, epoch)
            for (const auto& [key, entry] : values_) byUse.emplace_back(entry.used, key);
            std::sort(byUse.begin(), byUse.end());
            // With four epochs only the two oldest are candidates, and at most one goes. If both
            // hold a final expiry the map grows to five, so the limit is a soft one.
            for (std::size_t i = 0; i + 2 < byUse.size(); ++i) {
                if (!values_[byUse[i].second].values.finalSendExpiry) {
                    values_.erase(byUse[i].second);
                    break;
                }
            }
        }
        found = values_.emplace(epoch, Entry{}).first;
    }
    found->second.values.merge(values);
    found->second.used = ++clock_;
}

DiagnosticAudioCounters::Values DiagnosticAudioCounters::read(std::uint64_t epoch, bool finished) {
    std::lock_guard guard(lock_);
    auto found = values_.find(epoch);
    if (found == values_.end()) return Values{};
    // Copied first because erase() below invalidates the iterator.
    Values copy = found->second.values;
    if (finished) {
        values_.erase(found);
    } else {
        found->second.values.queued.reset();
        found->second.used = ++clock_;
    }
    return copy;
}

std::size_t DiagnosticAudioCounters::epochCount() {
    std::lock_guard guard(lock_);
    return values_.size();
}

} // namespace jorvale
