// Plain values and small pieces of the speaker capture: the wait estimates, the ring cadence, the buffer
// profile, the owner gate, the evidence batches and the release defaults.
#include <atomic>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <thread>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Apps/macOS/Audio/SpeakerCaptureEvidence.h"
#include "Apps/macOS/Audio/SpeakerCaptureValues.h"
#include "Apps/macOS/Audio/VirtualSpeakerCapture.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"

namespace jorvale {
namespace {

// The tests below give times in this unit, so 5'200'000 ticks reads as 5.2 ms.
constexpr std::uint64_t kMS = 1'000'000; // host ticks are nanoseconds

// Waits for the export's queue to run everything queued so far.
inline void flushExport(SpeakerEvidenceExport& exporter) {
    // The context lives only for this call: run() returns once the flush coroutine has finished.
    // The get() after it then cannot block, and it rethrows whatever the flush threw.
    asio::io_context context;
    auto done = asio::co_spawn(context, exporter.flush(), asio::use_future);
    context.run();
    done.get();
}

TEST(AudioCaptureRetryTests, EstimatesTheNextCallbackForTheMissingFrames) {
    struct Row {
        const char* name;
        std::uint64_t sinceCallback; // ticks
        std::uint32_t callbackFrames;
        std::uint32_t missing;
        std::int64_t cap;
        std::int64_t expectedUs;
    };
    // The expected values follow from 48 kHz: 256 frames last 5,333 µs. 300 missing frames need
    // two callbacks, 10,667 µs, less the 2,000 already gone, plus 300 of margin, which gives
    // 8,966, or the cap of 8,000 where that is smaller. 10 missing frames need one callback: 5,333
    // - 5,000 + 300 = 633. At 5.2 ms only 133 µs remain, too little to predict from, so the row
    // falls back to 1,000 like the other unusable inputs.
    const Row rows[] = {
        {"two callbacks, short window", 2 * kMS, 256, 300, 8'000, 8'000},
        {"two callbacks, thirty-millisecond window", 2 * kMS, 256, 300, 32'000, 8'966},
        {"callback size outside 48-576", 2 * kMS, 40, 300, 8'000, 1'000},
        {"nothing missing", 2 * kMS, 256, 0, 8'000, 1'000},
        {"last callback too old", 25 * kMS, 256, 300, 32'000, 1'000},
        {"more than two periods late", 11 * kMS, 256, 10, 32'000, 1'000},
        {"too close to predict", 5'200'000, 256, 10, 32'000, 1'000},
        {"just far enough", 5 * kMS, 256, 10, 32'000, 633},
    };
    const std::uint64_t now = 1'000 * kMS;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(AudioCaptureRetry::estimate(now - r.sinceCallback, r.callbackFrames, r.missing, now, r.cap, 0.001),
                  Duration::microseconds(r.expectedUs));
    }
    // A callback time of zero and one that lies after now both fall back to 1 ms. In the second
    // case an unsigned now - callback would wrap round to a huge age.
    EXPECT_EQ(AudioCaptureRetry::estimate(0, 256, 10, now, 8'000, 0.001), Duration::milliseconds(1));
    EXPECT_EQ(AudioCaptureRetry::estimate(now + 1, 256, 10, now, 8'000, 0.001), Duration::milliseconds(1));
}

// 512 frames at 48 kHz last 10,667 µs, and two records that far apart are enough to make the
// period regular.
TEST(SharedSpeakerWakeCadenceTests, PredictsTheNextSlotOfARegularWriter) {
    SharedSpeakerWakeCadence c;
    const std::uint64_t t0 = 100 * kMS;
    c.record(t0, 512);
    c.record(t0 + 10'667'000, 512);
    ASSERT_TRUE(c.hasRegularPeriod);
    const std::uint64_t last = t0 + 10'667'000;
    // 3 ms after the last write 7,667 µs are left, yet the answer is held to 4 ms.
    EXPECT_EQ(c.delay(last + 3 * kMS), Duration::milliseconds(4));
    // 10,666.67 - 9,000 + 300 gives 1,966 in whole microseconds. The recorded distance of 10,667
    // would give 1,967, so the period is the one computed from the frame count.
    EXPECT_EQ(c.delay(last + 9 * kMS), Duration::microseconds(1'966));
    // Only 67 µs are left here, too close to aim for, so the delay falls back to 2 ms.
    EXPECT_EQ(c.delay(last + 10'600'000), Duration::milliseconds(2));
    // Recording the same publication time again must change nothing. Taken as a new interval of
    // zero, it would end the regular period.
    SharedSpeakerWakeCadence same = c;
    same.record(last, 512);
    EXPECT_EQ(same.publishedAt, c.publishedAt);
    EXPECT_TRUE(same.hasRegularPeriod);
    c.record(last + 12 * kMS, 512); // more than 1 ms off
    EXPECT_FALSE(c.hasRegularPeriod);
    // Without a regular period the delay is the plain 2 ms, whatever time has passed.
    EXPECT_EQ(c.delay(last + 12 * kMS + 3 * kMS), Duration::milliseconds(2));
}

TEST(SpeakerHALBufferProfileTests, OnlyThreeSizesAreProfiles) {
    for (std::int64_t v : {128, 256, 512}) EXPECT_EQ(static_cast<std::int64_t>(*speakerHALBufferProfile(v)), v);
    // 4294967424 is 2^32 + 128. It would pass as 128 if the value were narrowed to 32 bits before
    // the comparison.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{300}, std::int64_t{-128}, std::int64_t{4294967424LL}}) EXPECT_EQ(speakerHALBufferProfile(v), std::nullopt) << v;
}

// A capture that does nothing: its methods finish without suspending and report no frames. The
// owner test needs only distinct objects to hold and compare.
class FakeSource final : public SpeakerCaptureSource {
public:
    asio::awaitable<void> start(bool, bool) override { co_return; }
    asio::awaitable<void> start(bool) override { co_return; }
    asio::awaitable<void> discard() override { co_return; }
    asio::awaitable<void> promotePreparedSharedPCM() override { co_return; }
    asio::awaitable<void> prepareDeviceTap() override { co_return; }
    asio::awaitable<void> applyBufferProfile() override { co_return; }
    asio::awaitable<std::uint64_t> queuedFrames() override { co_return 0; }
    asio::awaitable<std::uint64_t> trim(std::uint32_t) override { co_return 0; }
    asio::awaitable<std::uint64_t> discardExpired() override { co_return 0; }
    asio::awaitable<CreditRecoveryDrops> discardOnCreditRecovery() override { co_return CreditRecoveryDrops{}; }
    asio::awaitable<std::string> diagnostics() override { co_return ""; }
    asio::awaitable<std::optional<SpeakerCaptureBlock>> read(std::uint32_t, bool) override { co_return std::nullopt; }
    asio::awaitable<SpeakerCaptureRead> readForSend(std::uint32_t, bool, bool, AudioCaptureRetry::Window, bool) override {
        co_return SpeakerCaptureRead::wait(Duration::milliseconds(1));
    }
    asio::awaitable<void> stop() override { co_return; }
};

// The owner lets one capture exist at a time. It gives the place free only when that same capture
// reports a stop without a failure text.
TEST(SpeakerCaptureOwnerTests, HoldsOneCaptureAndKeepsAFailedStopsText) {
    SpeakerCaptureOwner owner;
    int made = 0;
    // The count shows whether the owner called the factory, so a refused acquire can be told from
    // one that made a capture and threw it away.
    auto make = [&]() -> std::shared_ptr<SpeakerCaptureSource> {
        ++made;
        return std::make_shared<FakeSource>();
    };
    auto first = owner.acquire(make);
    // Tries a second acquire and returns the refusal's text, or "acquired" if the owner let it
    // through.
    auto message = [&]() -> std::string {
        try {
            owner.acquire(make);
        } catch (const MicError& e) {
            return e.message();
        }
        return "acquired";
    };
    EXPECT_EQ(message(), "扬声器采集仍在使用");
    // A stop that failed keeps the capture in place, and its text replaces the general "still in
    // use" message for later callers.
    owner.stopped(first, std::string("扬声器采集回调仍待注销（stop 0，destroy 1852797029），请重试恢复"));
    EXPECT_EQ(message(), "扬声器采集回调仍待注销（stop 0，destroy 1852797029），请重试恢复");
    // Both refusals came before the factory was called.
    EXPECT_EQ(made, 1);
    owner.stopped(std::make_shared<FakeSource>(), std::nullopt); // another capture: no effect
    EXPECT_TRUE(owner.capture);
    // The held capture now stops without a failure, which clears both the capture and the text
    // kept from the failed stop.
    owner.stopped(first, std::nullopt);
    EXPECT_FALSE(owner.capture);
    EXPECT_EQ(owner.stopFailure, std::nullopt);
    owner.acquire(make);
    EXPECT_EQ(made, 2);
}

TEST(SpeakerCaptureEvidenceTests, NineteenReadsMakeBatchesOfEightEightAndThree) {
    testing::TempFolder folder;
    const auto logFile = folder.path() / "log.txt";
    ::setenv("JORVALE_LOG_FILE", logFile.c_str(), 1);
    platform::Log log("com.jorvale.audio", "SpeakerCaptureEvidence");
    // This test expects no dropped rows to be reported, so the drop callback does nothing.
    SpeakerEvidenceExport exporter(SpeakerEvidenceExport::kCapacity, [](std::uint64_t, long) {});
    SpeakerCaptureEvidence evidence;
    // Row i starts at i * 480. Batch 2 therefore begins with row 8 at 3840 and 4352, and batch 3
    // with row 16 at 7680 and 8192.
    for (std::uint64_t i = 0; i < 19; ++i) {
        evidence.rows.push_back({i * 480, 512 + i * 480, 480, 1000 + i});
        // Publishing has to empty the rows. If they stayed, the size would go on to 9 and never
        // equal 8 again, and no second batch would come.
        if (evidence.rows.size() == 8) evidence.publish(7, false, exporter, log);
    }
    // The last three rows do not fill a batch, so they go out with the flag set to true.
    evidence.publish(7, true, exporter, log);
    // The batches pass through the export's queue, so the file is read only after the queue has
    // been flushed.
    flushExport(exporter);
    ::unsetenv("JORVALE_LOG_FILE");
    std::ifstream in(logFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("speakerCapturePoints epoch=7 batch=1 rows=0,512,480,1000;480,992,480,1001;"), std::string::npos)
        << text;
    EXPECT_NE(text.find("speakerCapturePoints epoch=7 batch=2 rows=3840,4352,480,1008;"), std::string::npos);
    // The newline in the searched text proves that the line ends after the third row, with no
    // separator and no further row behind it.
    EXPECT_NE(text.find("speakerCapturePoints epoch=7 batch=3 rows=7680,8192,480,1016;8160,8672,480,1017;8640,9152,480,1018\n"),
              std::string::npos);
    EXPECT_EQ(evidence.batch, 3u);
    EXPECT_TRUE(evidence.rows.empty());
}

TEST(SpeakerCaptureEvidenceTests, AFullExportQueueDropsAndCountsTheBatch) {
    std::mutex reports;
    std::vector<std::pair<std::uint64_t, long>> drops;
    SpeakerEvidenceExport exporter(SpeakerEvidenceExport::kCapacity, [&](std::uint64_t epoch, long rows) {
        // The report may come from the queue's own thread while the test reads the list, hence the
        // lock.
        std::lock_guard guard(reports);
        drops.emplace_back(epoch, rows);
    });
    std::mutex gate;
    // Held until all 40 steps have been offered. The first step blocks on it and so keeps the
    // queue from draining.
    std::unique_lock hold(gate);
    std::atomic<bool> busy{false};
    // The step sets the flag before it blocks. Waiting for the flag makes sure this step is
    // running and no longer takes one of the 32 waiting places.
    exporter.enqueue(1, 1, [&] {
        busy = true;
        std::lock_guard wait(gate);
    });
    while (!busy) std::this_thread::yield();
    // The queue is busy with the first step; 32 more wait, the rest are dropped and reported once.
    std::atomic<int> ran{0};
    for (int i = 0; i < 40; ++i) exporter.enqueue(1, 1, [&] { ++ran; });
    // The gate has to open before the flush, which would otherwise wait for a step that cannot
    // end.
    hold.unlock();
    flushExport(exporter);
    EXPECT_EQ(ran.load(), 32);
    std::lock_guard guard(reports);
    // 40 offered less 32 kept leaves 8 dropped steps of one row each, gathered into a single
    // report for epoch 1.
    EXPECT_EQ(drops, (std::vector<std::pair<std::uint64_t, long>>{{1, 8}}));
}

TEST(DuplexReleaseDefaultsTests, RegistersTheReleasedSwitchesUnderTheUsersOwnValues) {
    testing::TempFolder folder;
    // The store lives in the temporary folder, so settings on the machine cannot change the
    // result.
    platform::UserDefaults defaults("release-test", folder.path());
    // Set before the registration, to show that registering does not overwrite a value the user
    // has chosen.
    defaults.setInteger("speakerHALBufferFrames", 512);
    DuplexReleaseDefaults::registerIn(defaults);
    EXPECT_EQ(defaults.integerForKey("speakerHALBufferFrames"), 512);
    for (const char* key : {"enableTwentyMillisecondALACBlocks", "enableThirtyMillisecondALACBlocks",
                            "enableAlignedSpeakerALACBlocks", "enableTwentyMillisecondDuplexSpeaker",
                            "enableTenMillisecondDuplexSpeaker", "enableUncompressedDuplexALAC",
                            "enableThirtyMillisecondCaptureWait", "enableMacCompositorSpectrum"}) {
        EXPECT_TRUE(defaults.boolForKey(key)) << key;
    }
    for (const char* key : {"enableVirtualSpeakerDeviceTap", "enableSpeakerSharedBridgeTrial",
                            "enableSpeakerReadyFallback"}) {
        EXPECT_FALSE(defaults.boolForKey(key)) << key;
    }
    EXPECT_FALSE(defaults.stringForKey("speakerSharedBridgeBrokerCDHash"));
    // With the user's value gone, the registered 256 shows through. It was there all along,
    // underneath.
    defaults.remove("speakerHALBufferFrames");
    EXPECT_EQ(defaults.integerForKey("speakerHALBufferFrames"), 256);
}

} // namespace
} // namespace jorvale
