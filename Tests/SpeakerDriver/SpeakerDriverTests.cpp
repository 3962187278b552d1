// The virtual speaker plug-in loaded from its bundle into this process and driven through its interface
// table with a recording host: the property table, statuses, host storage, change reports, the clock and
// the loopback.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioCore/JVLoopback.h"
#include "Platform/AudioHardware/AudioServerPlugIn.h"

namespace {

using namespace std::chrono_literals;

// The plug-in's fixed object ids. 5 belongs to no object, and the tests below use it as the bad
// id.
constexpr AudioObjectID kPlugIn = 1, kBox = 2, kDevice = 3, kInput = 4, kOutput = 8;
constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

// Takes the highest byte first, with shifts of 24, 16, 8 and 0: 0x6A767662 reads "jvvb". Used to
// make failure messages readable.
std::string fourcc(std::uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

// A host that records what the plug-in tells it.
struct RecordingHost {
    // Must stay the first member: the plug-in is given the address of `table`, and self() casts
    // that address back to the whole host.
    AudioServerPlugInHostInterface table{};
    // Guards the recorded state below, since reports and configuration requests can arrive after
    // the call that caused them has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<AudioObjectID, std::uint32_t>> reports; // object, selector
    std::map<std::string, JVStorageValue> storage;
    // Counts the writes since the last clear(), so a test can show that an unchanged value is not
    // written again.
    int storageWrites = 0;
    // The action values as given; for this plug-in they are the wanted rate, such as 48000.
    std::vector<std::uint64_t> configurationRequests;

    static RecordingHost* self(AudioServerPlugInHostRef h) {
        return reinterpret_cast<RecordingHost*>(const_cast<AudioServerPlugInHostInterface*>(h));
    }
    // The callbacks are lambdas without captures, as the table holds plain function pointers; each
    // one finds its host through self().
    RecordingHost() {
        table.mVersion = kAudioServerPlugInDriverInterfaceVersion;
        table.PropertiesChanged = [](AudioServerPlugInHostRef h, AudioObjectID o, std::uint32_t n,
                                     const AudioObjectPropertyAddress* a) -> OSStatus {
            auto* s = self(h);
            std::lock_guard lock(s->mutex);
            // One entry per address, so a single call that reports two properties adds two pairs.
            for (std::uint32_t i = 0; i < n; ++i) s->reports.emplace_back(o, a[i].mSelector);
            s->changed.notify_all();
            return 0;
        };
        table.CopyFromStorage = [](AudioServerPlugInHostRef h, JVStringRef key, JVStorageValue* out) -> OSStatus {
            auto* s = self(h);
            std::lock_guard lock(s->mutex);
            *out = JVStorageValue{};
            // A missing key still answers status 0 and leaves the zeroed value, so it is the value
            // and not the status that tells the plug-in nothing was stored.
            auto it = s->storage.find(std::string(key->utf8, key->byteCount));
            if (it != s->storage.end()) *out = it->second;
            return 0;
        };
        table.WriteToStorage = [](AudioServerPlugInHostRef h, JVStringRef key, const JVStorageValue* v) -> OSStatus {
            auto* s = self(h);
            std::lock_guard lock(s->mutex);
            s->storage[std::string(key->utf8, key->byteCount)] = *v;
            ++s->storageWrites;
            return 0;
        };
        // Records the request and does nothing more. The test plays the host's next step itself by
        // calling PerformDeviceConfigurationChange.
        table.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef h, AudioObjectID, std::uint64_t action,
                                                    void*) -> OSStatus {
            auto* s = self(h);
            std::lock_guard lock(s->mutex);
            s->configurationRequests.push_back(action);
            s->changed.notify_all();
            return 0;
        };
    }
    // Runs before each test. `storage` is left alone, so what one test stores is still there for
    // the next.
    void clear() {
        std::lock_guard lock(mutex);
        reports.clear();
        configurationRequests.clear();
        storageWrites = 0;
    }
    // The predicate runs with the mutex held, so it can read the records directly but must not
    // lock again. On a timeout the result is the predicate's last answer.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    // Takes no lock itself, because waitFor calls it with the mutex already held and a second lock
    // would deadlock.
    bool reported(AudioObjectID o, std::uint32_t selector) {
        for (auto& r : reports)
            if (r.first == o && r.second == selector) return true;
        return false;
    }
};

class SpeakerDriverTest : public ::testing::Test {
protected:
    // Runs once for the suite. All tests share this one plug-in instance, so each has to leave the
    // rate, the running count and the acquired flag as later tests expect them.
    static void SetUpTestSuite() {
        // RTLD_NOW makes a missing symbol fail here, with dlerror's text, instead of at some later
        // call; RTLD_LOCAL keeps the plug-in's symbols from being used to resolve other libraries.
        library_ = ::dlopen(JORVALE_TEST_SPEAKER_DRIVER_OBJECT, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(library_, "NullAudio_Create"));
        ASSERT_NE(factory, nullptr);
        JVUUIDBytes type{};
        jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &type);
        driver_ = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, &type));
        ASSERT_NE(driver_, nullptr);
        // Kept beyond any single test, because the plug-in goes on calling back through this table
        // after Initialize has returned.
        host_ = new RecordingHost;
        ASSERT_EQ((*driver_)->Initialize(driver_, &host_->table), 0);
    }
    void SetUp() override { host_->clear(); }

    // A driver reference points to a pointer to the function table, hence the double dereference.
    const AudioServerPlugInDriverInterface& calls() { return **driver_; }
    // Passes client process id 0 and, by default, no qualifier; `capacity` is in bytes and `size`
    // receives the bytes written.
    OSStatus get(AudioObjectID o, AudioObjectPropertyAddress a, void* out, std::uint32_t capacity,
                 std::uint32_t* size, std::uint32_t qsize = 0, const void* q = nullptr) {
        return calls().GetPropertyData(driver_, o, 0, &a, qsize, q, capacity, size, out);
    }
    OSStatus set(AudioObjectID o, AudioObjectPropertyAddress a, const void* data, std::uint32_t size) {
        return calls().SetPropertyData(driver_, o, 0, &a, 0, nullptr, size, data);
    }
    std::uint32_t u32(AudioObjectID o, std::uint32_t selector, std::uint32_t scope = kGlob) {
        // Starts as 0xDEAD, so a read that succeeds without writing anything does not pass for a
        // plausible 0.
        std::uint32_t v = 0xDEAD, size = 0;
        EXPECT_EQ(get(o, {selector, scope, 0}, &v, 4, &size), 0) << fourcc(selector);
        return v;
    }
    // `capacity` is in bytes, at most the 32 of the buffer. The returned size divided by 4 gives
    // the number of ids, so a short capacity shows how the list is cut.
    std::vector<AudioObjectID> ids(AudioObjectID o, std::uint32_t selector, std::uint32_t capacity,
                                   std::uint32_t scope = kGlob) {
        AudioObjectID buf[8] = {};
        std::uint32_t size = 0;
        EXPECT_EQ(get(o, {selector, scope, 0}, buf, capacity, &size), 0);
        return std::vector<AudioObjectID>(buf, buf + size / 4);
    }
    double rate() {
        double r = 0;
        std::uint32_t size = 0;
        EXPECT_EQ(get(kDevice, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, &r, 8, &size), 0);
        return r;
    }

    // Static because SetUpTestSuite fills them before the first fixture object exists; each test
    // gets a new fixture but the same plug-in.
    static inline void* library_ = nullptr;
    static inline AudioServerPlugInDriverRef driver_ = nullptr;
    static inline RecordingHost* host_ = nullptr;
};

// One row of the property table: what an address answers.
struct Row {
    AudioObjectID object;
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
    bool has;
    OSStatus status;      // of a read with room for 256 bytes
    std::uint32_t size;   // bytes read
    std::int64_t value;   // first 4 bytes as u32; -1: not compared
    const char* text;     // text value, or null
    int settable;         // -1: not compared
};

// The rows describe the plug-in in its initial state: device idle, box acquired and under its
// default name. A test that runs earlier and leaves another state would break them.
TEST_F(SpeakerDriverTest, PropertyTableAnswersEveryAddressAsPublished) {
    const Row rows[] = {
        {kPlugIn, kAudioObjectPropertyClass, kGlob, 0, true, 0, 4, kAudioPlugInClassID, nullptr, 0},
        {kPlugIn, kAudioObjectPropertyBaseClass, kIn, 7, true, 0, 4, kAudioObjectClassID, nullptr, 0},
        {kPlugIn, kAudioObjectPropertyManufacturer, kGlob, 0, true, 0, 8, -1, "Jorvale", 0},
        {kPlugIn, kAudioPlugInPropertyBoxList, kGlob, 0, true, 0, 4, kBox, nullptr, 0},
        {kPlugIn, kAudioPlugInPropertyResourceBundle, kGlob, 0, true, 0, 8, -1, "", 0},
        {kPlugIn, JV_FOURCC('P', 'C', 's', 't'), kGlob, 0, true, kAudioHardwareBadPropertySizeError, 0, -1, nullptr, 1},
        {kPlugIn, kAudioDevicePropertyLatency, kGlob, 0, false, kAudioHardwareUnknownPropertyError, 0, -1, nullptr, -1},
        {kBox, kAudioObjectPropertyClass, kGlob, 0, true, 0, 4, kAudioBoxClassID, nullptr, 0},
        {kBox, kAudioObjectPropertyOwner, kGlob, 0, true, 0, 4, kPlugIn, nullptr, 0},
        {kBox, kAudioObjectPropertyName, kGlob, 0, true, 0, 8, -1, "Jorvale · 无线扬声器", 1},
        {kBox, kAudioObjectPropertyModelName, kGlob, 0, true, 0, 8, -1, "Jorvale · 无线扬声器", 0},
        {kBox, kAudioObjectPropertySerialNumber, kGlob, 0, true, 0, 8, -1, "00000001", 0},
        {kBox, kAudioObjectPropertyFirmwareVersion, kGlob, 0, true, 0, 8, -1, "1.0", 0},
        {kBox, kAudioBoxPropertyBoxUID, kGlob, 0, true, 0, 8, -1, "com.jorvale.speaker.box", 0},
        {kBox, kAudioBoxPropertyTransportType, kGlob, 0, true, 0, 4, kAudioDeviceTransportTypeVirtual, nullptr, 0},
        {kBox, JV_FOURCC('b', 'h', 'a', 'u'), kGlob, 0, true, 0, 4, 1, nullptr, 0},
        {kBox, JV_FOURCC('b', 'h', 'v', 'i'), kGlob, 0, true, 0, 4, 0, nullptr, 0},
        {kBox, kAudioObjectPropertyIdentify, kGlob, 0, true, 0, 4, 0, nullptr, 1},
        {kBox, kAudioBoxPropertyAcquired, kGlob, 0, true, 0, 4, 1, nullptr, 1},
        {kBox, kAudioObjectPropertyOwnedObjects, kGlob, 0, true, 0, 0, -1, nullptr, 0},
        {kDevice, kAudioObjectPropertyClass, kGlob, 0, true, 0, 4, kAudioDeviceClassID, nullptr, 0},
        {kDevice, kAudioObjectPropertyName, kGlob, 0, true, 0, 8, -1, "Jorvale · 无线扬声器", 0},
        {kDevice, kAudioObjectPropertyManufacturer, kGlob, 0, true, 0, 8, -1, "TevraSpeaker", 0},
        {kDevice, kAudioDevicePropertyDeviceUID, kGlob, 0, true, 0, 8, -1, "com.jorvale.speaker.device", 0},
        {kDevice, kAudioDevicePropertyModelUID, kGlob, 0, true, 0, 8, -1, "com.jorvale.speaker.model", 0},
        {kDevice, kAudioObjectPropertyElementName, kGlob, 0, true, 0, 8, -1, "主声道", 0},
        {kDevice, kAudioObjectPropertyElementName, kGlob, 2, true, 0, 8, -1, "右声道", 0},
        {kDevice, kAudioObjectPropertyElementName, kGlob, 3, false, 0, 8, -1, "未命名声道", 0},
        {kDevice, kAudioDevicePropertyTransportType, kGlob, 0, true, 0, 4, kAudioDeviceTransportTypeVirtual, nullptr, 0},
        {kDevice, kAudioDevicePropertyDeviceIsAlive, kGlob, 0, true, 0, 4, 1, nullptr, 0},
        {kDevice, kAudioDevicePropertyDeviceIsRunning, kGlob, 0, true, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyIsHidden, kGlob, 0, true, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyLatency, kIn, 0, true, 0, 4, 512, nullptr, 0},
        {kDevice, kAudioDevicePropertyLatency, kOut, 0, true, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyLatency, kGlob, 0, false, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, kOut, 0, true, 0, 4, 1, nullptr, 0},
        {kDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, kIn, 0, true, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kOut, 0, true, 0, 4, 1, nullptr, 0},
        {kDevice, kAudioDevicePropertySafetyOffset, kIn, 0, true, 0, 4, 0, nullptr, 0},
        {kDevice, kAudioDevicePropertyZeroTimeStampPeriod, kGlob, 0, true, 0, 4, 16384, nullptr, 0},
        {kDevice, kAudioDevicePropertyNominalSampleRate, kGlob, 0, true, 0, 8, -1, nullptr, 1},
        {kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlob, 0, true, 0, 32, -1, nullptr, 0},
        {kDevice, kAudioDevicePropertyStreams, kGlob, 0, true, 0, 8, kInput, nullptr, 0},
        {kDevice, kAudioDevicePropertyStreams, kOut, 0, true, 0, 4, kOutput, nullptr, 0},
        {kDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopePlayThrough, 0, true, 0, 0, -1, nullptr, 0},
        {kDevice, kAudioObjectPropertyOwnedObjects, kIn, 0, true, 0, 4, kInput, nullptr, 0},
        {kDevice, kAudioDevicePropertyPreferredChannelsForStereo, kOut, 0, true, 0, 8, 1, nullptr, 0},
        {kDevice, kAudioDevicePropertyPreferredChannelLayout, kOut, 0, true, 0, 52, 0, nullptr, 0},
        {kDevice, kAudioObjectPropertyControlList, kGlob, 0, true, 0, 0, -1, nullptr, 0},
        {kDevice, kAudioObjectPropertyCustomPropertyInfoList, kGlob, 0, true, 0, 12, JV_FOURCC('j', 'v', 'v', 'b'), nullptr, 0},
        {kDevice, JV_FOURCC('j', 'v', 'v', 'b'), kGlob, 0, true, 0, 8, -1, "33", 0},
        {kDevice, JV_FOURCC('j', 'v', 'v', 'b'), kIn, 0, false, kAudioHardwareUnknownPropertyError, 0, -1, nullptr, -1},
        {kDevice, kAudioObjectPropertyCustomPropertyInfoList, kOut, 0, false, kAudioHardwareUnknownPropertyError, 0, -1, nullptr, -1},
        {kDevice, kAudioBoxPropertyAcquired, kGlob, 0, false, kAudioHardwareUnknownPropertyError, 0, -1, nullptr, -1},
        {kInput, kAudioObjectPropertyName, kGlob, 0, true, 0, 8, -1, "内部播放采集", 0},
        {kOutput, kAudioObjectPropertyName, kGlob, 0, true, 0, 8, -1, "移动端扬声器播放", 0},
        {kInput, kAudioStreamPropertyDirection, kGlob, 0, true, 0, 4, 1, nullptr, 0},
        {kOutput, kAudioStreamPropertyDirection, kGlob, 0, true, 0, 4, 0, nullptr, 0},
        {kInput, kAudioStreamPropertyTerminalType, kGlob, 0, true, 0, 4, JV_FOURCC('l', 'i', 'n', 'e'), nullptr, 0},
        {kOutput, kAudioStreamPropertyTerminalType, kGlob, 0, true, 0, 4, JV_FOURCC('s', 'p', 'k', 'r'), nullptr, 0},
        {kInput, kAudioStreamPropertyStartingChannel, kGlob, 0, true, 0, 4, 1, nullptr, 0},
        {kOutput, kAudioStreamPropertyIsActive, kGlob, 0, true, 0, 4, 1, nullptr, 1},
        {kInput, kAudioStreamPropertyVirtualFormat, kGlob, 0, true, 0, 40, -1, nullptr, 1},
        {kOutput, kAudioStreamPropertyAvailablePhysicalFormats, kGlob, 0, true, 0, 112, -1, nullptr, 0},
        {kInput, kAudioDevicePropertyNominalSampleRate, kGlob, 0, false, kAudioHardwareUnknownPropertyError, 0, -1, nullptr, -1},
    };
    for (const Row& row : rows) {
        // Names the row in each failure below it, as object, selector, scope and element.
        SCOPED_TRACE(std::to_string(row.object) + " " + fourcc(row.selector) + " " + fourcc(row.scope) + " " +
                     std::to_string(row.element));
        AudioObjectPropertyAddress a{row.selector, row.scope, row.element};
        // Checked apart from the read, since the two may differ: latency in the global scope is
        // not announced, yet reading it succeeds with 0.
        EXPECT_EQ(calls().HasProperty(driver_, row.object, 0, &a) != 0, row.has);
        // Aligned for the pointers and doubles that some properties return; 256 bytes leave room
        // beyond the largest row, 112.
        alignas(8) std::uint8_t buffer[256] = {};
        std::uint32_t size = 0;
        OSStatus status = calls().GetPropertyData(driver_, row.object, 0, &a, 0, nullptr, sizeof buffer, &size, buffer);
        EXPECT_EQ(status, row.status);
        // A refused read has no size, value or text to compare.
        if (status != 0) continue;
        EXPECT_EQ(size, row.size);
        // The announced size must equal the bytes just read, since a host allocates its buffer
        // from this answer.
        std::uint32_t sizeQuery = 0;
        EXPECT_EQ(calls().GetPropertyDataSize(driver_, row.object, 0, &a, 0, nullptr, &sizeQuery), 0);
        EXPECT_EQ(sizeQuery, row.size);
        // For lists this compares the first entry: the global stream list of 8 bytes starts with
        // kInput, and the custom property list with its first selector.
        if (row.value >= 0) {
            std::uint32_t v = 0;
            std::memcpy(&v, buffer, 4);
            EXPECT_EQ(v, static_cast<std::uint32_t>(row.value));
        }
        if (row.text != nullptr) {
            JVStringRef s = nullptr;
            // A text property returns a reference that the reader owns, so it is copied out of the
            // buffer and released after the comparison.
            std::memcpy(&s, buffer, sizeof s);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::string(s->utf8, s->byteCount), row.text);
            jv_string_release(s);
        }
        if (row.settable >= 0) {
            // 9 is neither of the two valid answers, so an untouched output would fail the
            // comparison.
            std::uint8_t settable = 9;
            EXPECT_EQ(calls().IsPropertySettable(driver_, row.object, 0, &a, &settable), 0);
            EXPECT_EQ(settable, row.settable);
        }
    }
}

TEST_F(SpeakerDriverTest, InterfaceAndObjectStatusesAreFourCharacterCodes) {
    JVUUIDBytes unknown{}, driverUUID{}, other{};
    jv_uuid_bytes_parse(IUnknownUUIDString, &unknown);
    jv_uuid_bytes_parse(kAudioServerPlugInDriverInterfaceUUIDString, &driverUUID);
    jv_uuid_bytes_parse("00000000-1111-2222-3333-444444444444", &other);
    void* out = nullptr;
    EXPECT_EQ(calls().QueryInterface(driver_, unknown, &out), 0);
    EXPECT_EQ(out, driver_);
    // Each successful QueryInterface adds a reference, so each one is paired with a Release to
    // leave the shared plug-in's count as it was.
    calls().Release(driver_);
    EXPECT_EQ(calls().QueryInterface(driver_, driverUUID, &out), 0);
    calls().Release(driver_);
    EXPECT_EQ(calls().QueryInterface(driver_, other, &out), E_NOINTERFACE);
    EXPECT_EQ(calls().QueryInterface(driver_, unknown, nullptr), kAudioHardwareIllegalOperationError);
    // The address of a plain int stands for a foreign driver reference. The plug-in has to
    // recognise it by comparing pointers, as there is no function table behind it.
    int foreign = 0;
    EXPECT_EQ(calls().QueryInterface(&foreign, unknown, &out), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().AddRef(&foreign), 0u);

    auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(library_, "NullAudio_Create"));
    // The factory makes an instance for the plug-in type alone; any other type gives null rather
    // than an error status.
    EXPECT_EQ(factory(nullptr, &other), nullptr);

    AudioObjectID created = 0;
    EXPECT_EQ(calls().CreateDevice(driver_, nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(calls().DestroyDevice(driver_, kDevice), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(calls().AddDeviceClient(driver_, kDevice, nullptr), 0);
    // A valid id of the wrong kind is refused like an unknown one: client and IO calls want the
    // device, not the box.
    EXPECT_EQ(calls().AddDeviceClient(driver_, kBox, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().StartIO(driver_, kBox, 0), kAudioHardwareBadObjectError);

    AudioObjectPropertyAddress a{kAudioObjectPropertyClass, kGlob, 0};
    std::uint32_t v = 0, size = 0;
    // Object 5 exists nowhere, so a read reports a bad object while HasProperty, which has no
    // status, just answers no.
    EXPECT_EQ(calls().GetPropertyData(driver_, 5, 0, &a, 0, nullptr, 4, &size, &v), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls().HasProperty(driver_, 5, 0, &a), 0);
    EXPECT_EQ(calls().GetPropertyData(driver_, kDevice, 0, nullptr, 0, nullptr, 4, &size, &v),
              kAudioHardwareIllegalOperationError);
    // A class id needs 4 bytes and 2 are offered, so the read fails instead of returning part of
    // the value.
    EXPECT_EQ(calls().GetPropertyData(driver_, kDevice, 0, &a, 0, nullptr, 2, &size, &v),
              kAudioHardwareBadPropertySizeError);
    AudioObjectPropertyAddress build{JV_FOURCC('j', 'v', 'v', 'b'), kGlob, 0};
    JVStringRef text = jv_string_create_cstring("34");
    // Writing the build text is refused with another status than writing the manufacturer below,
    // although both properties can be read.
    EXPECT_EQ(calls().SetPropertyData(driver_, kDevice, 0, &build, 0, nullptr, sizeof text, &text),
              kAudioHardwareIllegalOperationError);
    jv_string_release(text);
    AudioObjectPropertyAddress lmak{kAudioObjectPropertyManufacturer, kGlob, 0};
    EXPECT_EQ(set(kDevice, lmak, &v, 4), kAudioHardwareUnknownPropertyError);
}

TEST_F(SpeakerDriverTest, TranslationsTakeATextQualifierOfExactlyOneReference) {
    struct Case {
        std::uint32_t selector;
        const char* uid;
        AudioObjectID expected;
    };
    // UIDs are compared whole and by kind: "device2" merely begins like the real UID, and the
    // box's UID is no device, so both give 0. Not finding an object is still a success.
    const Case cases[] = {{kAudioPlugInPropertyTranslateUIDToDevice, "com.jorvale.speaker.device", kDevice},
                          {kAudioPlugInPropertyTranslateUIDToDevice, "com.jorvale.speaker.device2", 0},
                          {kAudioPlugInPropertyTranslateUIDToDevice, "com.jorvale.speaker.box", 0},
                          {kAudioPlugInPropertyTranslateUIDToBox, "com.jorvale.speaker.box", kBox}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        JVStringRef uid = jv_string_create_cstring(c.uid);
        // Starts at 99, so that a 0 for an unknown UID must have been written by the plug-in.
        AudioObjectID out = 99;
        std::uint32_t size = 0;
        // The qualifier is the string reference itself, so its size is that of a pointer and not
        // the length of the text.
        EXPECT_EQ(get(kPlugIn, {c.selector, kGlob, 0}, &out, 4, &size, sizeof uid, &uid), 0);
        EXPECT_EQ(out, c.expected);
        // A qualifier of another length is never dereferenced.
        EXPECT_EQ(get(kPlugIn, {c.selector, kGlob, 0}, &out, 4, &size, 4, &uid), kAudioHardwareBadPropertySizeError);
        jv_string_release(uid);
    }
    AudioObjectID out = 0;
    std::uint32_t size = 0;
    // With no qualifier at all there is nothing to translate, which counts as a wrong size too.
    EXPECT_EQ(get(kPlugIn, {kAudioPlugInPropertyTranslateUIDToDevice, kGlob, 0}, &out, 4, &size),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(SpeakerDriverTest, AcquiredFlagPublishesTheDeviceAndPersistsInHostStorage) {
    // A capacity of 4 bytes holds one id, so the list is cut to the box without an error; 8 bytes
    // hold both.
    EXPECT_EQ(ids(kPlugIn, kAudioObjectPropertyOwnedObjects, 4), (std::vector<AudioObjectID>{kBox}));
    EXPECT_EQ(ids(kPlugIn, kAudioObjectPropertyOwnedObjects, 8), (std::vector<AudioObjectID>{kBox, kDevice}));
    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList, 16), (std::vector<AudioObjectID>{kDevice}));
    AudioObjectID small[1];
    std::uint32_t size = 0;
    // Less than one whole id is an error, unlike a list that is cut at an id boundary.
    EXPECT_EQ(get(kBox, {kAudioBoxPropertyDeviceList, kGlob, 0}, small, 2, &size), kAudioHardwareBadPropertySizeError);

    std::uint32_t one = 1, zero = 0;
    // The box is already acquired, so this set succeeds but must neither write to storage nor
    // report a change.
    EXPECT_EQ(set(kBox, {kAudioBoxPropertyAcquired, kGlob, 0}, &one, 4), 0); // unchanged
    EXPECT_EQ(host_->storageWrites, 0);
    EXPECT_TRUE(host_->reports.empty());
    EXPECT_EQ(set(kBox, {kAudioBoxPropertyAcquired, kGlob, 0}, &one, 2), kAudioHardwareBadPropertySizeError);

    EXPECT_EQ(set(kBox, {kAudioBoxPropertyAcquired, kGlob, 0}, &zero, 4), 0);
    {
        // The box's own two reports and the stored flag must be there as soon as the set returns;
        // the lock is for reports that may still be arriving.
        std::lock_guard lock(host_->mutex);
        EXPECT_TRUE(host_->reported(kBox, kAudioBoxPropertyAcquired));
        EXPECT_TRUE(host_->reported(kBox, kAudioBoxPropertyDeviceList));
        EXPECT_EQ(host_->storage["box acquired"].mKind, static_cast<std::uint32_t>(kJVStorageValueBoolean));
        EXPECT_EQ(host_->storage["box acquired"].mInteger, 0);
    }
    // The plug-in's device list report may come after the set has returned, so it is waited for
    // instead of checked at once.
    EXPECT_TRUE(host_->waitFor([] { return host_->reported(kPlugIn, kAudioPlugInPropertyDeviceList); }));
    EXPECT_TRUE(ids(kPlugIn, kAudioPlugInPropertyDeviceList, 16).empty());
    EXPECT_EQ(ids(kPlugIn, kAudioObjectPropertyOwnedObjects, 8), (std::vector<AudioObjectID>{kBox}));
    // Giving up the box takes the device out of the lists, but its object stays readable for a
    // caller that still knows the id.
    EXPECT_EQ(u32(kDevice, kAudioObjectPropertyClass), kAudioDeviceClassID); // the device still answers

    // A reload finds the stored flag.
    ASSERT_EQ(calls().Initialize(driver_, &host_->table), 0);
    EXPECT_TRUE(ids(kPlugIn, kAudioPlugInPropertyDeviceList, 16).empty());
    // Puts the flag back, both in the plug-in and in the host's storage, for the tests that
    // follow.
    EXPECT_EQ(set(kBox, {kAudioBoxPropertyAcquired, kGlob, 0}, &one, 4), 0);
    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList, 16), (std::vector<AudioObjectID>{kDevice}));
}

TEST_F(SpeakerDriverTest, BoxNameAndIdentifyAreReportedAsTheyChange) {
    JVStringRef name = jv_string_create_cstring("客厅");
    EXPECT_EQ(set(kBox, {kAudioObjectPropertyName, kGlob, 0}, &name, sizeof name), 0);
    // The caller's reference is dropped right after the set, so reading the name back shows that
    // the plug-in does not depend on it.
    jv_string_release(name);
    JVStringRef back = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(get(kBox, {kAudioObjectPropertyName, kGlob, 0}, &back, 8, &size), 0);
    EXPECT_EQ(std::string(back->utf8, back->byteCount), "客厅");
    jv_string_release(back);
    JVStringRef none = nullptr;
    // A null name is refused rather than taken as a request to clear the name.
    EXPECT_EQ(set(kBox, {kAudioObjectPropertyName, kGlob, 0}, &none, sizeof none), kAudioHardwareIllegalOperationError);
    std::uint32_t v = 1;
    EXPECT_EQ(set(kBox, {kAudioObjectPropertyIdentify, kGlob, 0}, &v, 4), 0);
    {
        std::lock_guard lock(host_->mutex);
        EXPECT_TRUE(host_->reported(kBox, kAudioObjectPropertyName));
        // The identify report must not be there yet when the set returns, unlike the name's; it is
        // then awaited below.
        EXPECT_FALSE(host_->reported(kBox, kAudioObjectPropertyIdentify));
    }
    EXPECT_TRUE(host_->waitFor([] { return host_->reported(kBox, kAudioObjectPropertyIdentify); }));
    ASSERT_EQ(calls().Initialize(driver_, &host_->table), 0); // the default name again
    ASSERT_EQ(get(kBox, {kAudioObjectPropertyName, kGlob, 0}, &back, 8, &size), 0);
    EXPECT_EQ(std::string(back->utf8, back->byteCount), "Jorvale · 无线扬声器");
    jv_string_release(back);
}

TEST_F(SpeakerDriverTest, RateChangesGoThroughAConfigurationChangeRequest) {
    // The steps below rely on this starting rate: 44100 must count as no change and 48000 as a
    // real one.
    ASSERT_EQ(rate(), 44100.0);
    double wanted = 32000;
    // The device offers two rates, so its list takes 32 bytes with one 16-byte range each, and
    // 32000 is not among them.
    EXPECT_EQ(set(kDevice, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, &wanted, 8),
              kAudioHardwareIllegalOperationError);
    // The same unsupported value with a wrong size gives the size error, so the size is judged
    // before the value.
    EXPECT_EQ(set(kDevice, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, &wanted, 4),
              kAudioHardwareBadPropertySizeError);
    wanted = 44100;
    EXPECT_EQ(set(kDevice, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, &wanted, 8), 0);
    // Setting the current rate succeeds without a report, just like an unchanged acquired flag.
    EXPECT_TRUE(host_->reports.empty());

    AudioStreamBasicDescription format{};
    std::uint32_t size = 0;
    // Starts from the current valid format, so each variant below is wrong in a single field.
    ASSERT_EQ(get(kOutput, {kAudioStreamPropertyVirtualFormat, kGlob, 0}, &format, 40, &size), 0);
    AudioStreamBasicDescription mono = format;
    mono.mChannelsPerFrame = 1;
    // A wrong layout and a wrong rate give different statuses: unsupported format for one channel,
    // illegal operation for 96000.
    EXPECT_EQ(set(kOutput, {kAudioStreamPropertyVirtualFormat, kGlob, 0}, &mono, 40), kAudioDeviceUnsupportedFormatError);
    AudioStreamBasicDescription fast = format;
    fast.mSampleRate = 96000;
    EXPECT_EQ(set(kOutput, {kAudioStreamPropertyVirtualFormat, kGlob, 0}, &fast, 40), kAudioHardwareIllegalOperationError);

    wanted = 48000;
    // Accepting the set does not change the rate yet. It stays at 44100 until the host has
    // received the request and calls PerformDeviceConfigurationChange.
    EXPECT_EQ(set(kDevice, {kAudioDevicePropertyNominalSampleRate, kGlob, 0}, &wanted, 8), 0);
    EXPECT_TRUE(host_->reported(kDevice, kAudioDevicePropertyNominalSampleRate));
    EXPECT_EQ(rate(), 44100.0);
    ASSERT_TRUE(host_->waitFor([] { return !host_->configurationRequests.empty(); }));
    EXPECT_EQ(host_->configurationRequests, (std::vector<std::uint64_t>{48000}));
    // The action carries the rate as an integer, so an unsupported number is refused here as well
    // and leaves the old rate in place.
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver_, kDevice, 32000, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(rate(), 44100.0);
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver_, kDevice, 48000, nullptr), 0);
    EXPECT_EQ(rate(), 48000.0);
    // The streams follow the device: the input's physical format shows the new rate although no
    // stream was set.
    ASSERT_EQ(get(kInput, {kAudioStreamPropertyPhysicalFormat, kGlob, 0}, &format, 40, &size), 0);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    // 9 is the float flag 1 plus the packed flag 8, and 8 bytes per frame are two channels of
    // 4-byte samples.
    EXPECT_EQ(format.mFormatFlags, 9u);
    EXPECT_EQ(format.mBytesPerFrame, 8u);
}

// The host time between two consecutive zero time stamps, once the stamp advances.
double zeroTimeStampPeriodNS(const AudioServerPlugInDriverInterface& calls, AudioServerPlugInDriverRef driver) {
    double s0 = 0, s1 = 0;
    std::uint64_t h0 = 0, h1 = 0, seed = 0;
    calls.GetZeroTimeStamp(driver, kDevice, 0, &s0, &h0, &seed);
    // A period lasts about 0.37 s at 44100, so 3 s leave room for several of them before the loop
    // gives up.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
        std::this_thread::sleep_for(5ms);
        calls.GetZeroTimeStamp(driver, kDevice, 0, &s1, &h1, &seed);
    } while (s1 == s0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(seed, 1u);
    // Stamps fall on whole periods: 0, 16384, 32768 and so on.
    EXPECT_EQ(std::fmod(s1, 16384.0), 0.0);
    // Divides by the number of periods passed, so a poll that wakes late stays right: a step of
    // 32768 samples has its host time halved.
    return static_cast<double>(h1 - h0) / ((s1 - s0) / 16384.0);
}

TEST_F(SpeakerDriverTest, ZeroTimeStampsAdvanceOnePeriodAtATimeAtTheNominalRate) {
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    double s = -1;
    std::uint64_t h = 0, seed = 0;
    ASSERT_EQ(calls().GetZeroTimeStamp(driver_, kDevice, 0, &s, &h, &seed), 0);
    // The start anchors the clock at sample time 0, so a stamp taken at once must lie within the
    // first two periods.
    EXPECT_LT(s, 16384.0 * 2);
    // Ends with 44100, which puts the shared plug-in back at its initial rate.
    for (double wantedRate : {48000.0, 44100.0}) {
        SCOPED_TRACE(wantedRate);
        // Changes the rate while IO runs and without a prior request, as the host's call alone
        // makes the change.
        ASSERT_EQ(calls().PerformDeviceConfigurationChange(driver_, kDevice, static_cast<std::uint64_t>(wantedRate),
                                                           nullptr),
                  0);
        // One period is about 341,333,333 ns at 48000 and 371,519,274 ns at 44100; the 2 ns allow
        // for rounding of the host times.
        EXPECT_NEAR(zeroTimeStampPeriodNS(calls(), driver_), 16384.0 / wantedRate * 1e9, 2.0);
    }
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
}

TEST_F(SpeakerDriverTest, InputIsTheMixFiveHundredTwelveFramesLater) {
    ASSERT_EQ(u32(kDevice, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    // The second start raises the running count to 2, so the device goes idle after the second
    // stop and not after the first.
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    EXPECT_EQ(u32(kDevice, kAudioDevicePropertyDeviceIsRunning), 1u);
    std::uint8_t will = 0, inPlace = 0;
    for (std::uint32_t op : {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
        EXPECT_EQ(calls().WillDoIOOperation(driver_, kDevice, 0, op, &will, &inPlace), 0);
        EXPECT_EQ(will, 1);
        EXPECT_EQ(inPlace, 1);
    }
    // The plug-in declines operations other than reading input and writing the mix, and it must
    // cope with a null in-place pointer.
    EXPECT_EQ(calls().WillDoIOOperation(driver_, kDevice, 0, kAudioServerPlugInIOOperationMixOutput, &will, nullptr), 0);
    EXPECT_EQ(will, 0);

    std::vector<float> mix(2 * 512);
    // Each sample is distinct, not zero and exact in a float, since the divisor is a power of two.
    // Shifted or swapped samples therefore show up, and plain equality works.
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<float>(i + 1) / 4096.0f;
    AudioServerPlugInIOCycleInfo cycle{};
    // The mix covers output frames 10000 to 10511.
    cycle.mOutputTime.mSampleTime = 10000;
    ASSERT_EQ(calls().DoIOOperation(driver_, kDevice, kOutput, 0, kAudioServerPlugInIOOperationWriteMix, 512, &cycle,
                                    mix.data(), nullptr),
              0);
    // The stream id is checked too: 5 is neither the input nor the output stream.
    EXPECT_EQ(calls().DoIOOperation(driver_, kDevice, 5, 0, kAudioServerPlugInIOOperationWriteMix, 512, &cycle,
                                    mix.data(), nullptr),
              kAudioHardwareBadObjectError);
    // Filled with -1, so frames that the read leaves untouched differ from both silence and the
    // mix.
    std::vector<float> in(2 * 512, -1.0f);
    // Input lags output by the 512 frames that the property table gives as input latency: 10512 -
    // 512 = 10000, the first frame written.
    cycle.mInputTime.mSampleTime = 10512;
    ASSERT_EQ(calls().DoIOOperation(driver_, kDevice, kInput, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle,
                                    in.data(), nullptr),
              0);
    EXPECT_EQ(in, mix);
    // One frame earlier asks for output frame 9999, which was not written. Both of its channels
    // read 0, and mix[0] moves to index 2, the second stereo frame.
    cycle.mInputTime.mSampleTime = 10511;
    calls().DoIOOperation(driver_, kDevice, kInput, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle, in.data(),
                          nullptr);
    EXPECT_EQ(in[0], 0.0f);
    EXPECT_EQ(in[1], 0.0f);
    EXPECT_EQ(in[2], mix[0]);

    // The second start did not reset the ring; a stop to 0 and a new start do.
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
    // One of the two starts is still open, so the device must go on reporting that it runs.
    EXPECT_EQ(u32(kDevice, kAudioDevicePropertyDeviceIsRunning), 1u);
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
    // A stop without a matching start is refused, so the count cannot drop below 0.
    EXPECT_EQ(calls().StopIO(driver_, kDevice, 0), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(u32(kDevice, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    // The same read that returned the mix before must now give silence, because this start took
    // the count from 0.
    cycle.mInputTime.mSampleTime = 10512;
    calls().DoIOOperation(driver_, kDevice, kInput, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle, in.data(),
                          nullptr);
    EXPECT_EQ(in, std::vector<float>(2 * 512, 0.0f));
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
}

// Only the start that takes the count from 0 resets the ring and the clock: start, start, write, stop,
// start leaves the frames readable and the zero time stamps counting from the first anchor.
TEST_F(SpeakerDriverTest, AStartWhileRunningKeepsTheRingAndTheAnchor) {
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    // Keeps the count above 0 through the stop and start below, which take it from 2 to 1 and back
    // to 2.
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    std::vector<float> mix(2 * 512);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<float>(i + 1) / 4096.0f;
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = 20000;
    ASSERT_EQ(calls().DoIOOperation(driver_, kDevice, kOutput, 0, kAudioServerPlugInIOOperationWriteMix, 512, &cycle,
                                    mix.data(), nullptr),
              0);
    // The clock has left its first period, so a new anchor would show as sample time 0.
    double before = 0;
    std::uint64_t host = 0, seed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(5ms);
        calls().GetZeroTimeStamp(driver_, kDevice, 0, &before, &host, &seed);
    } while (before < 16384.0 && std::chrono::steady_clock::now() < deadline);
    // The comparison below means something just when the clock has moved: with `before` at 0, a
    // reset clock would pass as well.
    ASSERT_GE(before, 16384.0);

    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
    ASSERT_EQ(calls().StartIO(driver_, kDevice, 0), 0);
    double after = 0;
    ASSERT_EQ(calls().GetZeroTimeStamp(driver_, kDevice, 0, &after, &host, &seed), 0);
    // A start that anchored the clock anew would give 0 here, below the 16384 or more read before.
    EXPECT_GE(after, before);
    std::vector<float> in(2 * 512, -1.0f);
    // 20512 - 512 = 20000, the first frame written before the stop and start, so equality shows
    // that the ring was kept.
    cycle.mInputTime.mSampleTime = 20512;
    ASSERT_EQ(calls().DoIOOperation(driver_, kDevice, kInput, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle,
                                    in.data(), nullptr),
              0);
    EXPECT_EQ(in, mix);
    // Two stops balance the two starts still open and leave the shared device idle.
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
    ASSERT_EQ(calls().StopIO(driver_, kDevice, 0), 0);
}

} // namespace
