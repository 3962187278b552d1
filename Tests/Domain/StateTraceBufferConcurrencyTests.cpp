/*
 * Lets eight threads append to one StateTraceBuffer under a shared mutex and then balances the
 * books: each occurrence must be reported in an envelope, still pending, or counted as evicted.
 * Each thread keeps the envelopes it got back in a list of its own, and the totals are compared
 * after all threads have joined.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceBuffer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// The trace logger holds the buffer in one mutex around each append and forwards envelopes after
// unlocking. Under that discipline every occurrence must be accounted for exactly once and sequence
// numbers must be unique, whatever the interleaving.
TEST(StateTraceBufferConcurrency, ConcurrentAppendsAccountForEveryOccurrence) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 4000;
    std::mutex lock;
    StateTraceBuffer buffer("RUN", 1, 512, 500'000'000);
    // Read and advanced inside the lock, so append sees times that never go backwards, whichever
    // thread comes next.
    std::atomic<std::uint64_t> clock{0};
    std::vector<std::vector<StateTraceEnvelope>> written(kThreads);
    std::atomic<int> ready{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread waits until all eight have started, so the appends really overlap
            // instead of running one thread after another.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                // One record in four is a control record and is written at once; the rest may be
                // absorbed into a window.
                const bool isFrequent = i % 4 != 0;
                StateTraceRecord record("thread." + std::to_string(t), isFrequent ? "tick" : "step", "s",
                                        i % 50 == 0 ? "t" : "s", StateTraceOutcome::accepted, "",
                                        StateTraceContext(std::nullopt, "c" + std::to_string(t % 3), std::nullopt),
                                        {}, isFrequent ? StateTraceFrequency::frequent : StateTraceFrequency::control,
                                        std::nullopt);
                std::optional<StateTraceEnvelope> envelope;
                {
                    std::lock_guard guard(lock);
                    // Time moves forward in 1 ms steps, so windows open and close during the run.
                    envelope = buffer.append(std::move(record), clock.fetch_add(1'000'000), 0);
                }
                // No lock is needed: the outer vector already has its full size and each thread
                // touches only its own element.
                if (envelope) written[t].push_back(std::move(*envelope));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::uint64_t reported = 0;
    std::uint64_t envelopes = 0;
    std::set<std::uint64_t> sequences;
    for (const auto& list : written) {
        std::uint64_t lastSequence = 0;
        for (const auto& envelope : list) {
            EXPECT_GT(envelope.sequence, lastSequence) << "one thread sees its own envelopes in sequence order";
            lastSequence = envelope.sequence;
            EXPECT_TRUE(sequences.insert(envelope.sequence).second) << envelope.sequence;
            reported += envelope.aggregatedEvents;
            ++envelopes;
        }
    }
    std::lock_guard guard(lock);
    const std::uint64_t total = std::uint64_t(kThreads) * kPerThread;
    EXPECT_EQ(buffer.events(), total);
    EXPECT_EQ(buffer.emitted(), envelopes);
    // Holds for any interleaving, because absorbed records move from pending into a later
    // envelope's count or into the evicted count.
    EXPECT_EQ(reported + buffer.pendingEvents() + buffer.evictedPendingEvents(), total);
    // Sequence numbers count occurrences, not envelopes, so they have gaps but cannot pass 32,000.
    EXPECT_LE(*sequences.rbegin(), total);
    // The control records alone make 8,000 envelopes, so the ring of 512 is certainly full.
    EXPECT_EQ(buffer.records().size(), 512u);
    EXPECT_EQ(buffer.overwritten(), envelopes - 512);
}

} // namespace
} // namespace jorvale
