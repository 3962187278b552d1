#include "Shared/Diagnostics/DiagnosticLogWriter.h"

#include "DiagnosticTestSupport.h"
#include "Shared/Diagnostics/StateTraceLog.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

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
                StateTraceRecord record("thread." + std::to_string(t), "step", std::to_string(i), std::to_string(i + 1),
                                        StateTraceOutcome::transition, "", StateTraceContext(), {},
                                        StateTraceFrequency::control, std::nullopt);
                auto admitted = StateTraceLogger::admit(application, [] { return true; }, filterLock, filter, record);
                if (admitted) log.record(*admitted);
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
                const auto end = lines.find('\n', start);
                const auto json = nlohmann::json::parse(lines.substr(start, end - start));
                start = end + 1;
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
    EXPECT_EQ(static_cast<std::int64_t>(tally.sequences.size()) + tally.dropped, kThreads * kPerThread);
    EXPECT_EQ(*tally.sequences.rbegin() <= static_cast<std::uint64_t>(kThreads * kPerThread), true);
}

} // namespace
} // namespace jorvale
