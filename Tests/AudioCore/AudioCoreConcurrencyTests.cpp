// Each ring of the real-time core with a real writer thread against a real reader thread. The checks
// catch torn or reordered slots; the ThreadSanitizer build checks the memory ordering itself.
#include "AudioCore/JVLoopback.h"
#include "AudioCore/JVPlayout.h"
#include "AudioCore/JVQueue.h"
#include "AudioCore/JVStereoPlayout.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The writer does not wait for room, so words may be dropped when the queue is full. The test
// therefore accepts gaps but no reordering, and requires received plus dropped words to equal the
// offered ones.
TEST(AudioCoreConcurrencyTests, QueueDeliversEveryStoredWordInCaptureOrder) {
    JVQueue* q = jv_queue_create_timestamped(1024);
    ASSERT_NE(q, nullptr);
    constexpr std::uint64_t kOffered = 2'000'000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> offered{0};
    std::thread writer([&] {
        std::vector<std::uint32_t> block(384);
        std::uint64_t next = 0;
        std::uint64_t write = 0;
        while (next < kOffered) {
            // Block lengths vary from 1 to 383, so writes land at shifting places in the ring:
            // write 0 has 1 word, write 1 has 1 + 7919 % 383 = 260.
            std::uint32_t n = 1 + static_cast<std::uint32_t>((write * 7919) % 383);
            for (std::uint32_t i = 0; i < n; ++i) block[i] = static_cast<std::uint32_t>(next + i);
            jv_queue_write_capture(q, block.data(), n, 1, next + 1, write + 1);
            next += n;
            ++write;
        }
        // Relaxed is enough, because the value is read only after join(), which orders the two
        // threads. It can exceed kOffered, since the last block is not cut short.
        offered.store(next, std::memory_order_relaxed);
        done.store(true, std::memory_order_release);
    });
    std::uint64_t received = 0;
    std::uint64_t lastIndex = 0;
    bool first = true;
    std::vector<std::uint32_t> out(512);
    bool ordered = true;
    for (;;) {
        // Loaded before the read: if the writer had already finished and the read still finds
        // nothing, no word can arrive later. Loading it afterwards would leave a gap between the
        // two.
        bool finished = done.load(std::memory_order_acquire);
        std::uint64_t ts = 0, index = 0;
        std::uint32_t n = jv_queue_read_capture(q, out.data(), static_cast<std::uint32_t>(out.size()), &ts, &index);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The writer stores each word's capture index as its value.
            if (out[i] != static_cast<std::uint32_t>(index + i)) ordered = false;
        }
        if (n > 0) {
            // Each read must start after the last word of the one before. A read of 260 words from
            // index 1 ends at 260, so the next may start at 261 or, after drops, higher.
            if (!first && index <= lastIndex) ordered = false;
            first = false;
            lastIndex = index + n - 1;
            received += n;
        }
        if (n == 0 && finished && jv_queue_count(q) == 0) break;
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received + jv_queue_dropped(q), offered.load());
    jv_queue_destroy(q);
}

// Pushes a constant 0.5, so a rendered sample may lie between silence and that level but not
// outside, and both channels of a frame must match.
TEST(AudioCoreConcurrencyTests, PlayoutRendersOnlyPushedLevelsAndKeepsItsCounterIdentity) {
    JVPlayout* p = jv_playout_create(48000, 2048);
    ASSERT_NE(p, nullptr);
    constexpr std::uint64_t kSamples = 3'000'000;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        std::vector<float> block(256, 0.5f);
        for (std::uint64_t position = 0; position < kSamples; position += block.size()) {
            jv_playout_push(p, position, block.data(), static_cast<std::uint32_t>(block.size()));
            // Yields on every 16th block so that the renderer gets a chance to run between pushes.
            if ((position / 256) % 16 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    std::vector<float> out(2 * 480);
    bool inRange = true;
    while (!done.load(std::memory_order_acquire)) {
        jv_playout_render(p, out.data(), 480);
        for (std::size_t i = 0; i < out.size(); i += 2) {
            if (out[i] < 0.0f || out[i] > 0.5f || out[i] != out[i + 1]) inRange = false;
        }
    }
    pusher.join();
    EXPECT_TRUE(inRange);
    // Silence alone would pass the range check, so at least some pushed audio must have been
    // rendered.
    EXPECT_GT(jv_playout_original(p), 0u);
    // Compared after the join, when neither side is running and the counters no longer move.
    EXPECT_EQ(jv_playout_rendered(p), jv_playout_waiting(p) + jv_playout_original(p) + jv_playout_missing(p));
    jv_playout_destroy(p);
}

TEST(AudioCoreConcurrencyTests, LoopbackReaderSeesWholeFramesOfTheAskedIndexOrSilence) {
    // The loopback functions take no handle, so their state is shared by the process; it is reset
    // before either thread uses it.
    jv_loopback_reset();
    constexpr std::int64_t kFrames = 4'000'000;
    std::atomic<std::int64_t> written{0};
    std::thread writer([&] {
        std::vector<JVStereoFrame> block(512);
        for (std::int64_t first = 0; first < kFrames; first += 512) {
            for (std::int64_t i = 0; i < 512; ++i) {
                // The value is derived from the frame index and lies between 1 and 1,000,000,
                // which a float holds exactly. It is never 0, so a zero pair can only mean
                // silence, and the opposite signs reveal halves of different frames.
                float t = static_cast<float>((first + i) % 1'000'000 + 1);
                block[static_cast<std::size_t>(i)] = {t, -t};
            }
            jv_loopback_write(first, block.data(), 512);
            // Published after the block is written, so the reader can place its window around the
            // edge: at 1024 it reads frames 768 to 1279, half behind the edge and half ahead. At 0
            // the window starts at -256.
            written.store(first + 512, std::memory_order_release);
        }
    });
    std::vector<JVStereoFrame> out(512);
    std::uint64_t nonSilent = 0;
    bool whole = true;
    while (written.load(std::memory_order_acquire) < kFrames) {
        // Read right at the writer's edge, where slots are being rewritten.
        std::int64_t first = written.load(std::memory_order_acquire) - 256;
        jv_loopback_read(first, out.data(), 512);
        for (std::int64_t i = 0; i < 512; ++i) {
            const JVStereoFrame& f = out[static_cast<std::size_t>(i)];
            if (f.left == 0.0f && f.right == 0.0f) continue;
            ++nonSilent;
            float t = static_cast<float>((first + i) % 1'000'000 + 1);
            if (f.left != t || f.right != -t) whole = false;
        }
    }
    writer.join();
    EXPECT_TRUE(whole);
    // Guards against a reader that saw nothing but silence, which would pass the check above.
    EXPECT_GT(nonSilent, 0u);
}

TEST(AudioCoreConcurrencyTests, StereoPlayoutInDeadlineModeNeverMixesChannelsOfTwoFrames) {
    JVStereoPlayout* s = jv_stereo_create(48000, 960, 8192);
    ASSERT_NE(s, nullptr);
    // Both modes are switched on before the pusher starts, so no other thread is using the object
    // yet.
    jv_stereo_enable_deadline_recovery(s);
    jv_stereo_enable_reanchoring(s);
    constexpr std::uint64_t kFrames = 2'000'000;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        std::vector<float> block(2 * 240);
        for (std::uint64_t first = 0; first < kFrames; first += 240) {
            for (std::uint32_t i = 0; i < 240; ++i) {
                // Dividing by a power of two is exact: frame 1024 gives 0.25 left and -0.25 right.
                // An equal gain on both channels keeps them exact opposites, while samples from
                // two different frames would generally not cancel.
                float v = static_cast<float>((first + i) % 4096) / 4096.0f;
                block[2 * i] = v;
                block[2 * i + 1] = -v;
            }
            jv_stereo_push(s, first, block.data(), 240);
            if ((first / 240) % 8 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    std::vector<float> out(2 * 256);
    bool paired = true;
    while (!done.load(std::memory_order_acquire)) {
        // Rendering 256 frames against pushes of 240 makes reads cross block boundaries at
        // changing offsets.
        jv_stereo_render(s, out.data(), 256);
        for (std::size_t i = 0; i < out.size(); i += 2) {
            // Silence passes as well, since 0 equals -0.
            if (out[i] != -out[i + 1]) paired = false;
        }
    }
    pusher.join();
    EXPECT_TRUE(paired);
    EXPECT_FALSE(jv_stereo_failed(s));
    jv_stereo_destroy(s);
}

} // namespace
