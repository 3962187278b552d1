#pragma once
// Loss counters of one connection, kept per stream epoch as running totals and merged by maxima, so a late
// or repeated submission never counts frames twice. The speaker sender and the runtime's metrics step submit
// from their own executors; the session's summary reads them.
//
// 1. submit() and read() may be called from any thread; one short lock guards the map. submit() asks the
//    predicate first and returns without locking when it says no (traces are not recorded).
// 2. At most four epochs are held. A submission for a fifth epoch evicts the least recently used epoch that
//    is neither one of the two most recently used (the live send and receive epochs) nor holds a final send
//    expiry; when there is no such epoch, nothing is evicted.
// 3. No allocation after the first submission of an epoch.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace jorvale {

class DiagnosticAudioCounters {
public:
    static constexpr std::size_t kEpochLimit = 4;

    struct SendExpiry {
        std::uint64_t captureQueue = 0;
        std::uint64_t beforeEncoding = 0;
        std::uint64_t beforeNetworkSubmit = 0;
        std::uint64_t total() const { return captureQueue + beforeEncoding + beforeNetworkSubmit; }
        bool operator==(const SendExpiry&) const = default;
    };

    struct Values {
        std::uint64_t discarded = 0;
        std::uint64_t expired = 0;
        std::uint64_t rebuffers = 0;
        std::optional<std::uint64_t> queued;
        std::optional<SendExpiry> finalSendExpiry;
        bool operator==(const Values&) const = default;

        void merge(const Values& other);
    };

    // Default: the process is the application and console trace lines go to standard error or log mode is on.
    static bool defaultAcceptsEvents();

    explicit DiagnosticAudioCounters(std::function<bool()> acceptsEvents = &DiagnosticAudioCounters::defaultAcceptsEvents);
    DiagnosticAudioCounters(const DiagnosticAudioCounters&) = delete;
    DiagnosticAudioCounters& operator=(const DiagnosticAudioCounters&) = delete;

    void submit(std::uint64_t epoch, const Values& values);
    // A copy of the epoch's counters (zero when none); `finished` removes the entry, otherwise the stored
    // queue peak is cleared so the next read reports only what came after this one.
    Values read(std::uint64_t epoch, bool finished);

    std::size_t epochCount();

private:
    struct Entry {
        Values values;
        std::uint64_t used = 0;
    };

    std::function<bool()> acceptsEvents_;
    std::mutex lock_;
    std::map<std::uint64_t, Entry> values_;
    std::uint64_t clock_ = 0;
};

} // namespace jorvale
