// Process taps, private aggregate devices and the IO timeline: what reaches the device, when, and what a
// tap of it carries, pinned in frames.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Tests/AudioHardware/AudioHardwareTestSupport.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::globalAddress;
using testing::InProcessServer;
using testing::eventually;


// Plays 1, 2, 3, ... (left) and its negation (right); remembers the sample times it wrote for and the
// cycle each value was written in.
struct Player {
    // Starts at 1 so that a zero sample can be told from a played one, and carries on across
    // cycles as one unbroken ramp. A float holds whole numbers exactly up to 16777216, about 349
    // seconds at 48000 Hz, which lets the tests compare samples with ==.
    std::atomic<std::uint64_t> next{1};
    std::mutex mutex;
    std::map<std::uint64_t, double> outputTimeOf; // first value of a buffer -> its output sample time
    std::map<std::uint64_t, double> cycleOf;      // first value of a buffer -> the cycle's sample time
    // The proc reads this without the lock, so set it before IO starts.
    float poison = 0.0f;                          // when set, written into every other left sample
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp* outTime, void* data) {
        auto* self = static_cast<Player*>(data);
        auto* f = static_cast<float*>(out->mBuffers[0].mData);
        // One frame is two interleaved 32-bit floats, 8 bytes, so a buffer of 4096 bytes holds 512
        // frames.
        const std::uint32_t frames = out->mBuffers[0].mDataByteSize / 8;
        std::uint64_t v = self->next.load();
        {
            // Both maps are keyed by the buffer's first value, so the entries are made before the
            // loop below moves v on. The lock is dropped before the samples are filled in.
            std::lock_guard lock(self->mutex);
            self->outputTimeOf[v] = outTime->mSampleTime;
            self->cycleOf[v] = now->mSampleTime;
        }
        // Poison goes into the left sample of odd frames only. The right sample keeps -v in every
        // frame, so a frame can still be identified when its left side was replaced.
        for (std::uint32_t i = 0; i < frames; ++i, ++v) {
            f[2 * i] = self->poison != 0.0f && i % 2 == 1 ? self->poison : static_cast<float>(v);
            f[2 * i + 1] = -static_cast<float>(v);
        }
        self->next.store(v);
        return 0;
    }
};

// Keeps every input frame with its sample time and the cycle it arrived in.
struct Recorder {
    struct Frame {
        double sampleTime;
        double cycle;
        float left, right;
    };
    std::mutex mutex;
    std::vector<Frame> frames;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in,
                         const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<Recorder*>(data);
        // A cycle may bring no input buffers, and then mBuffers[0] must not be touched.
        if (in->mNumberBuffers == 0) {
            return 0;
        }
        const auto* f = static_cast<const float*>(in->mBuffers[0].mData);
        const std::uint32_t n = in->mBuffers[0].mDataByteSize / 8;
        std::lock_guard lock(self->mutex);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The input time stamp belongs to the first frame of the buffer, so frame i lies i
            // samples later. The cycle time is the same for the whole buffer.
            self->frames.push_back({inTime->mSampleTime + i, now->mSampleTime, f[2 * i], f[2 * i + 1]});
        }
        return 0;
    }
    // Counts the frames that came from a Player, whose right sample is never zero; silence before
    // its start or after its stop is left out. It takes the mutex itself, so calling it with the
    // mutex held would deadlock.
    std::size_t sounding() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.right != 0.0f; }));
    }
};

// Gives each test a server of its own with two clients, so that one can play while the other
// records, and so that what one client owns can be looked at from the other.
class AudioTapTest : public ::testing::Test {
protected:
    // Creates the tap first, because the aggregate refers to it by UUID, and builds the
    // aggregate's UID from that UUID too. A failed step is recorded without ending the test, so
    // callers check the returned ID for 0 before they go on.
    AudioObjectID makeTapAggregate(AudioHardwareClient& c, const std::string& deviceUID, AudioObjectID* tapOut,
                                   std::string* uidOut = nullptr) {
        AudioTapDescription tap = tapOfAllProcesses(deviceUID, 0);
        tap.name = "test tap";
        AudioObjectID tapID = 0;
        EXPECT_EQ(c.createProcessTap(tap, &tapID), 0);
        AudioAggregateDeviceDescription aggregate{"Test Tap", "test-aggregate-" + tap.uuid, true, {{tap.uuid, false}}};
        AudioObjectID device = 0;
        EXPECT_EQ(c.createAggregateDevice(aggregate, &device), 0);
        *tapOut = tapID;
        if (uidOut != nullptr) {
            *uidOut = aggregate.uid;
        }
        return device;
    }

    // Reads a 32-bit property of the main element. The status is handed out only when asked for;
    // the value starts at 0 in case the read fails.
    std::uint32_t u32(AudioHardwareClient& c, AudioObjectID object, AudioObjectPropertySelector s,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, OSStatus* status = nullptr) {
        AudioObjectPropertyAddress a{s, scope, kAudioObjectPropertyElementMain};
        std::uint32_t v = 0;
        std::uint32_t size = sizeof v;
        const OSStatus st = c.getPropertyData(object, &a, 0, nullptr, &size, &v);
        if (status != nullptr) {
            *status = st;
        }
        return v;
    }

    // Offers room for 64 IDs of 4 bytes, 256 bytes in all, and trims the list to the size reported
    // back: 12 bytes leave 3 IDs. An error gives an empty list, just as a property with no items
    // does. The local address hides the client of the same name.
    std::vector<AudioObjectID> ids(AudioHardwareClient& c, AudioObjectID object, AudioObjectPropertySelector s) {
        auto a = globalAddress(s);
        std::vector<AudioObjectID> v(64);
        std::uint32_t size = static_cast<std::uint32_t>(v.size() * 4);
        if (c.getPropertyData(object, &a, 0, nullptr, &size, v.data()) != 0) {
            return {};
        }
        v.resize(size / 4);
        return v;
    }

    // The order of these members matters. The server is built before its clients and, as members
    // are destroyed in reverse, outlives them; the device ID is looked up through the first client
    // and so comes last.
    InProcessServer server;
    std::unique_ptr<AudioHardwareClient> a = server.client();
    std::unique_ptr<AudioHardwareClient> b = server.client();
    AudioObjectID mic = a->deviceForUID("com.jorvale.device");
};

TEST_F(AudioTapTest, AnAggregateOfATapCarriesExactlyWhatTheDevicePlayedAtTheSameSampleTimes) {
    AudioObjectID tap = 0;
    const AudioObjectID aggregate = makeTapAggregate(*b, "com.jorvale.device", &tap);
    ASSERT_NE(aggregate, 0u);

    auto format = globalAddress(kAudioTapPropertyFormat);
    AudioStreamBasicDescription f{};
    std::uint32_t size = sizeof f;
    ASSERT_EQ(b->getPropertyData(tap, &format, 0, nullptr, &size, &f), 0);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_FALSE(f.mFormatFlags & kAudioFormatFlagIsBigEndian);
    EXPECT_EQ(u32(*b, aggregate, kAudioObjectPropertyClass), kAudioAggregateDeviceClassID);
    EXPECT_EQ(ids(*b, aggregate, kAudioAggregateDevicePropertyTapList), std::vector<AudioObjectID>{tap});
    // The aggregate is set to 256 frames while the tapped device runs buffers of 512. The buffers
    // of the two sides therefore do not line up, and played and recorded frames have to be matched
    // by sample time.
    auto frames = globalAddress(kAudioDevicePropertyBufferFrameSize);
    const std::uint32_t tapFrames = 256;
    ASSERT_EQ(b->setPropertyData(aggregate, &frames, 0, nullptr, sizeof tapFrames, &tapFrames), 0);
    // The new size is polled for, since it need not be in force when the set call returns.
    ASSERT_TRUE(eventually([&] { return u32(*b, aggregate, kAudioDevicePropertyBufferFrameSize) == 256; }));
    // The 512 is the buffer of the tapped device, not the 256 just set on the aggregate.
    EXPECT_EQ(u32(*b, aggregate, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput), 512u)
        << "the tap is read one buffer of the tapped device behind";

    Player player;
    Recorder recorder;
    AudioDeviceIOProcID play = nullptr;
    AudioDeviceIOProcID record = nullptr;
    // Recording starts before playback so that the start of the ramp can be caught; the silence
    // recorded until then is skipped in the check.
    ASSERT_EQ(b->createIOProcID(aggregate, &Recorder::proc, &recorder, &record), 0);
    ASSERT_EQ(b->startIOProc(aggregate, record), 0);
    ASSERT_EQ(a->createIOProcID(mic, &Player::proc, &player, &play), 0);
    ASSERT_EQ(a->startIOProc(mic, play), 0);
    // That is 12000 frames, a quarter of a second at 48000 Hz.
    ASSERT_TRUE(eventually([&] { return recorder.sounding() >= 48000 / 4; }));
    // The procs hold pointers to player and recorder on this stack, so both are stopped and
    // destroyed before the results are read and the objects go out of scope.
    a->stopIOProc(mic, play);
    b->stopIOProc(aggregate, record);
    ASSERT_EQ(a->destroyIOProcID(mic, play), 0);
    ASSERT_EQ(b->destroyIOProcID(aggregate, record), 0);

    std::lock_guard lock(recorder.mutex);
    std::lock_guard plock(player.mutex);
    std::size_t checked = 0;
    std::size_t wrong = 0;
    for (const auto& fr : recorder.frames) {
        if (fr.right == 0.0f) {
            continue;
        }
        // The right channel holds the negated value, so a sample of -700 gives 700. The left
        // channel stays free to be checked against it.
        const auto value = static_cast<std::uint64_t>(-fr.right);
        // The player's buffer that holds `value` and the sample time that value was played at.
        auto it = player.outputTimeOf.upper_bound(value);
        // The search gave the first buffer that starts after the value. If that is begin(), no
        // buffer starts at or below the value, and stepping back would leave the map.
        ASSERT_NE(it, player.outputTimeOf.begin());
        --it;
        // Suppose buffers start at values 513 and 1025 and the first was played at 10000. For
        // value 700 the search finds 1025, the step back gives 513, and the frame was played at
        // 10000 + 187 = 10187.
        const double playedAt = it->second + static_cast<double>(value - it->first);
        wrong += fr.sampleTime != playedAt || fr.left != static_cast<float>(value) ? 1 : 0;
        ++checked;
    }
    // Without this, a run that compared no frames at all would pass.
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(wrong, 0u) << "tap frames differ from what was played at their sample times";
}

TEST_F(AudioTapTest, TheLoopFromAPlayerToARecorderIsTwoBuffersAndTheOutputOneBufferAfterItsCycle) {
    Player player;
    Recorder recorder;
    AudioDeviceIOProcID play = nullptr;
    AudioDeviceIOProcID record = nullptr;
    ASSERT_EQ(b->createIOProcID(mic, &Recorder::proc, &recorder, &record), 0);
    ASSERT_EQ(a->createIOProcID(mic, &Player::proc, &player, &play), 0);
    ASSERT_EQ(b->startIOProc(mic, record), 0);
    ASSERT_EQ(a->startIOProc(mic, play), 0);
    ASSERT_TRUE(eventually([&] { return recorder.sounding() >= 48000 / 4; }));
    a->stopIOProc(mic, play);
    b->stopIOProc(mic, record);
    a->destroyIOProcID(mic, play);
    b->destroyIOProcID(mic, record);

    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput), 0u);
    std::lock_guard lock(recorder.mutex);
    std::lock_guard plock(player.mutex);
    // The two maps share their keys, so each buffer's output time can be set against the time of
    // the cycle that wrote it.
    for (const auto& [value, at] : player.outputTimeOf) {
        EXPECT_EQ(at - player.cycleOf[value], 512.0) << "output plays one buffer after its cycle";
    }
    // Every buffer the player wrote in cycle n is recorded in cycle n + 2 (1024 frames later), at the
    // sample time it was played at.
    std::size_t wrong = 0;
    std::size_t checked = 0;
    for (const auto& fr : recorder.frames) {
        if (fr.right == 0.0f) {
            continue;
        }
        const auto value = static_cast<std::uint64_t>(-fr.right);
        // An exact lookup, unlike a range search, matches only values that open a player buffer.
        // With 512 frames to a buffer, 12000 sounding frames hold about 23 of these, which is why
        // more than 10 checks are asked for below.
        auto it = player.cycleOf.find(value);
        if (it == player.cycleOf.end()) {
            continue; // not the first frame of a buffer
        }
        ++checked;
        // A buffer written in the cycle at 5120 plays from 5632 to 6144 and is complete for the
        // input at 6144, which is 1024 frames after its cycle.
        wrong += fr.cycle - it->second != 1024.0 || fr.sampleTime != player.outputTimeOf[value] ? 1 : 0;
    }
    EXPECT_GT(checked, 10u);
    EXPECT_EQ(wrong, 0u);
}

// Keeps the time stamps and buffer size of every cycle.
struct StampLog {
    std::mutex mutex;
    std::vector<AudioTimeStamp> now;
    // Grows together with the time stamps under one lock, so entry i of both vectors describes the
    // same cycle.
    std::vector<std::uint32_t> frames;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<StampLog*>(data);
        std::lock_guard lock(self->mutex);
        self->now.push_back(*now);
        // The size is taken from the first output buffer at 8 bytes a frame; a cycle without
        // output buffers is logged as 0.
        self->frames.push_back(out->mNumberBuffers > 0 ? out->mBuffers[0].mDataByteSize / 8 : 0);
        return 0;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return now.size();
    }
};

TEST_F(AudioTapTest, HostTimesFollowTheDeviceClockAndABufferChangeRestartsItThroughTheDriver) {
    StampLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(mic, &StampLog::proc, &log, &proc), 0);
    ASSERT_EQ(a->startIOProc(mic, proc), 0);
    ASSERT_TRUE(eventually([&] { return log.size() >= 40; }));
    auto frames = globalAddress(kAudioDevicePropertyBufferFrameSize);
    const std::uint32_t smaller = 256;
    ASSERT_EQ(a->setPropertyData(mic, &frames, 0, nullptr, sizeof smaller, &smaller), 0);
    // Only cycles logged from here on are searched. Some of them may still have the old size, so
    // the wait counts entries of 256 and not the mere growth of the log.
    const std::size_t before = log.size();
    ASSERT_TRUE(eventually([&] {
        // The vector may grow while it is being counted, so the lock is held here; log.size()
        // would lock again and cannot be used inside.
        std::lock_guard lock(log.mutex);
        return std::count(log.frames.begin() + static_cast<std::ptrdiff_t>(before), log.frames.end(), 256u) >= 40;
    }));
    a->stopIOProc(mic, proc);
    a->destroyIOProcID(mic, proc);

    std::lock_guard lock(log.mutex);
    std::size_t steps = 0;
    std::size_t offClock = 0;
    std::size_t restarts = 0;
    for (std::size_t i = 1; i < log.now.size(); ++i) {
        const double samples = log.now[i].mSampleTime - log.now[i - 1].mSampleTime;
        // A pair of cycles on either side of the size change, or one where sample time runs
        // backwards, says nothing about clock speed. Such pairs are left out, and the backward
        // ones are counted as restarts.
        if (log.frames[i] != log.frames[i - 1] || samples < 0) {
            restarts += samples < 0 ? 1 : 0;
            continue;
        }
        // The host time of a cycle is the device clock's time of its sample time, not the moment the
        // server happened to wake: exact to the nanosecond it is rounded to.
        const double ns = static_cast<double>(log.now[i].mHostTime - log.now[i - 1].mHostTime);
        // For 512 samples the exact distance is 10666666.67 ns. Each of the two host times may be
        // off by half a nanosecond from rounding, so their difference may be off by 1.
        offClock += std::abs(ns - samples * 1e9 / 48000.0) > 1.0 ? 1 : 0;
        ++steps;
    }
    // At least 40 cycles of each size were logged, so about 78 pairs remain once the changeover is
    // skipped.
    EXPECT_GT(steps, 60u);
    EXPECT_EQ(offClock, 0u);
    // The change stopped and started the driver's IO, whose clock starts over at its first start.
    EXPECT_EQ(restarts, 1u);
}

TEST_F(AudioTapTest, NonFiniteOutputBecomesSilenceAndIsCounted) {
    struct Case {
        const char* name;
        float poison;
    };
    const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
                          {"+inf", std::numeric_limits<float>::infinity()},
                          {"-inf", -std::numeric_limits<float>::infinity()}};
    // The cases share one device and its total runs on from case to case, so each case compares
    // the difference from its own starting value.
    auto counted = [&] {
        auto address = globalAddress(kJVDevicePropertySanitisedSamples);
        std::uint64_t n = 0;
        std::uint32_t size = sizeof n;
        EXPECT_EQ(a->getPropertyData(mic, &address, 0, nullptr, &size, &n), 0);
        return n;
    };
    for (const auto& c : cases) {
        const std::uint64_t before = counted();
        Player player;
        player.poison = c.poison;
        Recorder recorder;
        AudioDeviceIOProcID play = nullptr;
        AudioDeviceIOProcID record = nullptr;
        ASSERT_EQ(b->createIOProcID(mic, &Recorder::proc, &recorder, &record), 0);
        ASSERT_EQ(a->createIOProcID(mic, &Player::proc, &player, &play), 0);
        ASSERT_EQ(b->startIOProc(mic, record), 0);
        ASSERT_EQ(a->startIOProc(mic, play), 0);
        ASSERT_TRUE(eventually([&] { return recorder.sounding() >= 4096; })) << c.name;
        a->stopIOProc(mic, play);
        b->stopIOProc(mic, record);
        a->destroyIOProcID(mic, play);
        b->destroyIOProcID(mic, record);
        std::lock_guard lock(recorder.mutex);
        std::size_t poisoned = 0;
        std::size_t silenced = 0;
        for (const auto& fr : recorder.frames) {
            poisoned += std::isfinite(fr.left) ? 0 : 1;
            // The player never writes 0 on the left, so a frame with a sounding right sample and a
            // zero on the left is one whose left sample was replaced.
            silenced += fr.right != 0.0f && fr.left == 0.0f ? 1 : 0;
        }
        EXPECT_EQ(poisoned, 0u) << c.name << " reached the device";
        EXPECT_GT(silenced, 0u) << c.name;
        // The count may be higher than what was recorded, because samples played around the stop
        // can be counted without reaching the recorder.
        EXPECT_GE(counted() - before, silenced) << c.name << " samples were not counted";
    }
}

TEST_F(AudioTapTest, TapsAndAggregatesArePrivateToTheirOwnerAndVanishWithIt) {
    AudioObjectID tap = 0;
    std::string uid;
    const AudioObjectID aggregate = makeTapAggregate(*b, "com.jorvale.device", &tap, &uid);
    ASSERT_NE(aggregate, 0u);
    // The ordinary device list is checked from both clients: the same property of the same system
    // object must differ by who asks.
    auto devices = ids(*b, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    EXPECT_NE(std::find(devices.begin(), devices.end(), aggregate), devices.end()) << "its owner sees it";
    EXPECT_EQ(b->deviceForUID(uid), aggregate);
    devices = ids(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    EXPECT_EQ(std::find(devices.begin(), devices.end(), aggregate), devices.end()) << "another client does not";
    EXPECT_EQ(a->deviceForUID(uid), 0u);
    EXPECT_TRUE(ids(*a, kAudioObjectSystemObject, kAudioHardwarePropertyTapList).empty());
    EXPECT_EQ(ids(*b, kAudioObjectSystemObject, kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{tap});
    AudioDeviceIOProcID proc = nullptr;
    // The null data pointer is harmless here because the request has to be refused, so the proc is
    // never run with it.
    EXPECT_EQ(a->createIOProcID(aggregate, &Recorder::proc, nullptr, &proc), kAudioHardwareBadObjectError);
    EXPECT_EQ(a->destroyAggregateDevice(aggregate), kAudioHardwareBadObjectError) << "only the owner destroys it";
    EXPECT_EQ(b->destroyProcessTap(tap), kAudioHardwareIllegalOperationError) << "its aggregate still holds it";
    EXPECT_FALSE(ids(*a, kAudioObjectSystemObject, kJVHardwarePropertyAggregateDeviceList).empty())
        << "tools see every aggregate";

    // No destroy call is made: losing the owner alone must remove the aggregate and then the tap.
    // The result is polled from the other client, as the removal need not be done when reset()
    // returns.
    b.reset();
    EXPECT_TRUE(eventually([&] { return ids(*a, kAudioObjectSystemObject, kJVHardwarePropertyAggregateDeviceList).empty(); }));
    const auto tapUID = globalAddress(kAudioTapPropertyUID);
    EXPECT_FALSE(a->hasProperty(tap, &tapUID));
}

TEST_F(AudioTapTest, TapAndAggregateRequestsThatCannotBeServedAreRefused) {
    AudioTapDescription good = tapOfAllProcesses("com.jorvale.device", 0);
    struct Case {
        const char* name;
        AudioTapDescription tap;
        OSStatus expected;
    };
    // Starts from a description that would be accepted and changes one thing, so each refusal has
    // a single cause.
    auto with = [&](auto change) {
        AudioTapDescription t = tapOfAllProcesses("com.jorvale.device", 0);
        change(t);
        return t;
    };
    const Case cases[] = {
        {"unknown device", with([](auto& t) { t.deviceUID = "com.jorvale.nothing"; }), kAudioHardwareBadDeviceError},
        {"no such stream", with([](auto& t) { t.stream = 3; }), kAudioHardwareBadStreamError},
        {"some processes", with([](auto& t) { t.processes = {1}; }), kAudioHardwareUnsupportedOperationError},
        {"muted", with([](auto& t) { t.mute = AudioTapDescription::MuteBehavior::muted; }),
         kAudioHardwareUnsupportedOperationError},
    };
    for (const auto& c : cases) {
        AudioObjectID id = 0;
        EXPECT_EQ(a->createProcessTap(c.tap, &id), c.expected) << c.name;
    }
    // This tap stays alive through the aggregate cases below. They name its UUID, so each is
    // refused for the reason in its name and not because the tap is unknown.
    AudioObjectID tap = 0;
    ASSERT_EQ(a->createProcessTap(good, &tap), 0);
    AudioObjectID again = 0;
    EXPECT_EQ(a->createProcessTap(good, &again), kAudioHardwareIllegalOperationError) << "the same UUID twice";
    struct AggregateCase {
        const char* name;
        AudioAggregateDeviceDescription description;
        OSStatus expected;
    };
    const AggregateCase aggregates[] = {
        {"no tap", {"n", "agg-1", true, {}}, kAudioHardwareUnsupportedOperationError},
        {"two taps", {"n", "agg-2", true, {{good.uuid, false}, {good.uuid, false}}}, kAudioHardwareUnsupportedOperationError},
        {"unknown tap", {"n", "agg-3", true, {{"no-such-tap", false}}}, kAudioHardwareBadObjectError},
        {"uid of a device", {"n", "com.jorvale.device", true, {{good.uuid, false}}}, kAudioHardwareIllegalOperationError},
    };
    for (const auto& c : aggregates) {
        AudioObjectID id = 0;
        EXPECT_EQ(a->createAggregateDevice(c.description, &id), c.expected) << c.name;
    }
    AudioObjectID foreign = 0;
    EXPECT_EQ(b->createAggregateDevice({"n", "agg-4", true, {{good.uuid, false}}}, &foreign),
              kAudioHardwareBadObjectError)
        << "another client's private tap";
    // To the other client the tap does not exist, so the answer is a bad object and not an illegal
    // operation.
    EXPECT_EQ(b->destroyProcessTap(tap), kAudioHardwareBadObjectError);
    // This also shows that no refused request left an aggregate behind: a tap still held by one is
    // refused with kAudioHardwareIllegalOperationError.
    EXPECT_EQ(a->destroyProcessTap(tap), 0);
}

} // namespace
} // namespace jorvale::platform
