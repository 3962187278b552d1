/*
 * Drives clients against an audio server living in the test process, from single property calls to
 * real-time IO. The shared fixture gives each test one server and two clients, so that a change
 * made through one is seen through the other, by reading it back or through a listener. Small
 * callback structs record what an IO proc was handed or feed it known samples, and the tests judge
 * their contents after the proc has stopped. Faults injected into the server bring about refusals,
 * delays and vanished devices on demand. The last tests leave the fixture and run servers of their
 * own to check the socket's lifetime and what is kept in storage.
 */
#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioHardware.h"
#include "Platform/AudioHardware/AudioHardwareClientIOProc.h"
#include "Platform/AudioHardware/SharedIOBuffer.h"
#include "Platform/Foundation/HostTime.h"
#include "Tests/AudioHardware/AudioHardwareTestSupport.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;
using audioserver::Fault;
using testing::globalAddress;
using testing::InProcessServer;

// Tries the predicate about every millisecond. It is tried again after each sleep before the clock
// is looked at, so a condition that came true while the thread was held up still counts. The
// timeout does not interrupt a predicate that itself makes a slow call.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Counts notifications per selector.
struct Recorder {
    // The listener may run on a different thread from the test that counts.
    std::mutex mutex;
    std::vector<AudioObjectPropertySelector> selectors;
    // The shared pointer is also the listener's identity: removePropertyListener() takes the same
    // one that was registered.
    AudioObjectPropertyListenerRef listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [this](AudioObjectID, std::uint32_t n, const AudioObjectPropertyAddress* a) {
            std::lock_guard lock(mutex);
            // One notification can carry several addresses. Each is stored, so a duplicate inside
            // a single call is counted as well.
            for (std::uint32_t i = 0; i < n; ++i) {
                selectors.push_back(a[i].mSelector);
            }
        });
    std::size_t count(AudioObjectPropertySelector s) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(selectors.begin(), selectors.end(), s));
    }
};

// The helpers wrap the pointer-and-size calls for common value types. They take the client as an
// argument because many tests write through `a` and read through `b`.
class AudioHardwareClientTest : public ::testing::Test {
protected:
    // Returns 0 when the call fails, so a caller for whom 0 is a possible answer passes `status`
    // to tell the two apart.
    std::uint32_t u32(AudioHardwareClient& c, AudioObjectID object, AudioObjectPropertySelector s,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, OSStatus* status = nullptr) {
        AudioObjectPropertyAddress a{s, scope, kAudioObjectPropertyElementMain};
        std::uint32_t v = 0;
        std::uint32_t size = sizeof v;
        OSStatus st = c.getPropertyData(object, &a, 0, nullptr, &size, &v);
        if (status != nullptr) {
            *status = st;
        }
        return v;
    }
    // A failed read is reported here without ending the test, and 0 is returned.
    double rate(AudioHardwareClient& c, AudioObjectID device) {
        auto a = globalAddress(kAudioDevicePropertyNominalSampleRate);
        double v = 0;
        std::uint32_t size = sizeof v;
        EXPECT_EQ(c.getPropertyData(device, &a, 0, nullptr, &size, &v), 0);
        return v;
    }
    // Success means that the request was accepted. The new rate can take effect later, so tests
    // wait for the notification or read until it shows.
    OSStatus setRate(AudioHardwareClient& c, AudioObjectID device, double r) {
        auto a = globalAddress(kAudioDevicePropertyNominalSampleRate);
        return c.setPropertyData(device, &a, 0, nullptr, sizeof r, &r);
    }
    OSStatus setU32(AudioHardwareClient& c, AudioObjectID object, AudioObjectPropertySelector s, std::uint32_t v) {
        auto a = globalAddress(s);
        return c.setPropertyData(object, &a, 0, nullptr, sizeof v, &v);
    }
    std::string text(AudioHardwareClient& c, AudioObjectID object, AudioObjectPropertySelector s) {
        auto a = globalAddress(s);
        JVStringRef v = nullptr;
        std::uint32_t size = sizeof v;
        if (c.getPropertyData(object, &a, 0, nullptr, &size, &v) != 0 || v == nullptr) {
            return "<none>";
        }
        std::string out(v->utf8, v->byteCount);
        jv_string_release(v);
        return out;
    }

    // The order matters: the clients connect to the running server, and the device IDs are asked
    // through `a`. Destruction goes the other way, so clients still present leave before the
    // server does.
    InProcessServer server;
    std::unique_ptr<AudioHardwareClient> a = server.client();
    std::unique_ptr<AudioHardwareClient> b = server.client();
    AudioObjectID mic = a->deviceForUID("com.jorvale.device");
    AudioObjectID speaker = a->deviceForUID("BuiltInSpeakerDevice");
};

TEST_F(AudioHardwareClientTest, SystemObjectListsDevicesAndTranslatesUIDs) {
    ASSERT_NE(mic, 0u);
    ASSERT_NE(speaker, 0u);
    auto devices = globalAddress(kAudioHardwarePropertyDevices);
    std::uint32_t size = 0;
    ASSERT_EQ(a->getPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size), 0);
    // Two devices with a 4-byte ID each: the microphone and the speaker.
    EXPECT_EQ(size, 8u);
    // A UID nobody has is answered with 0, the ID no object uses.
    EXPECT_EQ(a->deviceForUID("com.jorvale.nothing"), 0u);
    // These starting defaults, speaker for output and microphone for input, are what later tests
    // begin from.
    EXPECT_EQ(u32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
    EXPECT_EQ(u32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), mic);
    EXPECT_EQ(u32(*a, kAudioObjectSystemObject, kAudioObjectPropertyClass), kAudioSystemObjectClassID);

    struct Case {
        const char* name;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        OSStatus status;
    };
    // u32() passes no qualifier, which is exactly what the first case needs: a translation without
    // the UID to translate. The others separate an unknown object from an unknown selector on an
    // object that exists.
    const Case cases[] = {
        {"translate without a qualifier", kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice,
         kAudioHardwareBadPropertySizeError},
        {"unknown selector", kAudioObjectSystemObject, JV_FOURCC('x', 'x', 'x', 'x'), kAudioHardwareUnknownPropertyError},
        {"unknown object", 4242, kAudioObjectPropertyClass, kAudioHardwareBadObjectError},
        {"unknown device selector", mic, JV_FOURCC('x', 'x', 'x', 'x'), kAudioHardwareUnknownPropertyError},
    };
    for (const auto& c : cases) {
        OSStatus status = 0;
        u32(*a, c.object, c.selector, kAudioObjectPropertyScopeGlobal, &status);
        EXPECT_EQ(status, c.status) << c.name;
    }
    auto cls = globalAddress(kAudioObjectPropertyClass);
    // Asking an unknown object is simply answered with no; this call has no status to return.
    EXPECT_FALSE(a->hasProperty(4242, &cls));
    EXPECT_TRUE(a->hasProperty(mic, &cls));
}

TEST_F(AudioHardwareClientTest, DevicesPublishTheirPropertiesThroughTheHost) {
    EXPECT_EQ(u32(*a, speaker, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(text(*a, mic, kAudioDevicePropertyDeviceUID), "com.jorvale.device");
    EXPECT_EQ(text(*a, speaker, kAudioDevicePropertyDeviceUID), "BuiltInSpeakerDevice");
    EXPECT_EQ(text(*a, mic, JV_FOURCC('j', 'v', 'v', 'b')), JORVALE_TEST_MIC_DRIVER_BUILD);
    EXPECT_EQ(text(*a, speaker, JV_FOURCC('j', 'v', 'v', 'b')), "<none>");
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyDeviceIsAlive), 1u);
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyBufferFrameSize), 512u);
    EXPECT_EQ(rate(*a, mic), 48000.0);
    auto build = globalAddress(JV_FOURCC('j', 'v', 'v', 'b'));
    std::uint32_t size = 0;
    ASSERT_EQ(a->getPropertyDataSize(mic, &build, 0, nullptr, &size), 0);
    // The size of a text property is that of the reference the caller receives, not the length of
    // the text.
    EXPECT_EQ(size, sizeof(JVStringRef));

    struct Case {
        AudioObjectID device;
        AudioObjectPropertyScope scope;
        std::uint32_t channels;
    };
    // The microphone has two channels in both directions, since what is played into it comes out
    // as its input. The speaker has none for input.
    for (const Case c : {Case{mic, kAudioObjectPropertyScopeInput, 2}, Case{mic, kAudioObjectPropertyScopeOutput, 2},
                         Case{speaker, kAudioObjectPropertyScopeOutput, 2}, Case{speaker, kAudioObjectPropertyScopeInput, 0}}) {
        AudioObjectPropertyAddress f{kAudioDevicePropertyStreamFormat, c.scope, 0};
        AudioStreamBasicDescription desc{};
        std::uint32_t n = sizeof desc;
        OSStatus status = a->getPropertyData(c.device, &f, 0, nullptr, &n, &desc);
        // A failed call counts as no channels, so a direction the device lacks passes whether the
        // server refuses it or describes it as empty.
        EXPECT_EQ(status == 0 ? desc.mChannelsPerFrame : 0u, c.channels);
    }
    // Object ids inside values are the system's, not the plug-in's own.
    AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0};
    AudioObjectID stream = 0;
    size = sizeof stream;
    ASSERT_EQ(a->getPropertyData(mic, &streams, 0, nullptr, &size, &stream), 0);
    // Using the ID as an object of its own is the proof: it must be known to the server as a
    // stream and name the microphone as its owner.
    EXPECT_EQ(u32(*a, stream, kAudioObjectPropertyClass), kAudioStreamClassID);
    EXPECT_EQ(u32(*a, stream, kAudioObjectPropertyOwner), mic);
    EXPECT_EQ(u32(*a, stream, kAudioStreamPropertyDirection), 1u);
}

TEST_F(AudioHardwareClientTest, DefaultOutputChangeReachesListenersOfOtherClients) {
    Recorder recorder;
    Recorder wildcard;
    auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                   kAudioObjectPropertyElementWildcard};
    // One listener names the property exactly, the other matches everything. The second stays
    // registered to show what still happens after the first is removed.
    ASSERT_EQ(b->addPropertyListener(kAudioObjectSystemObject, &address, std::nullopt, recorder.listener), 0);
    ASSERT_EQ(b->addPropertyListener(kAudioObjectSystemObject, &any, std::nullopt, wildcard.listener), 0);

    ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, mic), 0);
    // The counts below build on this first notification, so a miss ends the test.
    ASSERT_TRUE(waitFor([&] { return recorder.count(kAudioHardwarePropertyDefaultOutputDevice) == 1; }));
    EXPECT_TRUE(waitFor([&] { return wildcard.count(kAudioHardwarePropertyDefaultOutputDevice) == 1; }));
    EXPECT_EQ(u32(*b, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), mic);

    // Choosing the device already chosen changes nothing and tells nobody.
    ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, mic), 0);
    // The listener removed with its own object is not called again.
    ASSERT_EQ(b->removePropertyListener(kAudioObjectSystemObject, &address, recorder.listener), 0);
    // A second removal finds nothing registered and says so.
    EXPECT_EQ(b->removePropertyListener(kAudioObjectSystemObject, &address, recorder.listener),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speaker), 0);
    // Two in total: one for the microphone and one for the speaker. Had the repeated choice of the
    // microphone been announced, the count would go on to 3.
    ASSERT_TRUE(waitFor([&] { return wildcard.count(kAudioHardwarePropertyDefaultOutputDevice) == 2; }));
    // That nothing comes cannot be waited for. The pause gives an unwanted call time to arrive
    // before the exact counts are checked once more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.count(kAudioHardwarePropertyDefaultOutputDevice), 1u);
    EXPECT_EQ(wildcard.count(kAudioHardwarePropertyDefaultOutputDevice), 2u);
}

TEST_F(AudioHardwareClientTest, ListenersRunOnTheQueueTheyWereRegisteredWith) {
    asio::io_context context;
    // Without the guard run() would return at once, because nothing is queued yet.
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto strand = asio::make_strand(context.get_executor());
    std::atomic<int> onStrand{0};
    std::atomic<int> calls{0};
    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {
            // True only when the call came through the strand. `calls` is raised afterwards, so a
            // test that sees one call also sees the final value of `onStrand`.
            onStrand += strand.running_in_this_thread() ? 1 : 0;
            calls += 1;
        });
    auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(b->addPropertyListener(kAudioObjectSystemObject, &address, asio::any_io_executor(strand), listener), 0);
    ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, mic), 0);
    EXPECT_TRUE(waitFor([&] { return calls.load() == 1; }));
    EXPECT_EQ(onStrand.load(), 1);
    b->removePropertyListener(kAudioObjectSystemObject, &address, listener);
    // Releasing the guard lets run() return once its queue is empty; the join would otherwise
    // never end. The listener is removed first so that no new work is posted.
    work.reset();
    runner.join();
}

TEST_F(AudioHardwareClientTest, DefaultDevicesRefuseUnknownUnfitAndMisSizedValues) {
    struct Case {
        const char* name;
        AudioObjectPropertySelector selector;
        AudioObjectID device;
        OSStatus status;
    };
    // The wrong choices fail for different reasons: the first two IDs are not devices, while the
    // speaker is a device but cannot record.
    const Case cases[] = {
        {"unknown device", kAudioHardwarePropertyDefaultOutputDevice, 4242, kAudioHardwareBadObjectError},
        {"a stream is no device", kAudioHardwarePropertyDefaultOutputDevice, mic + 1, kAudioHardwareBadObjectError},
        {"output-only device as input", kAudioHardwarePropertyDefaultInputDevice, speaker,
         kAudioHardwareIllegalOperationError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setU32(*a, kAudioObjectSystemObject, c.selector, c.device), c.status) << c.name;
    }
    auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    // Two bytes where a 4-byte device ID belongs. The size is refused and the value is not looked
    // at as an ID.
    std::uint16_t small = 1;
    EXPECT_EQ(a->setPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof small, &small),
              kAudioHardwareBadPropertySizeError);
    // The list of devices can be read but not written.
    EXPECT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, mic),
              kAudioHardwareIllegalOperationError);
    // After all the refusals the default is still the one the server started with.
    EXPECT_EQ(u32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
}

// The desktop bridge reports its counters of dropped and inserted frames into each device; the server holds
// them for every client to read and tells listeners of a change.
TEST_F(AudioHardwareClientTest, TheServerHoldsTheBridgeCountersOfEachDevice) {
    // Listens on the speaker only, so what is reported to the microphone does not enter these
    // counts.
    Recorder recorder;
    AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                   kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(b->addPropertyListener(speaker, &any, std::nullopt, recorder.listener), 0);
    auto get = [&](AudioObjectID device, AudioObjectPropertySelector s) {
        auto address = globalAddress(s);
        // Starts at 99 so that a call which succeeds without writing anything is not taken for a
        // counter at zero.
        std::uint64_t v = 99;
        std::uint32_t size = sizeof v;
        EXPECT_EQ(b->getPropertyData(device, &address, 0, nullptr, &size, &v), 0);
        EXPECT_EQ(size, sizeof v);
        return v;
    };
    auto put = [&](AudioObjectID device, AudioObjectPropertySelector s, std::uint64_t v) {
        auto address = globalAddress(s);
        return a->setPropertyData(device, &address, 0, nullptr, sizeof v, &v);
    };
    for (AudioObjectPropertySelector s : {kJVDevicePropertyBridgeDroppedFrames, kJVDevicePropertyBridgeInsertedFrames}) {
        auto address = globalAddress(s);
        EXPECT_TRUE(b->hasProperty(mic, &address));
        std::uint8_t settable = 0;
        EXPECT_EQ(b->isPropertySettable(mic, &address, &settable), 0);
        EXPECT_EQ(settable, 1u);
        EXPECT_EQ(get(mic, s), 0u) << "nothing reported yet";
    }
    ASSERT_EQ(put(mic, kJVDevicePropertyBridgeDroppedFrames, 480), 0);
    // More than 32 bits can hold: a counter cut to 32 bits anywhere on the way would come back as
    // 0.
    ASSERT_EQ(put(speaker, kJVDevicePropertyBridgeInsertedFrames, 1ULL << 40), 0);
    EXPECT_EQ(get(mic, kJVDevicePropertyBridgeDroppedFrames), 480u);
    // The two counters of a device, and the same counter on two devices, are kept apart: only what
    // was written has changed.
    EXPECT_EQ(get(mic, kJVDevicePropertyBridgeInsertedFrames), 0u);
    EXPECT_EQ(get(speaker, kJVDevicePropertyBridgeInsertedFrames), 1ULL << 40);
    EXPECT_EQ(get(speaker, kJVDevicePropertyBridgeDroppedFrames), 0u);
    EXPECT_TRUE(waitFor([&] { return recorder.count(kJVDevicePropertyBridgeInsertedFrames) == 1; }));
    // The same count again tells nobody; a value that is no 64-bit count is refused.
    ASSERT_EQ(put(speaker, kJVDevicePropertyBridgeInsertedFrames, 1ULL << 40), 0);
    auto address = globalAddress(kJVDevicePropertyBridgeDroppedFrames);
    // Four bytes instead of eight. The refusal must also leave the 480 written before untouched,
    // as the next read shows.
    std::uint32_t small = 7;
    EXPECT_EQ(a->setPropertyData(mic, &address, 0, nullptr, sizeof small, &small), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(get(mic, kJVDevicePropertyBridgeDroppedFrames), 480u);
    // Changes reach a client in order: once the next one has come, the repeated count had told nothing.
    ASSERT_EQ(put(speaker, kJVDevicePropertyBridgeDroppedFrames, 5), 0);
    // The microphone's 480 frames went to another object, so the one notification counted here is
    // the speaker's 5.
    EXPECT_TRUE(waitFor([&] { return recorder.count(kJVDevicePropertyBridgeDroppedFrames) == 1; }));
    EXPECT_EQ(recorder.count(kJVDevicePropertyBridgeInsertedFrames), 1u);
}

TEST_F(AudioHardwareClientTest, RateAndBufferChangesTakeEffectThroughTheHostAndAreAnnounced) {
    Recorder recorder;
    AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                   kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(b->addPropertyListener(mic, &any, std::nullopt, recorder.listener), 0);

    // A refused rate must not be announced either: the count of exactly 1 below belongs to 44100
    // alone.
    EXPECT_EQ(setRate(*a, mic, 32000.0), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(setRate(*a, mic, 44100.0), 0);
    // The read that follows depends on this wait, since the set returns before the new rate is in
    // force.
    ASSERT_TRUE(waitFor([&] { return recorder.count(kAudioDevicePropertyNominalSampleRate) == 1; }));
    EXPECT_EQ(rate(*b, mic), 44100.0);
    // The stream format contains the rate as well, so the two must change together.
    AudioObjectPropertyAddress format{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
    AudioStreamBasicDescription desc{};
    std::uint32_t size = sizeof desc;
    ASSERT_EQ(a->getPropertyData(mic, &format, 0, nullptr, &size, &desc), 0);
    EXPECT_EQ(desc.mSampleRate, 44100.0);

    // 8 and 8192 frames are refused, one too small and one too large; 256 is accepted and halves
    // the usual 512.
    EXPECT_EQ(setU32(*a, mic, kAudioDevicePropertyBufferFrameSize, 8), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(setU32(*a, mic, kAudioDevicePropertyBufferFrameSize, 8192), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(setU32(*a, mic, kAudioDevicePropertyBufferFrameSize, 256), 0);
    ASSERT_TRUE(waitFor([&] { return recorder.count(kAudioDevicePropertyBufferFrameSize) == 1; }));
    EXPECT_EQ(u32(*b, mic, kAudioDevicePropertyBufferFrameSize), 256u);
    b->removePropertyListener(mic, &any, recorder.listener);
}

// What one IO proc saw, cycle by cycle.
struct CycleLog {
    // Guards the vectors, which the proc's thread fills while the test may be looking.
    std::mutex mutex;
    std::vector<AudioTimeStamp> now, input, output;
    // The two output vectors get an entry only when the device has an output buffer. For such a
    // device the same index means the same cycle in every vector.
    std::vector<std::uint32_t> outFrames, outChannels, inBuffers;
    // Counts finished cycles, not begun ones.
    std::atomic<int> calls{0};
    // `fill` and `sleep` are plain values read by the proc's thread, so they are set before the
    // proc starts.
    float fill = 0.0f;
    std::chrono::milliseconds sleep{0};

    // Static because an IO proc is a plain function pointer; the object arrives through the client
    // data given at creation.
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in,
                         const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                         void* data) {
        auto* self = static_cast<CycleLog*>(data);
        {
            std::lock_guard lock(self->mutex);
            self->now.push_back(*now);
            self->input.push_back(*inTime);
            self->output.push_back(*outTime);
            self->inBuffers.push_back(in->mNumberBuffers);
            if (out->mNumberBuffers > 0) {
                const AudioBuffer& o = out->mBuffers[0];
                self->outChannels.push_back(o.mNumberChannels);
                // Four bytes per sample and one sample per channel: 4096 bytes of stereo are 4096
                // / (4 * 2) = 512 frames.
                self->outFrames.push_back(o.mDataByteSize / (4 * o.mNumberChannels));
                auto* f = static_cast<float*>(o.mData);
                for (std::uint32_t i = 0; i < o.mDataByteSize / 4; ++i) {
                    f[i] = self->fill;
                }
            }
        }
        // Sleeps without the lock, so a slow proc does not hold up a test that reads the log.
        if (self->sleep.count() > 0) {
            std::this_thread::sleep_for(self->sleep);
        }
        // Raised last: a test that sees 10 here knows that at least 10 entries are complete.
        self->calls += 1;
        return 0;
    }
};

TEST_F(AudioHardwareClientTest, IOProcRunsOncePerCycleWithAdvancingTimeStamps) {
    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(speaker, &CycleLog::proc, &log, &proc), 0);
    // Creating a proc must not run it. Nearly three cycles of 512 frames at 48 kHz would fit into
    // this pause.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(log.calls.load(), 0) << "not started yet";
    ASSERT_EQ(a->startIOProc(speaker, proc), 0);
    EXPECT_EQ(u32(*b, speaker, kAudioDevicePropertyDeviceIsRunning), 1u);
    ASSERT_TRUE(waitFor([&] { return log.calls.load() >= 10; }));
    ASSERT_EQ(a->stopIOProc(speaker, proc), 0);
    // Taken right after stop returned. That call has to wait for a cycle under way, otherwise the
    // count could still grow.
    const int stoppedAt = log.calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.calls.load(), stoppedAt) << "no call after stop returned";
    EXPECT_EQ(u32(*b, speaker, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(a->destroyIOProcID(speaker, proc), 0);
    // A destroyed proc is refused like an unknown object instead of being started again.
    EXPECT_EQ(a->startIOProc(speaker, proc), kAudioHardwareBadObjectError);

    std::lock_guard lock(log.mutex);
    for (std::size_t i = 0; i < log.now.size(); ++i) {
        EXPECT_EQ(log.outFrames[i], 512u);
        EXPECT_EQ(log.outChannels[i], 2u);
        EXPECT_EQ(log.inBuffers[i], 0u) << "an output-only device has no input buffers";
        // Output plays one buffer after the cycle; the input is the buffer that just ended.
        EXPECT_EQ(log.output[i].mSampleTime - log.now[i].mSampleTime, 512.0);
        // The three times of a cycle lie one buffer apart. If a cycle begins at sample 5120, its
        // input began at 4608 and its output plays from 5632.
        EXPECT_EQ(log.now[i].mSampleTime - log.input[i].mSampleTime, 512.0);
        EXPECT_TRUE(log.now[i].mFlags & kAudioTimeStampHostTimeValid);
        if (i > 0) {
            // Exactly one buffer between neighbours means that no cycle was skipped and none was
            // run twice.
            EXPECT_EQ(log.now[i].mSampleTime - log.now[i - 1].mSampleTime, 512.0);
            EXPECT_GT(log.now[i].mHostTime, log.now[i - 1].mHostTime);
        }
    }
}

TEST_F(AudioHardwareClientTest, IOProcCallsOnForeignProcsAndDevicesAreRefused) {
    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(a->createIOProcID(4242, &CycleLog::proc, &log, &proc), kAudioHardwareBadObjectError);
    // A proc without a function is refused at creation and not first at its start.
    EXPECT_EQ(a->createIOProcID(speaker, nullptr, &log, &proc), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(a->createIOProcID(speaker, &CycleLog::proc, &log, &proc), 0);
    EXPECT_EQ(a->startIOProc(mic, proc), kAudioHardwareBadObjectError) << "the proc belongs to another device";
    EXPECT_EQ(b->startIOProc(speaker, proc), kAudioHardwareBadObjectError) << "the proc belongs to another client";
    EXPECT_EQ(a->destroyIOProcID(speaker, proc), 0);
}

// Plays a ramp 1, 2, 3, ... into the device's output.
struct RampPlayer {
    // Starts at 1 because 0 is what silence looks like in the recording.
    std::atomic<std::uint64_t> next{1};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<RampPlayer*>(data);
        const AudioBuffer& o = out->mBuffers[0];
        auto* f = static_cast<float*>(o.mData);
        const std::uint32_t frames = o.mDataByteSize / (4 * o.mNumberChannels);
        std::uint64_t v = self->next.load();
        // The right channel carries the negative of the left, so swapped or shifted channels show.
        // Whole numbers are exact in a float up to 16,777,216, nearly six minutes of ramp at 48
        // kHz.
        for (std::uint32_t i = 0; i < frames; ++i, ++v) {
            f[2 * i] = static_cast<float>(v);
            f[2 * i + 1] = -static_cast<float>(v);
        }
        // The next cycle goes on where this one ended, so a lost, repeated or reordered buffer
        // breaks the ramp.
        self->next.store(v);
        return 0;
    }
};

// Keeps the left channel of every input frame.
struct InputRecorder {
    std::mutex mutex;
    // Both channels are kept, and one index is one frame in both.
    std::vector<float> left, right;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<InputRecorder*>(data);
        // A device without input hands over an empty list, which has no first buffer to read.
        if (in->mNumberBuffers == 0) {
            return 0;
        }
        const AudioBuffer& b = in->mBuffers[0];
        const auto* f = static_cast<const float*>(b.mData);
        std::lock_guard lock(self->mutex);
        // Eight bytes are one frame of two floats, so this proc expects stereo input.
        for (std::uint32_t i = 0; i < b.mDataByteSize / 8; ++i) {
            self->left.push_back(f[2 * i]);
            self->right.push_back(f[2 * i + 1]);
        }
        return 0;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return left.size();
    }
};

TEST_F(AudioHardwareClientTest, LoopbackCarriesOneClientsOutputToAnothersInputFrameExact) {
    RampPlayer player;
    InputRecorder recorder;
    AudioDeviceIOProcID playProc = nullptr;
    AudioDeviceIOProcID recordProc = nullptr;
    ASSERT_EQ(b->createIOProcID(mic, &InputRecorder::proc, &recorder, &recordProc), 0);
    ASSERT_EQ(a->createIOProcID(mic, &RampPlayer::proc, &player, &playProc), 0);
    // The recorder runs before the player starts, so the first frame played cannot be missed. The
    // price is some silence at the front, which is skipped below.
    ASSERT_EQ(b->startIOProc(mic, recordProc), 0);
    ASSERT_EQ(a->startIOProc(mic, playProc), 0);
    // 12,000 frames are a quarter of a second, leading silence included.
    ASSERT_TRUE(waitFor([&] { return recorder.size() >= 48000 / 4; }));
    // The recorder stops first: every cycle it records is one the player still plays. Stopped the other way
    // round, the cycles between the two stops (several on a busy machine) are rightly silent.
    b->stopIOProc(mic, recordProc);
    a->stopIOProc(mic, playProc);
    a->destroyIOProcID(mic, playProc);
    b->destroyIOProcID(mic, recordProc);

    std::lock_guard lock(recorder.mutex);
    // Finds the end of the leading silence. What comes first must be the ramp's first value:
    // anything higher would mean that the start was lost.
    auto first = std::find_if(recorder.left.begin(), recorder.left.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, recorder.left.end());
    EXPECT_EQ(*first, 1.0f) << "the recording starts with the first frame played";
    std::size_t start = static_cast<std::size_t>(first - recorder.left.begin());
    std::size_t glitches = 0;
    std::string where;
    // Each frame must be one more than the last, with the right channel its negative. A step from
    // 5 to 7 is one glitch; a buffer of silence in the middle gives many.
    for (std::size_t i = start + 1; i < recorder.left.size(); ++i) {
        if (recorder.left[i] != recorder.left[i - 1] + 1.0f || recorder.right[i] != -recorder.left[i]) {
            // All glitches are counted, but only the first four are described, to keep the failure
            // message readable.
            if (glitches++ < 4) {
                where += " frame " + std::to_string(i - start) + ": " + std::to_string(recorder.left[i - 1]) +
                         " then " + std::to_string(recorder.left[i]) + "/" + std::to_string(recorder.right[i]) + ";";
            }
        }
    }
    EXPECT_EQ(glitches, 0u) << where;
}

TEST_F(AudioHardwareClientTest, AClientThatMissesItsCycleGetsSilenceAndNeverStallsTheServer) {
    // The two players write different constants, so each recorded sample tells whose output is in
    // it.
    CycleLog slow;
    slow.fill = 1.0f;
    slow.sleep = 100ms; // far over the two cycles (21.3 ms) a client has
    CycleLog steady;
    steady.fill = 0.25f;
    InputRecorder recorder;
    auto c = server.client();
    AudioDeviceIOProcID slowProc = nullptr;
    AudioDeviceIOProcID steadyProc = nullptr;
    AudioDeviceIOProcID recordProc = nullptr;
    ASSERT_EQ(a->createIOProcID(mic, &CycleLog::proc, &slow, &slowProc), 0);
    ASSERT_EQ(b->createIOProcID(mic, &CycleLog::proc, &steady, &steadyProc), 0);
    ASSERT_EQ(c->createIOProcID(mic, &InputRecorder::proc, &recorder, &recordProc), 0);
    ASSERT_EQ(c->startIOProc(mic, recordProc), 0);
    ASSERT_EQ(b->startIOProc(mic, steadyProc), 0);
    ASSERT_EQ(a->startIOProc(mic, slowProc), 0);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    // Taken together with the elapsed time and before the stops, because stopping a proc that
    // sleeps takes time of its own.
    const int steadyCalls = steady.calls.load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    a->stopIOProc(mic, slowProc);
    b->stopIOProc(mic, steadyProc);
    c->stopIOProc(mic, recordProc);
    a->destroyIOProcID(mic, slowProc);
    b->destroyIOProcID(mic, steadyProc);
    c->destroyIOProcID(mic, recordProc);

    // 0.6 s at 48 kHz in buffers of 512 makes about 56 cycles. The steady client must reach 70
    // percent of that, about 39.
    const double cyclesExpected = seconds * 48000.0 / 512.0;
    EXPECT_GT(steadyCalls, cyclesExpected * 0.7) << "the slow client held the device back";
    // With 100 ms for each call the slow proc manages about six in the same time.
    EXPECT_LT(slow.calls.load(), steadyCalls / 2);
    std::lock_guard lock(recorder.mutex);
    std::size_t steadyFrames = 0;
    for (float v : recorder.left) {
        // Output of the late client would show as 1.0 alone or 1.25 on top of the steady one. Only
        // the steady value and silence are allowed.
        EXPECT_TRUE(v == 0.0f || v == 0.25f) << "the late client's output reached the mix: " << v;
        steadyFrames += v == 0.25f ? 1 : 0;
        // One wrong sample is enough; going on would report thousands.
        if (v != 0.0f && v != 0.25f) {
            break;
        }
    }
    // Without this a recording of pure silence would pass the loop above.
    EXPECT_GT(steadyFrames, 0u);
}

// A proc that finishes one cycle a period late (after the next cycle began) is still mixed: a
// client has the slack of its slots, not one cycle.
struct OnePeriodLate {
    // Late enough that the proc has settled into its cycles by then.
    static constexpr int kLateCall = 10;
    std::atomic<int> calls{0};
    std::atomic<bool> wasLate{false};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
        auto* self = static_cast<OnePeriodLate*>(data);
        // fetch_add() returns the count before this call, so adding one gives this call's own
        // number. Only the tenth is held back.
        if (self->calls.fetch_add(1) + 1 == kLateCall) {
            // The output time is when the next cycle begins: finish a millisecond after it.
            while (hostTicksNow() < outputTime->mHostTime + 1'000'000) {
                std::this_thread::sleep_for(100us);
            }
            self->wasLate = true;
        }
        // The samples are written after the wait, so on the tenth call the whole output really is
        // finished late.
        auto* f = static_cast<float*>(out->mBuffers[0].mData);
        std::fill(f, f + out->mBuffers[0].mDataByteSize / 4, 0.5f);
        return 0;
    }
};

TEST_F(AudioHardwareClientTest, AProcThatFinishesACyclePeriodLateIsStillMixed) {
    OnePeriodLate late;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(mic, &OnePeriodLate::proc, &late, &proc), 0);
    ASSERT_EQ(a->startIOProc(mic, proc), 0);
    // More than eight further calls after the late one give the server time to mix that cycle and,
    // had it come too late, to count it as missed.
    ASSERT_TRUE(waitFor([&] { return late.calls.load() > OnePeriodLate::kLateCall + 8; }, 5000ms));
    EXPECT_TRUE(late.wasLate.load());
    // Asked while the proc still exists, as the count belongs to it.
    EXPECT_EQ(a->missedCycles(proc), 0u) << "the late cycle was mixed as silence";
    a->stopIOProc(mic, proc);
    a->destroyIOProcID(mic, proc);
}

// The calling thread on the one CPU it runs on, at a FIFO priority it can change, while it lives; false
// from ready() where real-time scheduling is refused.
class PinnedRealTimeThread {
public:
    // The old affinity and scheduling are saved before anything is changed, so the destructor can
    // restore them even when a step below is refused.
    PinnedRealTimeThread() {
        ::sched_getaffinity(0, sizeof all_, &all_);
        ::pthread_getschedparam(::pthread_self(), &policy_, &param_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        // The priority is only tried once the pinning has worked; ready() is true only if both
        // did.
        ready_ = ::sched_setaffinity(0, sizeof one, &one) == 0 && at(1);
    }
    // Restores the calling thread alone, so the object must be destroyed on the thread that made
    // it. Threads created meanwhile keep what they inherited, which is what unpin() is for.
    ~PinnedRealTimeThread() {
        ::pthread_setschedparam(::pthread_self(), policy_, &param_);
        ::sched_setaffinity(0, sizeof all_, &all_);
    }
    // Lets `thread`, made while pinned, run on every CPU this thread could run on before.
    void unpin(std::thread& thread) const { ::pthread_setaffinity_np(thread.native_handle(), sizeof all_, &all_); }
    // A copy would put the old scheduling back a second time, possibly while the other is still in
    // use.
    PinnedRealTimeThread(const PinnedRealTimeThread&) = delete;
    PinnedRealTimeThread& operator=(const PinnedRealTimeThread&) = delete;

    bool ready() const { return ready_; }
    // Threads made from here on inherit the CPU and this priority.
    static bool at(int aboveMinimum) {
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO) + aboveMinimum;
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
    }

private:
    cpu_set_t all_{};
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool ready_ = false;
};

// Records a proc's first cycle: its time stamp and the newest cycle the server had posted by then.
struct FirstCycle {
    std::atomic<const audioserver::SharedIOHeader*> header{nullptr}; // set before the proc starts
    double sample = -1;
    std::uint32_t postedByThen = 0;
    std::atomic<int> calls{0}; // its release publishes the two above
    static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<FirstCycle*>(data);
        // Only this thread raises the count, so a relaxed read is enough to recognise the first
        // call.
        if (self->calls.load(std::memory_order_relaxed) == 0) {
            self->sample = now->mSampleTime;
            // Read inside the first cycle: the distance between this number and the first one
            // posted tells how late the thread got going.
            self->postedByThen = self->header.load()->cycleSeq.load(std::memory_order_acquire);
        }
        self->calls.fetch_add(1, std::memory_order_release);
        return 0;
    }
};

// A proc's thread that gets going only after the server posted cycles to it (a busy machine) still runs
// them, from the first one on, while their output can still reach the mix.
TEST_F(AudioHardwareClientTest, AProcWhoseThreadGetsGoingLateRunsTheCyclesPostedMeanwhile) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's thread start lets a new thread run before its creator goes on";
#endif
    // Another client's proc keeps the device running.
    CycleLog witness;
    AudioDeviceIOProcID witnessProc = nullptr;
    ASSERT_EQ(b->createIOProcID(mic, &CycleLog::proc, &witness, &witnessProc), 0);
    ASSERT_EQ(b->startIOProc(mic, witnessProc), 0);
    // Waits until the device really runs cycles, so that the proc started later joins a device
    // already in motion.
    ASSERT_TRUE(waitFor([&] { return witness.calls.load() > 2; }, 10s));

    // The proc's thread is made at the lowest FIFO priority on this thread's CPU; a spinner above it and
    // below this thread holds the CPU until the server has posted the first cycle to the started proc. Once
    // released, a thread that a busy machine still holds up past the next cycle could not have run the first
    // one in time under any rule: that attempt proves nothing and is made again.
    bool proved = false;
    for (int attempt = 0; attempt < 5 && !proved; ++attempt) {
        // New for each attempt, as only the first call fills in the two values.
        FirstCycle late;
        AudioDeviceIOProcID proc = nullptr;
        std::uint32_t first = 0;
        double firstSample = -1;
        int ranBefore = 0;
        {
            // The block ends the pinning before the test waits for the proc's first cycle, with
            // this thread back at its usual scheduling.
            PinnedRealTimeThread pinned;
            if (!pinned.ready()) GTEST_SKIP() << "needs real-time scheduling";
            // The proc's thread is created in here, while this thread is at level 1, and inherits
            // that level and the single CPU.
            ASSERT_EQ(a->createIOProcID(mic, &FirstCycle::proc, &late, &proc), 0);
            // This is the memory shared with the server, so the test can see what was posted
            // without the proc running.
            const auto* header = audioserver::sharedIOHeader(proc->shared);
            late.header = header;
            // Done before the spinner exists. The spinner inherits this level and then lowers
            // itself to 3, which still keeps the proc's thread off the CPU.
            ASSERT_TRUE(PinnedRealTimeThread::at(5));
            std::atomic<bool> release{false};
            std::thread spinner([&] {
                PinnedRealTimeThread::at(3);
                // A busy loop on purpose: sleeping or yielding to lower levels would let the
                // proc's thread run.
                while (!release.load()) {
                }
            });
            // While this thread waits for the answer the CPU goes to the spinner and not to the
            // proc's thread below it.
            const OSStatus started = a->startIOProc(mic, proc);
            if (started == 0 && waitFor([&] { return header->cycleSeq.load(std::memory_order_acquire) != 0; }, 10s)) {
                // The oldest cycle the slots hold is the first one posted (a few went out at most so far).
                for (const auto& slot : header->slots) {
                    // Sequence 0 marks a slot not used yet, and the smallest other number is the
                    // oldest. Slots holding 2, 1 and 0 give 1 as the first cycle.
                    if (slot.seq != 0 && (first == 0 || slot.seq < first)) {
                        first = slot.seq;
                        firstSample = slot.now.mSampleTime;
                    }
                }
            }
            // Read while the spinner still holds the CPU, so anything above 0 would mean the
            // proc's thread slipped through.
            ranBefore = late.calls.load();
            release = true;
            spinner.join();
            // Lets the proc's thread leave the CPU it was made on, so that it can catch up before
            // its first cycle expires.
            pinned.unpin(proc->thread);
            // Checked only after the spinner has been joined: leaving the test with a running
            // std::thread would terminate the process.
            ASSERT_EQ(started, 0);
        }
        ASSERT_NE(first, 0u) << "a cycle was posted to the proc";
        EXPECT_EQ(ranBefore, 0) << "the proc's thread was held until a cycle was posted to it";
        // The acquire pairs with the release in proc(), so the sample time and the posted number
        // can be read once the count is seen.
        EXPECT_TRUE(waitFor([&] { return late.calls.load(std::memory_order_acquire) > 0; }, 10s));
        a->stopIOProc(mic, proc);
        a->destroyIOProcID(mic, proc);
        // If the first cycle was 1 and cycle 2 was out when the proc ran, the distance is 1 and
        // the attempt counts. With cycle 3 out it is 2, and another attempt is made.
        if (late.postedByThen - first > 1) {
            std::cerr << "attempt " << attempt << ": the proc's thread got going " << late.postedByThen - first
                      << " cycles after the first was posted\n";
            continue;
        }
        // The sample time ties the call to the slot read above. A proc that had jumped to the
        // newest cycle would show a later one.
        EXPECT_EQ(late.sample, firstSample) << "the first cycle the proc ran is the first one posted to it";
        proved = true;
    }
    EXPECT_TRUE(proved) << "in five attempts the proc's thread never got going in time";
    b->stopIOProc(mic, witnessProc);
    b->destroyIOProcID(mic, witnessProc);
}

TEST_F(AudioHardwareClientTest, DisconnectedClientsReleaseTheirIOProcs) {
    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(speaker, &CycleLog::proc, &log, &proc), 0);
    ASSERT_EQ(a->startIOProc(speaker, proc), 0);
    ASSERT_TRUE(waitFor([&] { return u32(*b, speaker, kAudioDevicePropertyDeviceIsRunning) == 1; }));
    // The client goes without stopping or destroying its proc. The server has to notice the closed
    // connection and stop the device by itself. `log` is still alive at this point, so a last call
    // has somewhere to write.
    a.reset();
    EXPECT_TRUE(waitFor([&] { return u32(*b, speaker, kAudioDevicePropertyDeviceIsRunning) == 0; }));
}

TEST_F(AudioHardwareClientTest, CallsAnswerServerUnavailableOnceTheServerIsGone) {
    server.stop();
    OSStatus status = 0;
    u32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, &status);
    EXPECT_EQ(status, kAudioHardwareServerUnavailableError);
    // The first check uses a client that was connected before the stop, this one a client that
    // never reached the server. Both must end with the same status.
    auto fresh = server.client();
    u32(*fresh, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
        &status);
    EXPECT_EQ(status, kAudioHardwareServerUnavailableError);
}

// Whatever listens on the socket may be another process of the user: a reply without a whole status
// is a failure, never a success.
TEST(AudioHardwareClientReplies, AReplyCutShortOfItsStatusIsAFailure) {
    testing::TempFolder folder;
    const std::string path = (folder.path() / "stand-in.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    struct Case {
        std::string statusBytes; // what follows the reply header
        OSStatus expected;
    };
    // A status takes four bytes. With none or two of them the reply is a failure, although the
    // bytes that did come are zero; four zero bytes are a complete status of 0, and a set needs
    // nothing after it.
    const Case cases[] = {
        {std::string(), kAudioHardwareUnspecifiedError},
        {std::string(2, '\0'), kAudioHardwareUnspecifiedError},
        {std::string(4, '\0'), 0},
    };
    for (const auto& c : cases) {
        // Serves a single connection for one case and then ends, so each case starts with a new
        // client and a new accept.
        std::thread standIn([&] {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[512];
            (void)::recv(fd, buffer, sizeof buffer, 0); // hello
            // Eight bytes are a whole message header; the ID needed for the answer is in it.
            if (::recv(fd, buffer, sizeof buffer, 0) >= 8) {
                audioserver::MessageWriter header(audioserver::MessageType::reply, 0);
                std::string reply = header.data() + c.statusBytes;
                // Bytes 4 to 7 of the header hold the request ID. Copying them from the request
                // makes the reply belong to it, so that only the short status is wrong.
                std::memcpy(reply.data() + 4, buffer + 4, 4);
                (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            char rest[1];
            (void)::recv(fd, rest, sizeof rest, 0); // until the client goes away
            ::close(fd);
        });
        {
            AudioHardwareClient client({path, false, {}});
            const std::uint32_t value = 1;
            auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
            EXPECT_EQ(client.setPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof value, &value),
                      c.expected)
                << c.statusBytes.size() << " status bytes";
        }
        standIn.join();
    }
    ::close(listener);
}

TEST_F(AudioHardwareClientTest, FreeFunctionsUseTheSharedClientOfTheEnvironmentsSocket) {
    // Each test case runs in a process of its own, so the shared client is first made here.
    ::setenv("JORVALE_AUDIO_SERVER_SOCKET", server.socketPath().c_str(), 1);
    auto address = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    JVStringRef uid = jv_string_create_cstring("com.jorvale.device");
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    // The qualifier is the string reference itself, so its size is that of a pointer and its
    // address is passed. The caller keeps ownership and releases it after the call.
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof uid, &uid, &size, &device), 0);
    jv_string_release(uid);
    // The free functions reach the same server as the fixture's clients, so the IDs agree.
    EXPECT_EQ(device, mic);

    std::atomic<int> heard{0};
    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { heard += 1; });
    auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(device, &rateAddress, std::nullopt, listener), 0);
    double wanted = 44100.0;
    ASSERT_EQ(AudioObjectSetPropertyData(device, &rateAddress, 0, nullptr, sizeof wanted, &wanted), 0);
    EXPECT_TRUE(waitFor([&] { return heard.load() == 1; }));
    // Removed before `heard` goes out of scope, since the listener writes to it.
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(device, &rateAddress, std::nullopt, listener), 0);

    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, &CycleLog::proc, &log, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    EXPECT_TRUE(waitFor([&] { return log.calls.load() > 2; }));
    EXPECT_EQ(AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
    std::uint8_t settable = 0;
    EXPECT_EQ(AudioObjectIsPropertySettable(device, &rateAddress, &settable), 0);
    EXPECT_EQ(settable, 1);
    EXPECT_TRUE(AudioObjectHasProperty(device, &rateAddress));
}

// ---------------------------------------------------------------------------------------------------
// Injected faults

TEST_F(AudioHardwareClientTest, PropertyFaultFailsMatchingCallsWithItsStatus) {
    Fault f;
    f.kind = Fault::Kind::propertyStatus;
    f.target = "com.jorvale.device";
    f.selector = kAudioDevicePropertyNominalSampleRate;
    // Limits the fault to reads, so the write of the same property further down has to succeed.
    f.operation = Fault::Operation::get;
    f.status = kAudioHardwareNotReadyError;
    ASSERT_EQ(a->injectFault(f), 0);
    Fault system;
    system.kind = Fault::Kind::propertyStatus;
    // "system" stands for the system object, which has no UID of its own.
    system.target = "system";
    system.selector = kAudioHardwarePropertyTranslateUIDToDevice;
    // A status unlike the ones the server gives by itself in these tests. deviceForUID() has no
    // status to pass on and answers 0.
    system.status = -50;
    ASSERT_EQ(a->injectFault(system), 0);

    auto address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    double r = 0;
    std::uint32_t size = sizeof r;
    EXPECT_EQ(b->getPropertyData(mic, &address, 0, nullptr, &size, &r), kAudioHardwareNotReadyError);
    EXPECT_EQ(setRate(*b, mic, 48000.0), 0) << "a get fault leaves sets alone";
    EXPECT_EQ(rate(*b, speaker), 48000.0) << "other devices are not affected";
    EXPECT_EQ(b->deviceForUID("com.jorvale.device"), 0u);

    // Clears both faults at once; the reads after it show that each of them is gone.
    ASSERT_EQ(a->clearFaults(), 0);
    EXPECT_EQ(rate(*b, mic), 48000.0);
    EXPECT_EQ(b->deviceForUID("com.jorvale.device"), mic);

    // A fault for a device that does not exist is refused when it is injected, so a mistyped
    // target does not pass unnoticed.
    Fault unknown = f;
    unknown.target = "com.jorvale.nothing";
    EXPECT_EQ(a->injectFault(unknown), kAudioHardwareBadObjectError);
}

TEST_F(AudioHardwareClientTest, RateChangeLagsByTheInjectedDelay) {
    Fault f;
    f.kind = Fault::Kind::configurationLag;
    f.target = "com.jorvale.device";
    f.lagMS = 120;
    ASSERT_EQ(a->injectFault(f), 0);
    // Taken before the set, so that the measured time cannot come out shorter than the delay
    // itself.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(setRate(*a, mic, 44100.0), 0);
    // Success was already reported, yet the old rate is still in force: accepting a change and
    // making it are two steps.
    EXPECT_EQ(rate(*a, mic), 48000.0);
    ASSERT_TRUE(waitFor([&] { return rate(*a, mic) == 44100.0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 120ms);
}

TEST_F(AudioHardwareClientTest, RateChangeThatNeverTakesKeepsTheOldRate) {
    Fault f;
    f.kind = Fault::Kind::configurationNever;
    f.target = "com.jorvale.device";
    ASSERT_EQ(a->injectFault(f), 0);
    ASSERT_EQ(setRate(*a, mic, 44100.0), 0);
    // Long enough for an ordinary change to have taken effect; nothing signals that one will never
    // come.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rate(*a, mic), 48000.0);
    // The same fault covers the buffer size: the set is accepted and 512 stays.
    ASSERT_EQ(setU32(*a, mic, kAudioDevicePropertyBufferFrameSize, 256), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(u32(*a, mic, kAudioDevicePropertyBufferFrameSize), 512u);
}

TEST_F(AudioHardwareClientTest, DefaultOutputFaultsIgnoreOrRedirectTheChoice) {
    struct Case {
        const char* name;
        Fault::Kind kind;
        AudioObjectID expected;
    };
    // The expected device differs in each case from the one chosen below: the microphone is picked
    // and the speaker stays, or the speaker is picked and the microphone becomes the default.
    const Case cases[] = {{"ignored", Fault::Kind::defaultOutputIgnored, speaker},
                          {"redirected", Fault::Kind::defaultOutputRedirected, mic}};
    for (const auto& c : cases) {
        // The fault of the case before would otherwise also change the set that puts the speaker
        // back as the starting point.
        ASSERT_EQ(a->clearFaults(), 0);
        ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speaker), 0);
        Fault f;
        f.kind = c.kind;
        f.redirectUID = "com.jorvale.device";
        ASSERT_EQ(a->injectFault(f), 0) << c.name;
        // The user picks the built-in output's neighbour; the fault decides what happens.
        AudioObjectID chosen = c.kind == Fault::Kind::defaultOutputIgnored ? mic : speaker;
        // The call reports success either way, so only reading the default back shows what became
        // of it.
        EXPECT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, chosen), 0) << c.name;
        EXPECT_EQ(u32(*b, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), c.expected) << c.name;
    }
}

TEST_F(AudioHardwareClientTest, RemovedDeviceDisappearsAndComesBackWhenFaultsClear) {
    // With the microphone as default output, its removal must also move the default, which gives a
    // second notification to check.
    ASSERT_EQ(setU32(*a, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, mic), 0);
    Recorder system;
    Recorder device;
    AudioObjectPropertyAddress any{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                   kAudioObjectPropertyElementWildcard};
    ASSERT_EQ(b->addPropertyListener(kAudioObjectSystemObject, &any, std::nullopt, system.listener), 0);
    ASSERT_EQ(b->addPropertyListener(mic, &any, std::nullopt, device.listener), 0);
    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(mic, &CycleLog::proc, &log, &proc), 0);
    ASSERT_EQ(a->startIOProc(mic, proc), 0);
    ASSERT_TRUE(waitFor([&] { return log.calls.load() > 2; }));

    Fault f;
    f.kind = Fault::Kind::deviceRemoved;
    f.target = "com.jorvale.device";
    ASSERT_EQ(a->injectFault(f), 0);
    // The removal is announced in three ways: a changed device list, a new default output and, to
    // those who listen on the device, the end of its life.
    EXPECT_TRUE(waitFor([&] { return system.count(kAudioHardwarePropertyDevices) == 1; }));
    EXPECT_TRUE(waitFor([&] { return system.count(kAudioHardwarePropertyDefaultOutputDevice) == 1; }));
    EXPECT_TRUE(waitFor([&] { return device.count(kAudioDevicePropertyDeviceIsAlive) == 1; }));
    EXPECT_EQ(b->deviceForUID("com.jorvale.device"), 0u);
    EXPECT_EQ(u32(*b, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), speaker);
    OSStatus status = 0;
    u32(*b, mic, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, &status);
    // The ID of a removed device is an unknown object, so even asking whether it is alive fails
    // instead of answering 0.
    EXPECT_EQ(status, kAudioHardwareBadObjectError);
    // Lets a cycle already under way finish. The 60 ms after it would hold more than five cycles
    // of 10.7 ms, so an unchanged count means the device stands still.
    std::this_thread::sleep_for(30ms);
    const int callsAfterRemoval = log.calls.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(log.calls.load(), callsAfterRemoval) << "a removed device does not run";

    ASSERT_EQ(a->clearFaults(), 0);
    // The device comes back under the ID it had before, so IDs, listeners and procs held by
    // clients still fit.
    EXPECT_EQ(b->deviceForUID("com.jorvale.device"), mic);
    // No second start is made: the proc was never stopped, so its cycles must go on by themselves.
    EXPECT_TRUE(waitFor([&] { return log.calls.load() > callsAfterRemoval; })) << "IO resumes with the device";
    a->stopIOProc(mic, proc);
    a->destroyIOProcID(mic, proc);
    b->removePropertyListener(kAudioObjectSystemObject, &any, system.listener);
    b->removePropertyListener(mic, &any, device.listener);
}

TEST_F(AudioHardwareClientTest, FailedDestroyLeavesTheIOProcUsable) {
    CycleLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(a->createIOProcID(mic, &CycleLog::proc, &log, &proc), 0);
    ASSERT_EQ(a->startIOProc(mic, proc), 0);
    Fault f;
    f.kind = Fault::Kind::ioProcDestroyFails;
    f.target = "com.jorvale.device";
    f.status = kAudioHardwareIllegalOperationError;
    ASSERT_EQ(a->injectFault(f), 0);
    // The fault concerns only destroying, so stopping still works, and the failed destroy meets a
    // proc at rest.
    ASSERT_EQ(a->stopIOProc(mic, proc), 0);
    // After a failure the client has to keep its side of the proc too, since the handle is used
    // again below.
    EXPECT_EQ(a->destroyIOProcID(mic, proc), kAudioHardwareIllegalOperationError);
    const int before = log.calls.load();
    ASSERT_EQ(a->startIOProc(mic, proc), 0) << "the proc is still registered";
    EXPECT_TRUE(waitFor([&] { return log.calls.load() > before; }));
    ASSERT_EQ(a->stopIOProc(mic, proc), 0);
    // Needed before the last destroy, which would otherwise fail the same way and leave the proc
    // behind.
    ASSERT_EQ(a->clearFaults(), 0);
    EXPECT_EQ(a->destroyIOProcID(mic, proc), 0);
}

} // namespace
} // namespace jorvale::platform

namespace jorvale::platform {
namespace {

using testing::globalAddress;
using testing::TempFolder;

// Two configurations made from the same folder name the same socket and storage. The tests below
// use that to make a second server compete with the first or follow it.
AudioServer::Config configIn(const TempFolder& folder) {
    AudioServer::Config config;
    config.socketPath = folder.path() / "run" / "audio.sock";
    config.plugInDirectory = JORVALE_TEST_PLUGIN_DIR;
    config.storageDirectory = folder.path() / "storage";
    return config;
}

// Does not start a server when none listens, so an answer can only come from the server the test
// itself runs.
std::unique_ptr<AudioHardwareClient> clientOf(const AudioServer::Config& config) {
    AudioHardwareClient::Options options;
    options.socketPath = config.socketPath.string();
    options.startServer = false;
    return std::make_unique<AudioHardwareClient>(options);
}

TEST(AudioServerLifecycle, OneServerPerSocketAndTheSocketGoesWithIt) {
    TempFolder folder;
    AudioServer first(configIn(folder));
    first.start();
    // Making the second server is allowed; only starting it on an occupied socket throws.
    AudioServer second(configIn(folder));
    EXPECT_THROW(second.start(), AudioServerError);
    EXPECT_NE(clientOf(first.config())->deviceForUID("com.jorvale.device"), 0u) << "the first server still serves";
    first.stop();
    EXPECT_FALSE(std::filesystem::exists(first.config().socketPath));
    // The object whose start failed before can be started now, so the failed attempt left nothing
    // behind that would block it.
    second.start(); // the path is free again
    EXPECT_NE(clientOf(second.config())->deviceForUID("com.jorvale.device"), 0u);
}

TEST(AudioServerLifecycle, ALeavingServerStopsAcceptingBeforeItStopsAnswering) {
    // The server's owner holds the server at the moment it is leaving: from then on nothing connects
    // (a client finds no server at once instead of a connection nobody answers), and a client still
    // connected hears that the server went as soon as it stops, long before its call timeout.
    TempFolder folder;
    auto config = configIn(folder);
    // `leaving` tells the test that stop() has reached the callback, and `release` lets it go on.
    // A promise can be set only once, so the callback has to run no more than once.
    std::promise<void> leaving;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks inside stop(), which freezes the server between refusing new connections and ending
    // the old ones.
    config.leaving = [&] {
        leaving.set_value();
        released.wait();
    };
    AudioServer server(config);
    server.start();
    AudioHardwareClient::Options options;
    options.socketPath = config.socketPath.string();
    options.startServer = false;
    // So long that waiting it out cannot be mistaken for a slow machine: the checks below allow
    // half of it, 10 s.
    options.callTimeout = 20s;
    AudioHardwareClient connected(options);
    // Makes the connection now. A client that had not connected yet would be in the position of
    // the late one below.
    ASSERT_NE(connected.deviceForUID("com.jorvale.device"), 0u);

    // stop() has to run on a thread of its own, because it stays in the callback until this test
    // releases it.
    std::thread stopper([&] { server.stop(); });
    leaving.get_future().wait();
    // Both signs are checked: nothing accepts a connection any more, and the path is gone from the
    // file system.
    EXPECT_EQ(testing::connectRaw(config.socketPath.string()), -1) << "a server that is leaving accepted";
    EXPECT_FALSE(std::filesystem::exists(config.socketPath));
    AudioHardwareClient late(options);
    const auto lateStart = std::chrono::steady_clock::now();
    EXPECT_EQ(late.deviceForUID("com.jorvale.device"), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - lateStart, options.callTimeout / 2)
        << "a late client waited on a server that is leaving";

    // Begun while the server may still be held in the callback, so the call can fall on either
    // side of the stop. The duration is measured inside, so that it covers the call alone.
    auto answer = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        OSStatus status = 0;
        AudioObjectID device = 0;
        std::uint32_t size = sizeof device;
        const auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
        status = connected.getPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
        return std::make_pair(status, std::chrono::steady_clock::now() - start);
    });
    release.set_value();
    stopper.join();
    const auto [status, took] = answer.get();
    if (status != 0) { // a call the server took before it left may still have been answered
        EXPECT_EQ(status, kAudioHardwareServerUnavailableError);
        EXPECT_LT(took, options.callTimeout / 2) << "the connected client waited out its call timeout";
    }
}

TEST(AudioServerLifecycle, PlugInStorageOutlivesTheServer) {
    TempFolder folder;
    const auto config = configIn(folder);
    auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    {
        // The server and its client live only in this block. The client is declared later and so
        // goes first, and the server is gone before the next one is started with the same
        // configuration.
        AudioServer server(config);
        server.start();
        auto c = clientOf(config);
        AudioObjectID mic = c->deviceForUID("com.jorvale.device");
        double wanted = 44100.0;
        ASSERT_EQ(c->setPropertyData(mic, &rateAddress, 0, nullptr, sizeof wanted, &wanted), 0);
        double now = 0;
        // The set returns before the rate is in force, so it is read up to 200 times, 5 ms apart,
        // for about one second.
        for (int i = 0; i < 200 && now != wanted; ++i) {
            std::uint32_t size = sizeof now;
            c->getPropertyData(mic, &rateAddress, 0, nullptr, &size, &now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The restart proves nothing unless the first server really had the new rate.
        ASSERT_EQ(now, wanted);
    }
    AudioServer again(config);
    again.start();
    auto c = clientOf(config);
    double rate = 0;
    std::uint32_t size = sizeof rate;
    // Nothing has set a rate on this server, so 44100 instead of the usual 48000 can only come
    // from the storage folder.
    ASSERT_EQ(c->getPropertyData(c->deviceForUID("com.jorvale.device"), &rateAddress, 0, nullptr, &size, &rate), 0);
    EXPECT_EQ(rate, 44100.0);
}

} // namespace
} // namespace jorvale::platform
