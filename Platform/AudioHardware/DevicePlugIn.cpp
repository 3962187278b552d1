/*
 * Implements a virtual stereo output device with an optional input, as a table of driver functions
 * that a host calls. makeDevicePlugIn creates the state, and the functions that need it get it
 * back from the driver reference through self(). Property queries all end in lookup(), which
 * builds a Value that getSize and getData then hand out. A rate change takes two steps: setData
 * asks the host through requestRate, and the host calls back performChange, which stores the rate
 * and reports it. For audio, startIO anchors the clock, zeroTimeStamp derives stamps from that
 * anchor, and doIO moves frames through a ring indexed by sample time.
 */
#include "Platform/AudioHardware/DevicePlugIn.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace jorvale::platform {

namespace {

// About 1.37 s at 48 kHz. Frames 65536 apart share a slot, so an input read further behind the
// output than this finds newer frames there and yields silence.
constexpr std::uint32_t kRingFrames = 65536;
constexpr std::uint32_t kChannels = 2;
// A new stamp comes every 16384 frames, about 341 ms at 48 kHz and 372 ms at 44.1 kHz.
constexpr std::uint32_t kZeroTimeStampPeriod = 16384;
constexpr AudioObjectID kPlugInID = kAudioObjectPlugInObject;

// State of one plug-in, freed by release() with the last reference. The mutex guards refCount and
// ioCount; rate and anchorHostTime are atomic because zeroTimeStamp reads them without the lock.
struct DevicePlugIn {
    AudioServerPlugInDriverInterface* table = nullptr; // first member: the driver reference points here
    // A copy of the caller's spec, but texts it points to are not copied and must outlive the
    // plug-in.
    DevicePlugInSpec spec{};
    // Null until initialize() is called, so code that notifies the host or asks it for something
    // checks first.
    AudioServerPlugInHostRef host = nullptr;

    std::mutex mutex;
    // Starts at 1 for the reference that makeDevicePlugIn returns.
    std::uint32_t refCount = 1;
    std::atomic<double> rate{48000.0};
    // Starts not yet matched by a stop; the device counts as running while this is above 0.
    std::uint64_t ioCount = 0;
    // Host time of sample 0 of the current run, set by the first startIO.
    std::atomic<std::uint64_t> anchorHostTime{0};
    DevicePlugInClock clock = nullptr;

    // Loopback ring, written and read on the same IO thread.
    std::vector<float> ring = std::vector<float>(static_cast<std::size_t>(kRingFrames) * kChannels);
    // Frame index + 1 for each slot, 0 when empty. Frame 70000 lies in slot 4464 with stamp 70001,
    // so the stamp tells it apart from frame 4464, whose stamp would be 4465.
    std::vector<std::uint64_t> stamps = std::vector<std::uint64_t>(kRingFrames);
};

// The driver reference is the address of the DevicePlugIn itself, which works because table is its
// first member. Any other pointer passed in would be taken for one unchecked.
DevicePlugIn* self(void* driver) {
    auto* plugIn = static_cast<DevicePlugIn*>(driver);
    return plugIn;
}

// Default clock, in the same unit and on the same clock as the server's host ticks, so the stamps
// can be compared directly with the server's current time.
std::uint64_t hostNowNS() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Interleaved stereo floats: 2 channels of 4 bytes make 8 bytes per frame, and PCM has one frame
// per packet. Only the sample rate varies.
AudioStreamBasicDescription formatAt(double rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = kChannels;
    f.mBitsPerChannel = 32;
    return f;
}

// Exact comparison is fine, as a double holds both rates exactly, and NaN fails it. Another rate
// would also have to be added to performChange and to the lists in lookup().
bool validRate(double rate) { return rate == 44100.0 || rate == 48000.0; }

// Without an input in the spec, the input stream's id is unknown, just like an arbitrary number.
bool objectKnown(const DevicePlugIn* p, AudioObjectID id) {
    return id == kPlugInID || id == kDevicePlugInDeviceID || id == kDevicePlugInOutputStreamID ||
           (id == kDevicePlugInInputStreamID && p->spec.hasInput);
}

// The value of one property, written into a small buffer, with its kind.
struct Value {
    // The kind decides how getData delivers the value: fixed must fit whole, a list may be cut to
    // whole items, and text becomes a new string object.
    enum class Kind { none, fixed, list, text } kind = Kind::none;
    std::vector<std::uint8_t> bytes;
    // Borrowed from the spec or a literal, not owned; used only for the text kind.
    const char* text = nullptr;
    bool settable = false;

    // Copies the raw bytes, so T must be trivially copyable. An array works too: two 32-bit
    // numbers become 8 bytes.
    template <typename T>
    static Value of(const T& v, bool settable = false) {
        Value out;
        out.kind = Kind::fixed;
        out.bytes.resize(sizeof v);
        std::memcpy(out.bytes.data(), &v, sizeof v);
        out.settable = settable;
        return out;
    }
    template <typename T>
    static Value listOf(const std::vector<T>& items) {
        Value out;
        out.kind = Kind::list;
        out.bytes.resize(items.size() * sizeof(T));
        // An empty vector may have a null data pointer, which memcpy must not get even for 0
        // bytes.
        if (!items.empty()) {
            std::memcpy(out.bytes.data(), items.data(), out.bytes.size());
        }
        return out;
    }
    static Value textOf(const char* t) {
        Value out;
        out.kind = Kind::text;
        out.text = t;
        return out;
    }
    // Sizes by which getData cuts a list. The default suits lists of object ids; a new list
    // property with larger items needs a case here, or a short buffer could end in the middle of
    // an item.
    static std::uint32_t itemSize(AudioObjectPropertySelector selector) {
        switch (selector) {
        case kAudioDevicePropertyAvailableNominalSampleRates:
            return sizeof(AudioValueRange);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            return sizeof(AudioStreamRangedDescription);
        case kAudioObjectPropertyCustomPropertyInfoList:
            return sizeof(AudioServerPlugInCustomPropertyInfo);
        default:
            return 4;
        }
    }
};

// The global scope gives both streams, input first, while the input and output scopes each leave
// out the other direction.
std::vector<AudioObjectID> streamsFor(const DevicePlugIn* p, AudioObjectPropertyScope scope) {
    std::vector<AudioObjectID> out;
    if (p->spec.hasInput && scope != kAudioObjectPropertyScopeOutput) {
        out.push_back(kDevicePlugInInputStreamID);
    }
    if (scope != kAudioObjectPropertyScopeInput) {
        out.push_back(kDevicePlugInOutputStreamID);
    }
    return out;
}

// Looks up a property; qualifier text is needed only by 'uidd'. Status in `status` when the object
// does not have the property.
Value lookup(DevicePlugIn* p, AudioObjectID object, const AudioObjectPropertyAddress& a, JVStringRef qualifierText,
             bool qualifierPresent, OSStatus& status) {
    status = 0;
    const double rate = p->rate.load();
    // Properties that do not depend on the kind of object come first. Whatever is not answered
    // here goes on to the switch for its object, and from there to the unknown-property status at
    // the end.
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return Value::of<std::uint32_t>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return Value::of<std::uint32_t>(object == kPlugInID                ? kAudioPlugInClassID
                                        : object == kDevicePlugInDeviceID ? kAudioDeviceClassID
                                                                          : kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
        // Ownership forms a chain: streams belong to the device, the device to the plug-in, and
        // the plug-in to nothing, which is 0.
        return Value::of<std::uint32_t>(object == kPlugInID ? 0u : object == kDevicePlugInDeviceID ? kPlugInID
                                                                                                  : kDevicePlugInDeviceID);
    case kAudioObjectPropertyManufacturer:
        if (object == kPlugInID || object == kDevicePlugInDeviceID) {
            return Value::textOf(p->spec.manufacturer);
        }
        break;
    default:
        break;
    }
    if (object == kPlugInID) {
        switch (a.mSelector) {
        case kAudioObjectPropertyOwnedObjects:
        case kAudioPlugInPropertyDeviceList:
            return Value::listOf<std::uint32_t>({kDevicePlugInDeviceID});
        case kAudioPlugInPropertyBoxList:
            return Value::listOf<std::uint32_t>({});
        case kAudioPlugInPropertyTranslateUIDToDevice:
            // A missing qualifier is an error of its own, distinct from an unknown property, so
            // hasProperty can still say yes. A UID that does not match is no error and gives
            // object 0.
            if (!qualifierPresent) {
                status = kAudioHardwareBadPropertySizeError;
                return {};
            }
            return Value::of<std::uint32_t>(jv_string_equals_cstring(qualifierText, p->spec.deviceUID)
                                                ? kDevicePlugInDeviceID
                                                : 0u);
        case kAudioPlugInPropertyBundleID:
            return Value::textOf(p->spec.bundleID);
        default:
            break;
        }
    } else if (object == kDevicePlugInDeviceID) {
        const bool inScope = a.mScope == kAudioObjectPropertyScopeInput;
        const bool outScope = a.mScope == kAudioObjectPropertyScopeOutput;
        switch (a.mSelector) {
        case kAudioObjectPropertyName:
            return Value::textOf(p->spec.deviceName);
        case kAudioObjectPropertyOwnedObjects:
        case kAudioDevicePropertyStreams:
            return Value::listOf<std::uint32_t>(streamsFor(p, a.mScope));
        case kAudioObjectPropertyControlList:
            return Value::listOf<std::uint32_t>({});
        case kAudioDevicePropertyDeviceUID:
            return Value::textOf(p->spec.deviceUID);
        case kAudioDevicePropertyModelUID:
            return Value::textOf(p->spec.modelUID);
        case kAudioDevicePropertyTransportType:
            return Value::of<std::uint32_t>(p->spec.transportType);
        case kAudioDevicePropertyRelatedDevices:
            return Value::listOf<std::uint32_t>({kDevicePlugInDeviceID});
        case kAudioDevicePropertyClockDomain:
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertySafetyOffset:
            return Value::of<std::uint32_t>(0);
        case kAudioDevicePropertyLatency:
            return Value::of<std::uint32_t>(0);
        case kAudioDevicePropertyDeviceIsAlive:
            return Value::of<std::uint32_t>(1);
        case kAudioDevicePropertyDeviceIsRunning: {
            // Because of this lock, lookup() must not be called while the mutex is held;
            // std::mutex is not recursive.
            std::lock_guard lock(p->mutex);
            return Value::of<std::uint32_t>(p->ioCount > 0 ? 1u : 0u);
        }
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            // The output scope gets 1, the input scope only when there is an input, and the global
            // scope 0.
            return Value::of<std::uint32_t>(outScope || (inScope && p->spec.hasInput) ? 1u : 0u);
        case kAudioDevicePropertyNominalSampleRate:
            // Marked settable, to match the branch in setData that accepts a new rate.
            return Value::of<double>(rate, true);
        case kAudioDevicePropertyAvailableNominalSampleRates:
            // Two ranges of a single point each, since only these exact rates work and nothing in
            // between.
            return Value::listOf<AudioValueRange>({{44100.0, 44100.0}, {48000.0, 48000.0}});
        case kAudioDevicePropertyZeroTimeStampPeriod:
            return Value::of<std::uint32_t>(kZeroTimeStampPeriod);
        case kAudioDevicePropertyPreferredChannelsForStereo: {
            // Channel numbers count from 1.
            std::uint32_t channels[2] = {1, 2};
            return Value::of(channels);
        }
        case kAudioObjectPropertyCustomPropertyInfoList:
            // Announces the custom property under the same condition under which the next case
            // answers it. The two must change together, or a host would be told of a property that
            // it cannot read.
            if (p->spec.driverBuild != nullptr && a.mScope == kAudioObjectPropertyScopeGlobal) {
                return Value::listOf<AudioServerPlugInCustomPropertyInfo>(
                    {{kDriverBuildSelector, kAudioServerPlugInCustomPropertyDataTypeCFString,
                      kAudioServerPlugInCustomPropertyDataTypeNone}});
            }
            return Value::listOf<AudioServerPlugInCustomPropertyInfo>({});
        case kDriverBuildSelector:
            if (p->spec.driverBuild != nullptr && a.mScope == kAudioObjectPropertyScopeGlobal) {
                return Value::textOf(p->spec.driverBuild);
            }
            break;
        default:
            break;
        }
    } else {
        // Every id other than the plug-in and the device ends up here, and all but the input
        // stream are treated as the output. Callers therefore have to check objectKnown first.
        const bool input = object == kDevicePlugInInputStreamID;
        switch (a.mSelector) {
        case kAudioObjectPropertyName:
            return Value::textOf(input ? "Loopback Input" : "Output");
        case kAudioObjectPropertyOwnedObjects:
            return Value::listOf<std::uint32_t>({});
        case kAudioStreamPropertyIsActive:
            return Value::of<std::uint32_t>(1);
        case kAudioStreamPropertyDirection:
            return Value::of<std::uint32_t>(input ? 1u : 0u);
        case kAudioStreamPropertyTerminalType:
            return Value::of<std::uint32_t>(input ? JV_FOURCC('l', 'i', 'n', 'e') : JV_FOURCC('s', 'p', 'k', 'r'));
        case kAudioStreamPropertyStartingChannel:
            return Value::of<std::uint32_t>(1);
        case kAudioStreamPropertyLatency:
            return Value::of<std::uint32_t>(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            // Virtual and physical format are the same because the plug-in converts nothing. Both
            // follow the device's rate, so setting either one is a request for a new rate.
            return Value::of(formatAt(rate), true);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            return Value::listOf<AudioStreamRangedDescription>(
                {{formatAt(44100.0), {44100.0, 44100.0}}, {formatAt(48000.0), {48000.0, 48000.0}}});
        default:
            break;
        }
    }
    // All the breaks above lead here, and this status is what hasProperty takes as a no.
    status = kAudioHardwareUnknownPropertyError;
    return {};
}

// The qualifier's bytes hold a string reference, not characters. It is copied out with memcpy,
// which makes no demand on alignment, and is borrowed, so nothing here releases it. present only
// says that the size was right; the reference itself may still be null.
JVStringRef qualifierString(std::uint32_t size, const void* data, bool& present) {
    present = data != nullptr && size == sizeof(JVStringRef);
    if (!present) {
        return nullptr;
    }
    JVStringRef s = nullptr;
    std::memcpy(&s, data, sizeof s);
    return s;
}

HRESULT queryInterface(void* driver, REFIID uuid, void** out) {
    if (out == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    JVUUIDBytes unknown{};
    JVUUIDBytes driverInterface{};
    jv_uuid_bytes_parse(IUnknownUUIDString, &unknown);
    jv_uuid_bytes_parse(kAudioServerPlugInDriverInterfaceUUIDString, &driverInterface);
    if (jv_uuid_bytes_equal(&uuid, &unknown) || jv_uuid_bytes_equal(&uuid, &driverInterface)) {
        auto* p = self(driver);
        std::lock_guard lock(p->mutex);
        // The pointer handed out counts as a reference of its own, which the caller gives back
        // with Release.
        ++p->refCount;
        *out = driver;
        return kJVPlugInSOK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG addRef(void* driver) {
    auto* p = self(driver);
    std::lock_guard lock(p->mutex);
    // Stops at the maximum, as wrapping to 0 would let a later release free a plug-in still in
    // use.
    if (p->refCount < UINT32_MAX) {
        ++p->refCount;
    }
    return p->refCount;
}

ULONG release(void* driver) {
    auto* p = self(driver);
    ULONG left = 0;
    {
        std::lock_guard lock(p->mutex);
        if (p->refCount > 0) {
            --p->refCount;
        }
        left = p->refCount;
    }
    // Deleted outside the block above, because the mutex belongs to the object and must not be
    // destroyed while locked. The result comes from the local copy, as p is gone by then.
    if (left == 0) {
        delete p;
    }
    return left;
}

// One static key for initialize and performChange, so the rate is read back under the name it was
// stored with.
JVStringRef rateKey() {
    static const JVString key = JV_STRING_CONSTANT("nominal rate");
    return &key;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    auto* p = self(driver);
    p->host = host;
    JVStorageValue stored{};
    // A stored rate replaces the spec's default only when validRate accepts it, whether it was
    // stored as a real or an integer number. A failed read leaves the default in place.
    if (host != nullptr && host->CopyFromStorage(host, rateKey(), &stored) == 0) {
        if (stored.mKind == kJVStorageValueReal && validRate(stored.mReal)) {
            p->rate = stored.mReal;
        } else if (stored.mKind == kJVStorageValueInteger && validRate(static_cast<double>(stored.mInteger))) {
            p->rate = static_cast<double>(stored.mInteger);
        }
        // A string or data value is of no use as a rate, but the copy from storage still has to be
        // released here.
        if (stored.mKind == kJVStorageValueString) {
            jv_string_release(stored.mString);
        }
        if (stored.mKind == kJVStorageValueData) {
            free(stored.mData);
        }
    }
    return 0;
}

// The set of devices is fixed, so creating one is refused, as is destroying one.
OSStatus unsupported(AudioServerPlugInDriverRef, JVStringRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus unsupportedDestroy(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// Serves both adding and removing a client; the plug-in keeps no record of clients and just checks
// the device.
OSStatus deviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*) {
    return device == kDevicePlugInDeviceID ? 0 : kAudioHardwareBadObjectError;
}

void reportRateChanged(DevicePlugIn* p) {
    if (p->host == nullptr) {
        return;
    }
    AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
    p->host->PropertiesChanged(p->host, kDevicePlugInDeviceID, 1, &rateAddress);
    // The streams' formats contain the rate, so they change with it. Without this notice a host
    // that caches formats would keep the old rate for the streams.
    AudioObjectPropertyAddress formats[2] = {
        {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
    for (AudioObjectID stream : streamsFor(p, kAudioObjectPropertyScopeGlobal)) {
        p->host->PropertiesChanged(p->host, stream, 2, formats);
    }
}

// Second step of a rate change, called by the host once it allows the change. The action number is
// the rate itself, as requestRate passed it: 44100 or 48000.
OSStatus performChange(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint64_t action, void*) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID || (action != 44100 && action != 48000)) {
        return kAudioHardwareBadObjectError;
    }
    {
        // Released before the host is called below, because a host that reads properties in
        // response can reach lookup(), which may take the same mutex.
        std::lock_guard lock(p->mutex);
        p->rate = static_cast<double>(action);
    }
    if (p->host != nullptr) {
        JVStorageValue value{};
        value.mKind = kJVStorageValueReal;
        value.mReal = static_cast<double>(action);
        // Lets initialize() pick up this rate the next time the plug-in is loaded with the same
        // storage.
        p->host->WriteToStorage(p->host, rateKey(), &value);
    }
    reportRateChanged(p);
    return 0;
}

// There is nothing to undo, since requestRate leaves the state untouched until performChange.
OSStatus abortChange(AudioServerPlugInDriverRef, AudioObjectID device, std::uint64_t, void*) {
    return device == kDevicePlugInDeviceID ? 0 : kAudioHardwareBadObjectError;
}

std::uint8_t hasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, std::int32_t,
                         const AudioObjectPropertyAddress* address) {
    auto* p = self(driver);
    if (address == nullptr || !objectKnown(p, object)) {
        return 0;
    }
    OSStatus status = 0;
    // The qualifier is declared present because the question is just whether the selector is known
    // for this object; its value does not matter.
    bool present = true;
    static const JVString none = JV_STRING_CONSTANT("");
    (void)lookup(p, object, *address, &none, present, status);
    return status == kAudioHardwareUnknownPropertyError ? 0 : 1;
}

OSStatus isSettable(AudioServerPlugInDriverRef driver, AudioObjectID object, std::int32_t,
                    const AudioObjectPropertyAddress* address, std::uint8_t* out) {
    auto* p = self(driver);
    if (!objectKnown(p, object)) {
        return kAudioHardwareBadObjectError;
    }
    if (address == nullptr || out == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The answer comes from the looked-up value's settable flag, so lookup() must mark as settable
    // exactly what setData accepts.
    OSStatus status = 0;
    static const JVString none = JV_STRING_CONSTANT("");
    Value v = lookup(p, object, *address, &none, true, status);
    if (status == kAudioHardwareUnknownPropertyError) {
        return status;
    }
    *out = v.settable ? 1 : 0;
    return 0;
}

OSStatus getSize(AudioServerPlugInDriverRef driver, AudioObjectID object, std::int32_t,
                 const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize, const void* qualifier,
                 std::uint32_t* out) {
    auto* p = self(driver);
    if (!objectKnown(p, object)) {
        return kAudioHardwareBadObjectError;
    }
    if (address == nullptr || out == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    bool present = false;
    JVStringRef q = qualifierString(qualifierSize, qualifier, present);
    OSStatus status = 0;
    Value v = lookup(p, object, *address, q, present, status);
    if (status != 0) {
        return status;
    }
    *out = v.kind == Value::Kind::text ? static_cast<std::uint32_t>(sizeof(JVStringRef))
                                       : static_cast<std::uint32_t>(v.bytes.size());
    return 0;
}

OSStatus getData(AudioServerPlugInDriverRef driver, AudioObjectID object, std::int32_t,
                 const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize, const void* qualifier,
                 std::uint32_t capacity, std::uint32_t* outSize, void* outData) {
    auto* p = self(driver);
    if (!objectKnown(p, object)) {
        return kAudioHardwareBadObjectError;
    }
    if (address == nullptr || outSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    bool present = false;
    JVStringRef q = qualifierString(qualifierSize, qualifier, present);
    OSStatus status = 0;
    Value v = lookup(p, object, *address, q, present, status);
    if (status != 0) {
        return status;
    }
    switch (v.kind) {
    case Value::Kind::text: {
        if (capacity < sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        // Each call creates a new string and keeps no reference to it, so releasing it is up to
        // the receiver.
        JVStringRef s = jv_string_create_cstring(v.text);
        std::memcpy(outData, &s, sizeof s);
        *outSize = sizeof s;
        return 0;
    }
    case Value::Kind::list: {
        // Lists hand out as many whole items as fit.
        const std::uint32_t item = Value::itemSize(address->mSelector);
        // Integer division drops a partial item: with 16-byte ranges and a capacity of 20, 20 / 16
        // * 16 gives 16 bytes, one range of the two. A capacity below one item gives an empty list
        // and still succeeds.
        std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(v.bytes.size()), capacity / item * item);
        if (n > 0) {
            std::memcpy(outData, v.bytes.data(), n);
        }
        *outSize = n;
        return 0;
    }
    default:
        // A single value is all or nothing, as part of a number or format would be useless.
        if (capacity < v.bytes.size()) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(outData, v.bytes.data(), v.bytes.size());
        *outSize = static_cast<std::uint32_t>(v.bytes.size());
        return 0;
    }
}

// First step of a rate change. It only asks the host, passing the rate as the action number, and
// p->rate stays as it is until performChange. Asking for the current rate succeeds without a call
// to the host.
OSStatus requestRate(DevicePlugIn* p, double wanted) {
    if (!validRate(wanted)) {
        return kAudioHardwareIllegalOperationError;
    }
    if (wanted == p->rate.load() || p->host == nullptr) {
        return 0;
    }
    return p->host->RequestDeviceConfigurationChange(p->host, kDevicePlugInDeviceID,
                                                     static_cast<std::uint64_t>(wanted), nullptr);
}

OSStatus setData(AudioServerPlugInDriverRef driver, AudioObjectID object, std::int32_t,
                 const AudioObjectPropertyAddress* address, std::uint32_t, const void*, std::uint32_t size,
                 const void* data) {
    auto* p = self(driver);
    if (!objectKnown(p, object)) {
        return kAudioHardwareBadObjectError;
    }
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (object == kDevicePlugInDeviceID && address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        if (size != sizeof(double) || data == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        double wanted = 0;
        std::memcpy(&wanted, data, sizeof wanted);
        return requestRate(p, wanted);
    }
    if ((object == kDevicePlugInInputStreamID || object == kDevicePlugInOutputStreamID) &&
        (address->mSelector == kAudioStreamPropertyVirtualFormat ||
         address->mSelector == kAudioStreamPropertyPhysicalFormat)) {
        if (size != sizeof(AudioStreamBasicDescription) || data == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        AudioStreamBasicDescription f{};
        std::memcpy(&f, data, sizeof f);
        // Building our own format at the wanted rate leaves the rate out of the comparison, so any
        // other difference is an unsupported format. Whether the rate is possible is decided by
        // requestRate.
        AudioStreamBasicDescription ours = formatAt(f.mSampleRate);
        if (f.mFormatID != ours.mFormatID || f.mFormatFlags != ours.mFormatFlags ||
            f.mBytesPerPacket != ours.mBytesPerPacket || f.mFramesPerPacket != ours.mFramesPerPacket ||
            f.mBytesPerFrame != ours.mBytesPerFrame || f.mChannelsPerFrame != ours.mChannelsPerFrame ||
            f.mBitsPerChannel != ours.mBitsPerChannel) {
            return kAudioDeviceUnsupportedFormatError;
        }
        return requestRate(p, f.mSampleRate);
    }
    // Nothing else can be set. The lookup tells an unknown property, which keeps its own status,
    // from a read-only one, which gets the illegal-operation error.
    OSStatus status = 0;
    static const JVString none = JV_STRING_CONSTANT("");
    (void)lookup(p, object, *address, &none, true, status);
    return status != 0 ? status : kAudioHardwareIllegalOperationError;
}

OSStatus startIO(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint32_t) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID) {
        return kAudioHardwareBadObjectError;
    }
    std::lock_guard lock(p->mutex);
    // Refuses to count past the maximum, where the counter would wrap to 0 and a running device
    // would look stopped.
    if (p->ioCount == UINT64_MAX) {
        return kAudioHardwareIllegalOperationError;
    }
    // Only the step from 0 to 1 starts a new run. A further start while the device runs must not
    // move the anchor, or sample time would jump back for whoever is already using it.
    if (p->ioCount++ == 0) {
        // A fresh run never plays back frames of an earlier one.
        std::fill(p->stamps.begin(), p->stamps.end(), 0);
        p->anchorHostTime = p->clock();
    }
    return 0;
}

OSStatus stopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint32_t) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID) {
        return kAudioHardwareBadObjectError;
    }
    std::lock_guard lock(p->mutex);
    // A stop without a start is refused, because the unsigned count would wrap to a huge number
    // and the device would seem to run for good.
    if (p->ioCount == 0) {
        return kAudioHardwareIllegalOperationError;
    }
    --p->ioCount;
    return 0;
}

// Reports the latest whole period since the anchor. At 48 kHz a period is about 341,333,333 ns, so
// one second after the anchor k is 2, the sample time 32768 and the host time the anchor plus
// about 682,666,667 ns. Multiplying k anew at each call keeps rounding errors from adding up.
OSStatus zeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint32_t, double* sampleTime,
                       std::uint64_t* hostTime, std::uint64_t* seed) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID) {
        return kAudioHardwareBadObjectError;
    }
    const double ticksPerFrame = 1e9 / p->rate.load(std::memory_order_relaxed);
    const double period = ticksPerFrame * kZeroTimeStampPeriod;
    const std::uint64_t anchor = p->anchorHostTime.load(std::memory_order_relaxed);
    const std::uint64_t now = p->clock();
    // Checked first because the unsigned difference would wrap if the clock read earlier than the
    // anchor.
    const std::uint64_t k = now <= anchor ? 0 : static_cast<std::uint64_t>(static_cast<double>(now - anchor) / period);
    if (sampleTime != nullptr) {
        *sampleTime = static_cast<double>(k * kZeroTimeStampPeriod);
    }
    if (hostTime != nullptr) {
        *hostTime = anchor + static_cast<std::uint64_t>(static_cast<double>(k) * period);
    }
    if (seed != nullptr) {
        *seed = 1;
    }
    return 0;
}

OSStatus willDo(AudioServerPlugInDriverRef driver, AudioObjectID device, std::uint32_t, std::uint32_t operation,
                std::uint8_t* willDoIt, std::uint8_t* inPlace) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID) {
        return kAudioHardwareBadObjectError;
    }
    // The mix is accepted even when the spec has no loopback, in which case doIO simply discards
    // it.
    bool does = operation == kAudioServerPlugInIOOperationWriteMix ||
                (operation == kAudioServerPlugInIOOperationReadInput && p->spec.hasInput);
    if (willDoIt != nullptr) {
        *willDoIt = does ? 1 : 0;
    }
    if (inPlace != nullptr) {
        *inPlace = 1;
    }
    return 0;
}

// Serves both begin and end: doIO needs no preparation or clean-up, so only the device is checked.
OSStatus beginEnd(AudioServerPlugInDriverRef, AudioObjectID device, std::uint32_t, std::uint32_t, std::uint32_t,
                  const AudioServerPlugInIOCycleInfo*) {
    return device == kDevicePlugInDeviceID ? 0 : kAudioHardwareBadObjectError;
}

OSStatus doIO(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, std::uint32_t,
              std::uint32_t operation, std::uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle, void* main,
              void*) {
    auto* p = self(driver);
    if (device != kDevicePlugInDeviceID || (stream != kDevicePlugInInputStreamID && stream != kDevicePlugInOutputStreamID)) {
        return kAudioHardwareBadObjectError;
    }
    if (cycle == nullptr || main == nullptr) {
        return 0;
    }
    // Interleaved stereo in both directions, so the buffer must hold frames * 2 floats.
    auto* buffer = static_cast<float*>(main);
    if (operation == kAudioServerPlugInIOOperationWriteMix && p->spec.loopsOutputToInput) {
        const double start = cycle->mOutputTime.mSampleTime;
        // Frames before sample time 0 have no slot, and converting a negative value to an unsigned
        // index would be undefined.
        if (start < 0) {
            return 0;
        }
        const auto first = static_cast<std::uint64_t>(start);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Indexed by output time, so a frame comes back once the input time reaches the output
            // time for which it was written. The position in the ring thus needs no read or write
            // pointer.
            const std::uint64_t t = first + i;
            const std::size_t slot = t % kRingFrames;
            p->ring[slot * 2] = buffer[i * 2];
            p->ring[slot * 2 + 1] = buffer[i * 2 + 1];
            p->stamps[slot] = t + 1;
        }
    } else if (operation == kAudioServerPlugInIOOperationReadInput) {
        const double start = cycle->mInputTime.mSampleTime;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double at = start + i;
            float left = 0.0f;
            float right = 0.0f;
            if (p->spec.loopsOutputToInput && at >= 0) {
                const auto t = static_cast<std::uint64_t>(at);
                const std::size_t slot = t % kRingFrames;
                // A slot that is empty or holds a frame from another lap fails this test, and the
                // silence set above goes out instead. The buffer is filled in full even without
                // loopback.
                if (p->stamps[slot] == t + 1) {
                    left = p->ring[slot * 2];
                    right = p->ring[slot * 2 + 1];
                }
            }
            buffer[i * 2] = left;
            buffer[i * 2 + 1] = right;
        }
    }
    return 0;
}

// Lists the functions by the interface's entry names. An entry not assigned here stays null.
AudioServerPlugInDriverInterface makeTable() {
    AudioServerPlugInDriverInterface t{};
    t.mVersion = kAudioServerPlugInDriverInterfaceVersion;
    t.QueryInterface = queryInterface;
    t.AddRef = addRef;
    t.Release = release;
    t.Initialize = initialize;
    t.CreateDevice = unsupported;
    t.DestroyDevice = unsupportedDestroy;
    t.AddDeviceClient = deviceClient;
    t.RemoveDeviceClient = deviceClient;
    t.PerformDeviceConfigurationChange = performChange;
    t.AbortDeviceConfigurationChange = abortChange;
    t.HasProperty = hasProperty;
    t.IsPropertySettable = isSettable;
    t.GetPropertyDataSize = getSize;
    t.GetPropertyData = getData;
    t.SetPropertyData = setData;
    t.StartIO = startIO;
    t.StopIO = stopIO;
    t.GetZeroTimeStamp = zeroTimeStamp;
    t.WillDoIOOperation = willDo;
    t.BeginIOOperation = beginEnd;
    t.DoIOOperation = doIO;
    t.EndIOOperation = beginEnd;
    return t;
}

} // namespace

AudioServerPlugInDriverRef makeDevicePlugIn(const DevicePlugInSpec& spec, DevicePlugInClock clock) {
    // One table for all plug-ins, built at the first call. It holds no state of its own, so
    // releasing one plug-in does not affect the others.
    static AudioServerPlugInDriverInterface table = makeTable();
    auto* p = new DevicePlugIn;
    p->table = &table;
    p->spec = spec;
    p->clock = clock != nullptr ? clock : hostNowNS;
    // A default rate that validRate rejects becomes 48000, so zeroTimeStamp never divides by zero.
    // initialize() may still replace it with a stored rate.
    p->rate = validRate(spec.defaultRate) ? spec.defaultRate : 48000.0;
    return reinterpret_cast<AudioServerPlugInDriverRef>(p);
}

} // namespace jorvale::platform
