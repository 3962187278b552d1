/*
 * Drives the device plug-in directly through its function table, with a fake host standing where
 * the audio server would be. Each driver is made, initialised with the host's table, used and then
 * released, and the host must outlive it because the driver calls back through that table. The
 * host stores values, notes property changes and queues configuration requests without acting on
 * them, so a test decides when a requested change is performed. The last test also replaces the
 * host clock with one it moves by hand.
 */
#include "Platform/AudioHardware/DevicePlugIn.h"

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jorvale::platform {
namespace {

// A host that records what the plug-in asks of it.
struct FakeHost {
    // Must stay the first member: the callbacks receive a pointer to this table, and self() casts
    // it straight back to the FakeHost around it.
    AudioServerPlugInHostInterface table{};
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> changed;
    std::vector<std::uint64_t> requests;
    std::map<std::string, double> storage;

    // The callbacks are lambdas without captures, as only those convert to the plain function
    // pointers of the table. They reach the host's state solely through the reference passed in.
    FakeHost() {
        table.mVersion = kAudioServerPlugInDriverInterfaceVersion;
        table.PropertiesChanged = [](AudioServerPlugInHostRef h, AudioObjectID o, std::uint32_t n,
                                     const AudioObjectPropertyAddress* a) -> OSStatus {
            for (std::uint32_t i = 0; i < n; ++i) {
                self(h)->changed.emplace_back(o, a[i].mSelector);
            }
            return 0;
        };
        table.CopyFromStorage = [](AudioServerPlugInHostRef h, JVStringRef key, JVStorageValue* out) -> OSStatus {
            *out = JVStorageValue{};
            // A missing key is not an error: the value stays zero-initialised and the status is 0,
            // so the kind has to tell whether anything was found.
            auto it = self(h)->storage.find(key->utf8);
            if (it != self(h)->storage.end()) {
                out->mKind = kJVStorageValueReal;
                out->mReal = it->second;
            }
            return 0;
        };
        // Only the real number is kept, and CopyFromStorage hands it back as that kind. This is
        // enough for the nominal rate, the one stored value the tests look at.
        table.WriteToStorage = [](AudioServerPlugInHostRef h, JVStringRef key, const JVStorageValue* v) -> OSStatus {
            self(h)->storage[key->utf8] = v->mReal;
            return 0;
        };
        table.DeleteFromStorage = [](AudioServerPlugInHostRef, JVStringRef) -> OSStatus { return 0; };
        // Just notes the action. Nothing happens until the test itself calls
        // PerformDeviceConfigurationChange.
        table.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef h, AudioObjectID, std::uint64_t action,
                                                    void*) -> OSStatus {
            self(h)->requests.push_back(action);
            return 0;
        };
    }
    static FakeHost* self(AudioServerPlugInHostRef h) { return reinterpret_cast<FakeHost*>(const_cast<AudioServerPlugInHostInterface*>(h)); }
};

// The tests repeat values from here: the UID that translates to the device, the build string "7"
// and the default rate of 48000.
const DevicePlugInSpec kLoopSpec{"com.jorvale.test", "Test Device", "Jorvale", "com.jorvale.device", "model",
                                 kAudioDeviceTransportTypeVirtual, true, true, "7", 48000.0};

class DevicePlugInTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = makeDevicePlugIn(kLoopSpec);
        ASSERT_EQ(calls().Initialize(driver, &host.table), 0);
    }
    // Fixture members are destroyed only after this runs, so the host is still there while the
    // driver goes away.
    void TearDown() override { calls().Release(driver); }
    // A driver reference points to a pointer to the function table, hence the two dereferences.
    // Each call then takes the reference again as its first argument.
    const AudioServerPlugInDriverInterface& calls() { return **driver; }

    // A string qualifier is passed as the address of the reference and the size of the reference,
    // not of the text. Without one, the size is 0 and the pointer null.
    OSStatus get(AudioObjectID object, AudioObjectPropertyAddress a, std::uint32_t capacity, void* out,
                 std::uint32_t* size, JVStringRef qualifier = nullptr) {
        return calls().GetPropertyData(driver, object, 0, &a, qualifier ? sizeof qualifier : 0,
                                       qualifier ? &qualifier : nullptr, capacity, size, out);
    }
    double rate() {
        double r = 0;
        std::uint32_t size = 0;
        EXPECT_EQ(get(kDevicePlugInDeviceID, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                      8, &r, &size),
                  0);
        return r;
    }
    // Sends the request only; after success the old rate still holds until the host performs the
    // change.
    OSStatus setRate(double r) {
        AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        return calls().SetPropertyData(driver, kDevicePlugInDeviceID, 0, &a, 0, nullptr, sizeof r, &r);
    }

    FakeHost host;
    AudioServerPlugInDriverRef driver = nullptr;
};

TEST_F(DevicePlugInTest, TranslatesItsUIDAndRefusesAMissingQualifier) {
    JVStringRef mine = jv_string_create_cstring("com.jorvale.device");
    JVStringRef other = jv_string_create_cstring("com.jorvale.speaker.device");
    AudioObjectPropertyAddress a{kAudioPlugInPropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID id = 99;
    std::uint32_t size = 0;
    EXPECT_EQ(get(kAudioObjectPlugInObject, a, 4, &id, &size, mine), 0);
    EXPECT_EQ(id, kDevicePlugInDeviceID);
    // An unknown UID is an answer and not an error: the status is 0, and the ID left from the call
    // above is overwritten with 0.
    EXPECT_EQ(get(kAudioObjectPlugInObject, a, 4, &id, &size, other), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(get(kAudioObjectPlugInObject, a, 4, &id, &size), kAudioHardwareBadPropertySizeError);
    jv_string_release(mine);
    jv_string_release(other);
}

TEST_F(DevicePlugInTest, ListsHandOutWholeItemsAndFixedValuesRefuseSmallBuffers) {
    AudioObjectID streams[2] = {0, 0};
    std::uint32_t size = 0;
    AudioObjectPropertyAddress a{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeGlobal, 0};
    // Seven bytes hold one whole ID of 4 bytes with 3 to spare, so one ID and a size of 4 come
    // back with success.
    EXPECT_EQ(get(kDevicePlugInDeviceID, a, 7, streams, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(streams[0], kDevicePlugInInputStreamID);
    EXPECT_EQ(get(kDevicePlugInDeviceID, a, 8, streams, &size), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(streams[1], kDevicePlugInOutputStreamID);
    // On the output scope the same room for two gives only the output stream, now in the first
    // place.
    a.mScope = kAudioObjectPropertyScopeOutput;
    EXPECT_EQ(get(kDevicePlugInDeviceID, a, 8, streams, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(streams[0], kDevicePlugInOutputStreamID);

    double r = 0;
    // A single value cannot be cut to whole items as a list can, so 4 bytes for an 8-byte double
    // are refused.
    EXPECT_EQ(get(kDevicePlugInDeviceID, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, 4,
                  &r, &size),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(DevicePlugInTest, PublishesItsBuildOnlyOnTheGlobalScope) {
    AudioObjectPropertyAddress global{kDriverBuildSelector, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectPropertyAddress input{kDriverBuildSelector, kAudioObjectPropertyScopeInput, 0};
    EXPECT_TRUE(calls().HasProperty(driver, kDevicePlugInDeviceID, 0, &global));
    EXPECT_FALSE(calls().HasProperty(driver, kDevicePlugInDeviceID, 0, &input));
    JVStringRef build = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(get(kDevicePlugInDeviceID, global, sizeof build, &build, &size), 0);
    EXPECT_TRUE(jv_string_equals_cstring(build, "7"));
    // The string handed out belongs to the caller, who has to release it.
    jv_string_release(build);
    EXPECT_EQ(get(kDevicePlugInDeviceID, input, sizeof build, &build, &size), kAudioHardwareUnknownPropertyError);
    // An object the plug-in does not have is reported as a bad object, unlike a known object that
    // lacks the property on the scope asked for.
    EXPECT_EQ(get(9, global, sizeof build, &build, &size), kAudioHardwareBadObjectError);
    EXPECT_FALSE(calls().HasProperty(driver, 9, 0, &global));
}

TEST_F(DevicePlugInTest, RateChangesWaitForTheHostToPerformThem) {
    struct Case {
        double wanted;
        OSStatus status;
        std::size_t requests;
    };
    // Asking for the current rate succeeds with no request, an unsupported rate is refused with
    // none, and a supported new rate succeeds and queues one. The last case must stay last, as the
    // code after the loop uses its request.
    const Case cases[] = {{48000.0, 0, 0}, {32000.0, kAudioHardwareIllegalOperationError, 0}, {44100.0, 0, 1}};
    for (const auto& c : cases) {
        host.requests.clear();
        EXPECT_EQ(setRate(c.wanted), c.status) << c.wanted;
        EXPECT_EQ(host.requests.size(), c.requests) << c.wanted;
        EXPECT_EQ(rate(), 48000.0) << "the rate changes only when the host performs the change";
    }
    // The action number is the wanted rate itself, so performing the change needs no other record
    // of what was asked.
    ASSERT_EQ(host.requests.back(), 44100u);
    // Performing the request is what switches the rate, stores it and tells the host that the
    // property changed.
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver, kDevicePlugInDeviceID, 44100, nullptr), 0);
    EXPECT_EQ(rate(), 44100.0);
    EXPECT_EQ(host.storage["nominal rate"], 44100.0);
    EXPECT_NE(std::find(host.changed.begin(), host.changed.end(),
                        std::make_pair(kDevicePlugInDeviceID, AudioObjectPropertySelector{kAudioDevicePropertyNominalSampleRate})),
              host.changed.end());
    // A rate the device does not have is refused even at this stage and leaves the current one in
    // place.
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver, kDevicePlugInDeviceID, 96000, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(rate(), 44100.0);

    // A new instance starts at the stored rate.
    AudioServerPlugInDriverRef again = makeDevicePlugIn(kLoopSpec);
    ASSERT_EQ((*again)->Initialize(again, &host.table), 0);
    double r = 0;
    std::uint32_t size = 0;
    AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ((*again)->GetPropertyData(again, kDevicePlugInDeviceID, 0, &a, 0, nullptr, 8, &size, &r), 0);
    EXPECT_EQ(r, 44100.0);
    (*again)->Release(again);
}

TEST_F(DevicePlugInTest, StreamFormatsOtherThanStereoFloatAreRefused) {
    AudioStreamBasicDescription f{};
    std::uint32_t size = 0;
    AudioObjectPropertyAddress a{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(get(kDevicePlugInOutputStreamID, a, sizeof f, &f, &size), 0);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    // Both variants start from the format the stream itself reported and change one field, so
    // nothing else can cause the refusal.
    AudioStreamBasicDescription mono = f;
    mono.mChannelsPerFrame = 1;
    EXPECT_EQ(calls().SetPropertyData(driver, kDevicePlugInOutputStreamID, 0, &a, 0, nullptr, sizeof mono, &mono),
              kAudioDeviceUnsupportedFormatError);
    AudioStreamBasicDescription fast = f;
    fast.mSampleRate = 96000;
    EXPECT_EQ(calls().SetPropertyData(driver, kDevicePlugInOutputStreamID, 0, &a, 0, nullptr, sizeof fast, &fast),
              kAudioHardwareIllegalOperationError);
    // This format also has an unsupported rate, yet the status is about the size: the size is
    // checked before the contents.
    EXPECT_EQ(calls().SetPropertyData(driver, kDevicePlugInOutputStreamID, 0, &a, 0, nullptr, 8, &fast),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(DevicePlugInTest, LoopsTheMixBackToTheInputAtTheSameSampleTime) {
    ASSERT_EQ(calls().StartIO(driver, kDevicePlugInDeviceID, 0), 0);
    std::vector<float> mix(2 * 512);
    // The samples run from 1 to 1024 and contain no zero, so silence cannot pass for part of the
    // mix.
    for (std::size_t i = 0; i < mix.size(); ++i) {
        mix[i] = static_cast<float>(i) + 1.0f;
    }
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = 10000;
    ASSERT_EQ(calls().DoIOOperation(driver, kDevicePlugInDeviceID, kDevicePlugInOutputStreamID, 0,
                                    kAudioServerPlugInIOOperationWriteMix, 512, &cycle, mix.data(), nullptr),
              0);
    // Filled with -1 so that each expected value must have been written by the read.
    std::vector<float> in(2 * 512, -1.0f);
    cycle.mInputTime.mSampleTime = 10000;
    calls().DoIOOperation(driver, kDevicePlugInDeviceID, kDevicePlugInInputStreamID, 0,
                          kAudioServerPlugInIOOperationReadInput, 512, &cycle, in.data(), nullptr);
    EXPECT_EQ(in, mix);
    // Reading one frame earlier shifts everything by one frame, or two floats: in[0] and in[1]
    // belong to frame 9999, and in[2] is the left sample of frame 10000, which is mix[0].
    cycle.mInputTime.mSampleTime = 9999;
    calls().DoIOOperation(driver, kDevicePlugInDeviceID, kDevicePlugInInputStreamID, 0,
                          kAudioServerPlugInIOOperationReadInput, 512, &cycle, in.data(), nullptr);
    EXPECT_EQ(in[0], 0.0f) << "a frame never written reads as silence";
    EXPECT_EQ(in[2], mix[0]);

    // A new run never plays back frames of the earlier one.
    ASSERT_EQ(calls().StopIO(driver, kDevicePlugInDeviceID, 0), 0);
    // Stops have to match starts; one more than that is refused.
    EXPECT_EQ(calls().StopIO(driver, kDevicePlugInDeviceID, 0), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(calls().StartIO(driver, kDevicePlugInDeviceID, 0), 0);
    // The buffer still holds the shifted mix from the read above, so the zeros expected below must
    // come from this read.
    cycle.mInputTime.mSampleTime = 10000;
    calls().DoIOOperation(driver, kDevicePlugInDeviceID, kDevicePlugInInputStreamID, 0,
                          kAudioServerPlugInIOOperationReadInput, 512, &cycle, in.data(), nullptr);
    EXPECT_EQ(in, std::vector<float>(2 * 512, 0.0f));
}

TEST_F(DevicePlugInTest, AnswersInterfaceQueriesByUUID) {
    JVUUIDBytes driverInterface{};
    JVUUIDBytes unknown{};
    JVUUIDBytes other{};
    jv_uuid_bytes_parse(kAudioServerPlugInDriverInterfaceUUIDString, &driverInterface);
    jv_uuid_bytes_parse(IUnknownUUIDString, &unknown);
    jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &other);
    void* out = nullptr;
    EXPECT_EQ(calls().QueryInterface(driver, driverInterface, &out), kJVPlugInSOK);
    EXPECT_EQ(out, driver);
    // A successful query adds a reference. It is given back here so that the release in TearDown
    // remains the last one.
    calls().Release(driver);
    EXPECT_EQ(calls().QueryInterface(driver, unknown, &out), kJVPlugInSOK);
    calls().Release(driver);
    // This UUID names the plug-in type and not an interface. The refusal must also clear the
    // result, which still holds the driver from the query before.
    EXPECT_EQ(calls().QueryInterface(driver, other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calls().QueryInterface(driver, other, nullptr), kAudioHardwareIllegalOperationError);
}

// The host clock the plug-in below runs on: the test moves it.
std::atomic<std::uint64_t> testHostNow{0};
// Passed to makeDevicePlugIn as a plain function, which can carry no state of its own, so the time
// it returns is a global.
std::uint64_t testHostClock() noexcept { return testHostNow.load(); }

TEST(DevicePlugInTimeline, ZeroTimeStampsAdvanceAtTheNominalRateOfTheHostClockOverAMinute) {
    // Sixty seconds of device time, the clock read at uneven steps as a busy IO thread would: every
    // stamp comes one period after the last, never ahead of the clock and never a period behind it,
    // and over the minute the sample times advance at the nominal rate of the clock within 20 ppm.
    constexpr double kSeconds = 60.0;
    // Frames between one zero time stamp and the next. The checks below expect exactly this
    // distance, so it has to agree with the plug-in's own period.
    constexpr double kStampFrames = 16384.0;
    for (const double nominal : {44100.0, 48000.0}) {
        SCOPED_TRACE(nominal);
        DevicePlugInSpec spec = kLoopSpec;
        spec.defaultRate = nominal;
        FakeHost host;
        testHostNow = 7'000'000'000'123ull; // far from the origin, as an uptime of about two hours
        AudioServerPlugInDriverRef driver = makeDevicePlugIn(spec, testHostClock);
        const auto& calls = **driver;
        ASSERT_EQ(calls.Initialize(driver, &host.table), 0);
        const std::uint64_t started = testHostNow.load();
        ASSERT_EQ(calls.StartIO(driver, kDevicePlugInDeviceID, 0), 0);

        // In nanoseconds this is about 341333333.3 at 48000 Hz and 371519274.4 at 44100 Hz.
        // Neither is whole, so adding up rounded periods would drift, which the last check looks
        // for.
        const double period = kStampFrames * 1e9 / nominal;
        // The fixed seed gives the same steps on each run.
        std::mt19937 steps(42);
        // The longest step is far shorter than a period of over 340 ms, so the loop sees each
        // stamp and may demand that none is skipped.
        std::uniform_int_distribution<std::uint64_t> step(500'000, 5'000'000); // 0.5 to 5 ms
        double firstSample = -1;
        std::uint64_t firstHost = 0;
        double lastSample = 0;
        std::uint64_t lastHost = 0;
        std::size_t stamps = 0;
        // Two extra periods are added because the newest stamp may lie almost a whole period
        // behind the clock; the stamps themselves then still span the full sixty seconds.
        while (testHostNow.load() - started < static_cast<std::uint64_t>(kSeconds * 1e9) + 2 * period) {
            double sample = -1;
            std::uint64_t hostTime = 0;
            std::uint64_t seed = 0;
            ASSERT_EQ(calls.GetZeroTimeStamp(driver, kDevicePlugInDeviceID, 0, &sample, &hostTime, &seed), 0);
            const std::uint64_t now = testHostNow.load();
            ASSERT_LE(hostTime, now) << "a stamp ahead of the clock";
            ASSERT_LT(static_cast<double>(now - hostTime), period) << "a stamp a whole period behind the clock";
            // The sample time starts at -1, which no stamp has, to mark the first pass. The first
            // stamp ties sample 0 to the moment IO started.
            if (firstSample < 0) {
                firstSample = sample;
                firstHost = hostTime;
                EXPECT_EQ(sample, 0.0);
                EXPECT_EQ(hostTime, started);
            } else if (sample != lastSample) {
                ASSERT_EQ(sample, lastSample + kStampFrames) << "a stamp skipped";
                // Host times are whole nanoseconds, so at 48000 Hz neighbours lie 341333333 or
                // 341333334 apart.
                ASSERT_NEAR(static_cast<double>(hostTime - lastHost), period, 1.0);
                ++stamps;
            } else {
                ASSERT_EQ(hostTime, lastHost) << "one sample time, two host times";
            }
            lastSample = sample;
            lastHost = hostTime;
            testHostNow += step(steps);
        }
        // The first stamp is not counted, so the count times the period is the device time between
        // first and last.
        ASSERT_GE(static_cast<double>(stamps) * period, kSeconds * 1e9);
        // Frames per second of host time. At 48000 Hz the 20 ppm allowed below are 0.96 Hz.
        const double measured = (lastSample - firstSample) / (static_cast<double>(lastHost - firstHost) / 1e9);
        EXPECT_NEAR((measured / nominal - 1.0) * 1e6, 0.0, 20.0) << "ppm against the host clock";
        // The last stamp is where the first one and the nominal rate put it: nothing added up.
        EXPECT_NEAR(static_cast<double>(lastHost - started), lastSample * 1e9 / nominal, 2.0);

        // IO is stopped before the release, and the next rate starts with a new driver and a new
        // host.
        ASSERT_EQ(calls.StopIO(driver, kDevicePlugInDeviceID, 0), 0);
        calls.Release(driver);
    }
}

} // namespace
} // namespace jorvale::platform
