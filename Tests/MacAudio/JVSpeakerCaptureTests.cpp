// The real-time layer of the speaker capture: the shared PCM ring (writer, reader, mapped descriptors),
// the tap callback, the capture clock and the positioned device callback.
#define _GNU_SOURCE 1
#include "Apps/macOS/Audio/JVSpeakerCapture.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Closes the input on every way out of a test, including a failed ASSERT. unique_ptr skips the
// deleter for null, so a refused open needs no special handling.
struct InputDeleter {
    void operator()(JVSpeakerPCMInput* input) const { jv_speaker_pcm_input_close(input); }
};
using Input = std::unique_ptr<JVSpeakerPCMInput, InputDeleter>;

// Makes interleaved stereo, two samples per frame, with each sample one larger than the last. A
// value therefore tells its position: with base 1, frame f starts at 1 + 2f, and a read from the
// wrong offset is visible at once.
std::vector<float> ramp(std::uint32_t frames, float base = 1.0f) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = base + static_cast<float>(i);
    return out;
}

// Splits the optional start frame into the flag and value the C call takes. Without it the read
// accepts whatever frame comes next; minimum is the oldest host time accepted. The buffer is
// zeroed first so that old samples cannot pass for new ones.
JVSpeakerPCMRead readInto(JVSpeakerPCMInput* input, std::vector<float>& out, std::uint32_t capacity,
                          std::optional<std::uint64_t> expected = std::nullopt, std::uint64_t minimum = 0) {
    out.assign(2 * static_cast<std::size_t>(capacity), 0.0f);
    return jv_speaker_pcm_input_read(input, expected.has_value(), expected.value_or(0), minimum, out.data(), capacity);
}

TEST(JVSharedPCMRingTests, WritesSplitIntoSlotsAndReadsTakeThemInPieces) {
    Input input(jv_speaker_pcm_input_create_tap());
    ASSERT_TRUE(input);
    auto samples = ramp(600);
    // A successful write returns the frame after its last one, 1000 + 600; zero is the failure
    // result.
    EXPECT_EQ(jv_shared_pcm_write(&input->writer, 1000, samples.data(), nullptr, 600), 1600u);
    EXPECT_EQ(input->ring->writeIndex, 2u);
    // A slot holds at most 512 frames, so 600 become 512 and 88. Both carry the host time of the
    // one write.
    EXPECT_EQ(input->ring->slots[0].frames, 512u);
    EXPECT_EQ(input->ring->slots[1].frames, 88u);
    EXPECT_EQ(input->ring->slots[0].hostTime, input->ring->slots[1].hostTime);
    EXPECT_EQ(jv_speaker_pcm_input_available(input.get()), 600u);

    std::vector<float> out;
    // Capacity 100 from the 512-frame slot: five reads of 100 and one of 12; the last advances readIndex.
    for (int i = 0; i < 5; ++i) {
        // The expected start moves on by the 100 frames already taken, so a read in pieces has to
        // track its place inside the slot.
        auto r = readInto(input.get(), out, 100, 1000u + 100u * static_cast<unsigned>(i));
        ASSERT_EQ(r.status, static_cast<std::uint32_t>(JVSpeakerPCMReadFrames));
        EXPECT_EQ(r.frames, 100u);
        EXPECT_EQ(r.slotFrames, 512u);
        EXPECT_EQ(r.sourceFrame, 1000u + 100u * static_cast<unsigned>(i));
        // Frame 100i is sample 200i because of the two channels.
        EXPECT_EQ(out[0], samples[200u * static_cast<unsigned>(i)]);
        // The slot is still in use, so it must not be handed back to the writer before its last
        // frame is read.
        EXPECT_EQ(input->ring->readIndex, 0u);
    }
    auto r = readInto(input.get(), out, 100, 1500);
    // 512 less the 500 already read leaves 12. A read stops at the slot's end even though 88 more
    // frames are waiting in the next slot.
    EXPECT_EQ(r.frames, 12u);
    EXPECT_EQ(input->ring->readIndex, 1u);
    r = readInto(input.get(), out, 512, 1512);
    EXPECT_EQ(r.frames, 88u);
    // 88 frames are 176 samples, so index 175 is the last one written.
    EXPECT_EQ(out[175], samples.back());
    // Running dry is reported separately from failure, since more frames may still come.
    EXPECT_EQ(readInto(input.get(), out, 512).status, static_cast<std::uint32_t>(JVSpeakerPCMReadEmpty));
}

TEST(JVSharedPCMRingTests, WriterFailuresEndTheRingForGood) {
    // One failing write, with the number of full slots that come before it.
    struct Case {
        const char* name;
        std::uint32_t firstSlots;      // 1-slot writes before the failing one
        std::uint64_t source;          // of the failing write
        std::uint32_t frames;
        bool overflow;                 // counted in overflowFrames
    };
    // After one slot the next frame must be 512, so 600 leaves a gap and 400 overlaps. With 31 of
    // 32 slots taken, 600 frames need two and only one is free. Only that last row is a matter of
    // space and counts as overflow.
    const Case cases[] = {
        {"gap after the previous end", 1, 600, 100, false},
        {"overlap", 1, 400, 100, false},
        {"zero frames", 0, 0, 0, false},
        {"more than 4096 frames", 0, 0, 4097, false},
        {"two slots into one free", 31, 31 * 512, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input input(jv_speaker_pcm_input_create_tap());
        auto samples = ramp(4097);
        for (std::uint32_t k = 0; k < c.firstSlots; ++k) {
            ASSERT_NE(jv_shared_pcm_write(&input->writer, 512u * k, samples.data(), nullptr, 512), 0u);
        }
        EXPECT_EQ(jv_shared_pcm_write(&input->writer, c.source, samples.data(), nullptr, c.frames), 0u);
        EXPECT_EQ(input->ring->state, static_cast<std::uint64_t>(JVSharedPCMStateFailed));
        // The whole refused write is counted, 600 frames, not just the 88 that did not fit; none
        // of it is published.
        EXPECT_EQ(input->ring->overflowFrames, c.overflow ? c.frames : 0u);
        std::vector<float> out;
        // Failure outranks data: in the rows with earlier writes, slots are published and unread,
        // yet the reader gets no frames from them.
        EXPECT_EQ(readInto(input.get(), out, 512).status, static_cast<std::uint32_t>(JVSpeakerPCMReadFailed));
        EXPECT_EQ(jv_speaker_pcm_input_available(input.get()), 0u);
    }
    // 31 published slots still take a one-slot write.
    Input input(jv_speaker_pcm_input_create_tap());
    auto samples = ramp(512);
    // The last round writes with 31 slots occupied and still succeeds, so all 32 are usable and
    // none is held back to tell full from empty.
    for (std::uint32_t k = 0; k < 32; ++k) {
        ASSERT_NE(jv_shared_pcm_write(&input->writer, 512u * k, samples.data(), nullptr, 512), 0u) << k;
    }
}

TEST(JVSharedPCMRingTests, ReadsRefuseStaleFutureAndDiscontinuousSlots) {
    Input input(jv_speaker_pcm_input_create_tap());
    auto samples = ramp(256);
    ASSERT_NE(jv_shared_pcm_write(&input->writer, 0, samples.data(), nullptr, 256), 0u);
    std::vector<float> out;
    const std::uint64_t published = input->ring->slots[0].hostTime;
    // The slot starts at frame 0, so asking for 1 is a break in continuity, not a request to skip
    // ahead.
    EXPECT_EQ(readInto(input.get(), out, 256, 1u).status, static_cast<std::uint32_t>(JVSpeakerPCMReadFailed));
    // A minimum one tick after the publishing time makes the slot too old.
    EXPECT_EQ(readInto(input.get(), out, 256, std::nullopt, published + 1).status,
              static_cast<std::uint32_t>(JVSpeakerPCMReadFailed));
    // A slot stamped later than the present cannot be right; its real time is put back afterwards
    // so the remaining checks use the same slot.
    input->ring->slots[0].hostTime = jv_speaker_host_ticks() + 1'000'000'000ull;
    EXPECT_EQ(readInto(input.get(), out, 256).status, static_cast<std::uint32_t>(JVSpeakerPCMReadFailed));
    input->ring->slots[0].hostTime = published;
    // Another reader moved the ring's read index.
    input->ring->readIndex = 1;
    // The input keeps its own idea of the read position, so a ring index it did not set itself is
    // refused.
    EXPECT_EQ(readInto(input.get(), out, 256).status, static_cast<std::uint32_t>(JVSpeakerPCMReadFailed));
    input->ring->readIndex = 0;
    // With the fields restored the same slot reads normally: the refusals above neither consumed
    // it nor marked the ring as failed.
    EXPECT_EQ(readInto(input.get(), out, 256, 0u).status, static_cast<std::uint32_t>(JVSpeakerPCMReadFrames));
    // Preparation: everything published so far is skipped.
    ASSERT_NE(jv_shared_pcm_write(&input->writer, 256, samples.data(), nullptr, 256), 0u);
    // The read index moves straight to the write index, 2, so capture can begin with frames
    // published from here on.
    jv_speaker_pcm_input_discard_preparation(input.get());
    EXPECT_EQ(jv_speaker_pcm_input_available(input.get()), 0u);
    EXPECT_EQ(input->ring->readIndex, 2u);
}

// A memfd ring as a broker makes it.
int ringFile(off_t size, unsigned seals) {
    int fd = ::memfd_create("ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    if (seals != 0) {
        EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(JVSharedPCMRingTests, OnlyASealedRingOfTheExactSizeIsMapped) {
    struct Case {
        const char* name;
        off_t size;
        unsigned seals;
        std::uint64_t generation;
        bool opens;
    };
    // Size and both seals must match. Without the shrink seal another process could cut the file
    // while it is mapped, and touching the lost pages raises SIGBUS. The page-rounded row is 33
    // pages of 4096 bytes, refused although a mapping covers whole pages anyway. Generation 0 is
    // refused even for a proper ring.
    const Case cases[] = {
        {"sealed, exact", JV_SHARED_PCM_RING_BYTES, F_SEAL_SHRINK | F_SEAL_GROW, 5, true},
        {"generation 0", JV_SHARED_PCM_RING_BYTES, F_SEAL_SHRINK | F_SEAL_GROW, 0, false},
        {"one byte more", JV_SHARED_PCM_RING_BYTES + 1, F_SEAL_SHRINK | F_SEAL_GROW, 5, false},
        {"page-rounded", 135168, F_SEAL_SHRINK | F_SEAL_GROW, 5, false},
        {"may shrink", JV_SHARED_PCM_RING_BYTES, F_SEAL_GROW, 5, false},
        {"may grow", JV_SHARED_PCM_RING_BYTES, F_SEAL_SHRINK, 5, false},
        {"unsealed", JV_SHARED_PCM_RING_BYTES, 0, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ringFile(c.size, c.seals);
        // The descriptor stays the test's to close, whether or not the open succeeds.
        Input input(jv_speaker_pcm_input_open(fd, c.generation));
        EXPECT_EQ(input != nullptr, c.opens);
        if (input) {
            // The writer in "another process": the same pages through its own mapping.
            auto* ring = static_cast<JVSharedPCMRing*>(
                ::mmap(nullptr, JV_SHARED_PCM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            // The writing side marks the ring as running, and the reader sees that and the samples
            // through its own mapping. Starting at frame 77 shows that a first write may begin
            // anywhere.
            ring->state = JVSharedPCMStateRunning;
            JVSharedPCMWriter writer{ring, 0, 0};
            auto samples = ramp(64);
            ASSERT_NE(jv_shared_pcm_write(&writer, 77, samples.data(), nullptr, 64), 0u);
            std::vector<float> out;
            auto r = readInto(input.get(), out, 64, 77u);
            EXPECT_EQ(r.status, static_cast<std::uint32_t>(JVSpeakerPCMReadFrames));
            EXPECT_EQ(out[127], samples[127]);
            ::munmap(ring, JV_SHARED_PCM_RING_BYTES);
        }
        ::close(fd);
    }
    EXPECT_EQ(jv_speaker_pcm_input_open(-1, 1), nullptr);
}

struct Buffers {
    AudioBufferList list{};
    AudioBuffer second{};
};

TEST(JVSharedPCMRingTests, TapCallbackTakesPlanarOrInterleavedInputWithAnIntegralSampleTime) {
    struct Case {
        const char* name;
        bool planar;
        std::uint32_t channels;
        double sampleTime;
        bool written;
    };
    // Stereo may come as one two-channel buffer or two mono ones, but a lone mono buffer is
    // refused. The sample time becomes the frame number, so 1000.5 and -1 have no valid form and
    // end the ring.
    const Case cases[] = {
        {"interleaved", false, 2, 1000, true},  {"planar", true, 1, 1000, true},
        {"one mono buffer", false, 1, 1000, false}, {"fractional time", false, 2, 1000.5, false},
        {"negative time", false, 2, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input input(jv_speaker_pcm_input_create_tap());
        std::vector<float> left(256, 0.25f), right(256, -0.25f), interleaved(512, 0.5f);
        // AudioBufferList declares a single buffer, with more following in memory. This struct has
        // the same layout with room for two and is cast at the call.
        struct {
            std::uint32_t count;
            AudioBuffer buffers[2];
        } list{};
        if (c.planar) {
            list.count = 2;
            // Sizes are in bytes: 256 float frames are 1024 per mono buffer and 2048 when
            // interleaved.
            list.buffers[0] = {1, 1024, left.data()};
            list.buffers[1] = {1, 1024, right.data()};
        } else {
            list.count = 1;
            list.buffers[0] = {c.channels, 2048, interleaved.data()};
        }
        AudioTimeStamp t{};
        t.mSampleTime = c.sampleTime;
        t.mFlags = kAudioTimeStampSampleTimeValid;
        // The callback returns 0 even for input it refuses; the refusal shows only in the ring's
        // state.
        EXPECT_EQ(jv_speaker_tap_io(0, nullptr, reinterpret_cast<AudioBufferList*>(&list), &t, nullptr, nullptr,
                                    input.get()),
                  0);
        EXPECT_EQ(input->ring->state, static_cast<std::uint64_t>(c.written ? JVSharedPCMStateRunning
                                                                           : JVSharedPCMStateFailed));
        if (c.written) {
            std::vector<float> out;
            auto r = readInto(input.get(), out, 512, 1000u);
            EXPECT_EQ(r.frames, c.planar ? 256u : 256u);
            // Index 1 is the right channel of the first frame. Getting -0.25 from planar input
            // proves the two buffers were interleaved, not stored one after the other.
            EXPECT_EQ(out[1], c.planar ? -0.25f : 0.5f);
        }
    }
}

TEST(JVSpeakerCaptureClockTests, PositionedCallbackAnchorsOnItsFirstInputAndBreaksOnAJump) {
    JVQueue* queue = jv_queue_create_timestamped(8192);
    JVSpeakerCaptureClock* clock = jv_speaker_capture_clock_create(queue);
    std::vector<float> input(2 * 256, 0.5f), output(2 * 256, 1.0f);
    AudioBufferList in{1, {{2, 2048, input.data()}}};
    AudioBufferList out{1, {{2, 2048, output.data()}}};
    AudioTimeStamp t{};
    t.mFlags = kAudioTimeStampSampleHostTimeValid;
    t.mHostTime = jv_speaker_host_ticks();
    std::uint64_t frame = 0;
    // No callback has run, so no queue position can be tied to a device frame yet. Alignment
    // answers pending, which is distinct from a failure.
    EXPECT_FALSE(jv_speaker_capture_input_frame(clock, 0, &frame));
    EXPECT_EQ(jv_speaker_capture_align_input_frame(clock, 5000), JVCaptureAlignmentPending);

    t.mSampleTime = 5000;
    jv_positioned_speaker_capture_io(0, nullptr, &in, &t, &out, nullptr, clock);
    // The buffer started at 1.0, so zeros mean the callback wrote silence and did not just leave
    // the output alone.
    EXPECT_EQ(output, std::vector<float>(2 * 256, 0.0f)); // the output side stays silent
    ASSERT_TRUE(jv_speaker_capture_input_frame(clock, 2048, &frame));
    // The offset counts samples, two per frame: 2048 is 1024 frames past the anchor at 5000.
    EXPECT_EQ(frame, 5000u + 1024u);
    // An odd offset falls between the two channels of a frame and has no frame number.
    EXPECT_FALSE(jv_speaker_capture_input_frame(clock, 3, &frame));
    // 5000 + 256 follows the first callback without a break, so the anchor stays valid.
    t.mSampleTime = 5256;
    jv_positioned_speaker_capture_io(0, nullptr, &in, &t, &out, nullptr, clock);
    // Frame 4999 is older than the first one captured, so it cannot be supplied.
    EXPECT_EQ(jv_speaker_capture_align_input_frame(clock, 4999), JVCaptureAlignmentGap);
    EXPECT_EQ(jv_speaker_capture_align_input_frame(clock, 5300), JVCaptureAlignmentExact);
    // Aligning to 5300 discards the 300 frames before it: 212 of 512 remain, 424 samples.
    EXPECT_EQ(jv_queue_count(queue), 2u * (512u - 300u));
    // A callback that skips ahead breaks the timeline; samples still flow.
    t.mSampleTime = 6000;
    jv_positioned_speaker_capture_io(0, nullptr, &in, &t, &out, nullptr, clock);
    // The next frame due was 5512. After the jump neither alignment nor lookup answers, and the
    // refused alignment drops nothing, so the queue holds 768 less the earlier 300 frames.
    EXPECT_EQ(jv_speaker_capture_align_input_frame(clock, 5400), JVCaptureAlignmentUnavailable);
    EXPECT_FALSE(jv_speaker_capture_input_frame(clock, 0, &frame));
    EXPECT_EQ(jv_queue_count(queue), 2u * (768u - 300u));
    // The clock was created on the queue, so it is destroyed first.
    jv_speaker_capture_clock_destroy(clock);
    jv_queue_destroy(queue);
}

} // namespace
