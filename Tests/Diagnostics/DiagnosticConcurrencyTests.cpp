/*
 * Stress tests run the diagnostic log writer and the pooled audio recorder from several threads at
 * once and balance the books afterwards. In both, producers work against a contender thread that
 * asks for access or flushes until an atomic flag is cleared. Producers are joined first, then the
 * contender, and only then are the results read. Losses under load are allowed, so what was stored
 * plus what was reported lost must equal what was offered.
 */
#include "Shared/Diagnostics/DiagnosticLogWriter.h"
#include "Shared/Diagnostics/PooledDiagnosticAudioRecorder.h"

#include "DiagnosticTestSupport.h"
#include "Shared/Diagnostics/StateTraceLog.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace jorvale {
namespace {

using testing::TemporaryFolder;

// Many producers at once, while the writer's own thread flushes and a reader keeps asking for access: every
// envelope is either stored or counted by a drop marker, none is stored twice, and the tools find no race.
TEST(DiagnosticConcurrencyTest, ManyThreadsRecordWhileTheWriterFlushesAndNothingGoesUncounted) {
    TemporaryFolder temporary;
    const auto folder = temporary / "LocalDiagnostics";
    DiagnosticLogWriter::Dependencies dependencies;
    dependencies.switches = DiagnosticSwitches::from(true, {});
    dependencies.log = platform::Log("com.jorvale.tests", "StateMachine");
    DiagnosticLogWriter writer(folder, std::move(dependencies));
    // The callback holds a reference to `writer`, so the writer is declared first: locals are
    // destroyed in reverse order and the log goes before it.
    StateTraceLog log(512, [&](const StateTraceEnvelope& envelope) { writer.submit(envelope, true); });

    const auto application = DiagnosticSwitches::from(true, {});
    std::mutex filterLock;
    DiagnosticEventFilter filter;

    constexpr int kThreads = 8;
    constexpr int kPerThread = 1'500;
    std::atomic<bool> producing{true};
    std::thread reader([&] {
        while (producing.load()) {
            testing::runToEnd(writer.access([](DiagnosticDatabase* database) {
                return database ? database->bytes() : std::int64_t{0};
            }));
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread name and step make each record distinct, with states running 0 to 1, then
                // 1 to 2. A record that was not admitted would be neither stored nor counted, so
                // the final total needs all 12,000 to be admitted.
                StateTraceRecord record("thread." + std::to_string(t), "step", std::to_string(i), std::to_string(i + 1),
                                        StateTraceOutcome::transition, "", StateTraceContext(), {},
                                        StateTraceFrequency::control, std::nullopt);
                auto admitted = StateTraceLogger::admit(application, [] { return true; }, filterLock, filter, record);
                if (admitted) log.record(*admitted);
                // Pausing at i = 0, 200 and so on up to 1,400 gives eight pauses per thread, at
                // least 160 ms in which flushes and reads can fall between bursts.
                if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    producing.store(false);
    reader.join();

    struct Tally {
        std::set<std::uint64_t> sequences;
        std::int64_t duplicates = 0;
        std::int64_t dropped = 0;
    };
    const Tally tally = testing::runToEnd(writer.access([](DiagnosticDatabase* database) {
        Tally result;
        if (!database) return result;
        for (const auto& segment : database->segments()) {
            std::string lines = database->exportSegment(segment.id);
            std::size_t start = 0;
            while (start < lines.size()) {
                // Exported lines end in a newline, so the last one is found too; `start` then
                // equals the size and the loop stops.
                const auto end = lines.find('\n', start);
                const auto json = nlohmann::json::parse(lines.substr(start, end - start));
                start = end + 1;
                // A line with an `event` key is a drop marker standing for `count` lost envelopes.
                // Any other line is an envelope, and a sequence number already in the set means it
                // was stored twice.
                if (json.contains("event")) {
                    result.dropped += json.at("count").get<std::int64_t>();
                } else if (!result.sequences.insert(json.at("sequence").get<std::uint64_t>()).second) {
                    ++result.duplicates;
                }
            }
        }
        return result;
    }));
    EXPECT_EQ(tally.duplicates, 0);
    EXPECT_GT(tally.sequences.size(), 0u);
    // If 11,900 envelopes were stored, for example, the markers must add up to 100.
    EXPECT_EQ(static_cast<std::int64_t>(tally.sequences.size()) + tally.dropped, kThreads * kPerThread);
    EXPECT_EQ(*tally.sequences.rbegin() <= static_cast<std::uint64_t>(kThreads * kPerThread), true);
}

// A real-time producer against a writer that drains, a thread that flushes and inspects the tap (taking its
// lock), and a second producer: every offered frame ends up either written or counted as missing.
TEST(DiagnosticConcurrencyTest, TapUnderARealTimeThreadWithAContendingWriterLosesNoFrameUncounted) {
    TemporaryFolder temporary;
    const auto folder = temporary / "Audio";
    std::mutex recordsMutex;
    std::map<std::string, DiagnosticAudioFile> records;
    PooledDiagnosticAudioRecorder recorder(DiagnosticAudioRecorder::Configuration{
        folder, 1'000'000'000,
        {[&](const DiagnosticAudioFile& file) {
             std::lock_guard guard(recordsMutex);
             // Keyed by file name, a later report on the same file replaces the earlier one, so
             // its frames are not added twice.
             records[file.name] = file;
         },
         [](const std::string&) {}, [](const DiagnosticAudioStream&, const std::string&) {}}});
    recorder.setEnabled(true);

    constexpr std::uint64_t kBlocks = 6'000;
    constexpr std::uint64_t kFrames = 256; // stereo, 48 kHz
    std::atomic<bool> producing{true};
    auto produce = [&](DiagnosticAudioStream stream, bool realTime) {
        if (realTime) {
            sched_param parameter{};
            parameter.sched_priority = sched_get_priority_min(SCHED_FIFO);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter); // best effort: may be refused
        }
        std::vector<float> block(kFrames * 2, 0.25f);
        for (std::uint64_t i = 0; i < kBlocks; ++i) {
            // The last argument is the stream position in frames: 0, 256, 512. The block holds 512
            // samples because each frame has two channels.
            recorder.offer(block, stream, 48'000, 2, i * kFrames);
            std::this_thread::sleep_for(std::chrono::microseconds(100)); // about 50 times real time
        }
    };
    const DiagnosticAudioStream first{"CONN-RT", 1, DiagnosticDirection::send};
    const DiagnosticAudioStream second{"CONN-RT", 1, DiagnosticDirection::receive};
    std::thread contender([&] {
        while (producing.load()) {
            (void)recorder.tapState();
            testing::runToEnd(recorder.flush());
        }
    });
    std::thread realTime(produce, first, true);
    std::thread other(produce, second, false);
    realTime.join();
    other.join();
    producing.store(false);
    contender.join();
    // One call ends both directions, as they share connection and number. It must follow the last
    // offer, and the flush after it must finish before the records are read.
    recorder.finish("CONN-RT", 1);
    testing::runToEnd(recorder.flush());

    std::lock_guard guard(recordsMutex);
    std::map<DiagnosticDirection, std::uint64_t> accounted;
    // Each direction must reach 6,000 * 256 = 1,536,000 frames, whether written or missing.
    for (const auto& [name, file] : records) accounted[file.stream.direction] += file.frames + file.missingFrames;
    EXPECT_EQ(accounted[DiagnosticDirection::send], kBlocks * kFrames);
    EXPECT_EQ(accounted[DiagnosticDirection::receive], kBlocks * kFrames);
    // A block still held after the final flush would leave this count short.
    EXPECT_EQ(recorder.tapState().freeBlocks, PooledDiagnosticAudioRecorder::kPoolBlocks);
    std::uint64_t written = 0;
    for (const auto& [name, file] : records) written += file.frames;
    // Without this, a recorder that reported all frames as missing would pass.
    EXPECT_GT(written, 0u);
}

} // namespace
} // namespace jorvale
