// The probe device of the trial path, for tests: the virtual speaker plug-in built as another device
// ("com.jorvale.speaker.write-mix-probe.device") that also takes a grant in its custom property 'jvpc'
// (a property-list text with "device" and "challenge"), answers it back, and reports 'gone' as 0.
#define JORVALE_SPEAKER_DEVICE_UID "com.jorvale.speaker.write-mix-probe.device"
// The identifiers have to be defined before the plug-in source is included. Including the source
// itself also gives the wrappers below its internal helpers, such as isDriver, Reply and kText.
#define JORVALE_SPEAKER_BOX_UID "com.jorvale.speaker.write-mix-probe.box"
#define JORVALE_SPEAKER_BUNDLE_ID "com.jorvale.speaker.write-mix-probe.driver"
#include "Driver/AppleNullAudio/TevraSpeakerDriver.cpp"

namespace {

constexpr AudioObjectPropertySelector kSelector_Grant = JV_FOURCC('j', 'v', 'p', 'c');

// Guards gProbe_Grant, which a set replaces while another thread may be reading it.
std::mutex gProbe_GrantMutex;
// Owns one reference; null until the first grant is accepted.
JVStringRef gProbe_Grant = nullptr;

// A copy of the table by value, taken before ProbeDriver_Create changes the entries. Forwarding
// through the live table instead would make each wrapper call itself without end.
decltype(gAudioServerPlugInDriverInterface) gProbe_Original = gAudioServerPlugInDriverInterface;

// Picks the three device properties that the probe answers itself; scope and element are not
// looked at. Everything else, a null address included, goes to the original functions.
bool probeSelector(AudioObjectID object, const AudioObjectPropertyAddress* a) {
    return object == kObjectID_Device && a != nullptr &&
           (a->mSelector == kSelector_Grant || a->mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere ||
            a->mSelector == kAudioObjectPropertyCustomPropertyInfoList);
}

uint8_t Probe_HasProperty(AudioServerPlugInDriverRef d, AudioObjectID o, int32_t pid, const AudioObjectPropertyAddress* a) {
    if (probeSelector(o, a)) {
        return isDriver(d) ? 1 : 0;
    }
    return gProbe_Original.HasProperty(d, o, pid, a);
}

OSStatus Probe_IsPropertySettable(AudioServerPlugInDriverRef d, AudioObjectID o, int32_t pid,
                                  const AudioObjectPropertyAddress* a, uint8_t* out) {
    // A null result pointer falls through to the original, which then decides the status.
    if (probeSelector(o, a) && out != nullptr) {
        *out = a->mSelector == kSelector_Grant ? 1 : 0;
        return 0;
    }
    return gProbe_Original.IsPropertySettable(d, o, pid, a, out);
}

OSStatus Probe_GetPropertyDataSize(AudioServerPlugInDriverRef d, AudioObjectID o, int32_t pid,
                                   const AudioObjectPropertyAddress* a, uint32_t qs, const void* q, uint32_t* out) {
    // Must agree with what Probe_GetPropertyData writes: one text reference for the grant, two
    // entries for the custom property list and 4 bytes for the running flag.
    if (probeSelector(o, a) && out != nullptr) {
        *out = a->mSelector == kSelector_Grant ? kText
               : a->mSelector == kAudioObjectPropertyCustomPropertyInfoList
                   ? 2 * sizeof(AudioServerPlugInCustomPropertyInfo)
                   : 4;
        return 0;
    }
    return gProbe_Original.GetPropertyDataSize(d, o, pid, a, qs, q, out);
}

OSStatus Probe_GetPropertyData(AudioServerPlugInDriverRef d, AudioObjectID o, int32_t pid,
                               const AudioObjectPropertyAddress* a, uint32_t qs, const void* q, uint32_t size,
                               uint32_t* outSize, void* out) {
    if (!probeSelector(o, a) || outSize == nullptr || out == nullptr) {
        return gProbe_Original.GetPropertyData(d, o, pid, a, qs, q, size, outSize, out);
    }
    // Collects the written size and the status; the caller's outSize is set on success alone.
    Reply r{size, out, 0, 0};
    if (a->mSelector == kSelector_Grant) {
        std::lock_guard lock(gProbe_GrantMutex);
        // Retained under the lock, so a concurrent set cannot release the string between reading
        // the pointer and handing it out.
        r.text(gProbe_Grant != nullptr ? jv_string_retain(gProbe_Grant) : &kText_Empty);
    } else if (a->mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
        r.fixed<std::uint32_t>(0);
    } else {
        // This reply replaces the original list, so the plug-in's own build property has to be
        // listed again beside the grant.
        const AudioServerPlugInCustomPropertyInfo info[2] = {
            {kSelector_DriverBuild, kAudioServerPlugInCustomPropertyDataTypeCFString,
             kAudioServerPlugInCustomPropertyDataTypeNone},
            {kSelector_Grant, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
             kAudioServerPlugInCustomPropertyDataTypeNone}};
        r.list(info, 2);
    }
    if (r.status == 0) {
        *outSize = r.size;
    }
    return r.status;
}

OSStatus Probe_SetPropertyData(AudioServerPlugInDriverRef d, AudioObjectID o, int32_t pid,
                               const AudioObjectPropertyAddress* a, uint32_t qs, const void* q, uint32_t size,
                               const void* data) {
    if (!probeSelector(o, a) || a->mSelector != kSelector_Grant) {
        return gProbe_Original.SetPropertyData(d, o, pid, a, qs, q, size, data);
    }
    // The data must be exactly one string reference; the size is checked before anything is read
    // through the pointer.
    if (size != kText || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    JVStringRef grant = nullptr;
    std::memcpy(&grant, data, sizeof grant);
    // A null reference or a text that does not mention this device's UID is refused, and the
    // stored grant stays as it was.
    if (grant == nullptr || std::string(grant->utf8, grant->byteCount).find(JORVALE_SPEAKER_DEVICE_UID) ==
                                std::string::npos) {
        return kAudioHardwareIllegalOperationError;
    }
    JVStringRef old = nullptr;
    {
        std::lock_guard lock(gProbe_GrantMutex);
        old = gProbe_Grant;
        // Builds a string of its own from the bytes instead of keeping the caller's reference. The
        // old one is released after the lock is dropped.
        gProbe_Grant = jv_string_create(grant->utf8, grant->byteCount);
    }
    jv_string_release(old);
    return 0;
}

} // namespace

// Puts the five property wrappers into the plug-in's own table and then runs its normal factory,
// so the IO and clock entries stay the original ones. Calling it again stores the same pointers.
JV_EXPORT void* ProbeDriver_Create(void* allocator, const JVUUIDBytes* type) {
    gAudioServerPlugInDriverInterface.HasProperty = Probe_HasProperty;
    gAudioServerPlugInDriverInterface.IsPropertySettable = Probe_IsPropertySettable;
    gAudioServerPlugInDriverInterface.GetPropertyDataSize = Probe_GetPropertyDataSize;
    gAudioServerPlugInDriverInterface.GetPropertyData = Probe_GetPropertyData;
    gAudioServerPlugInDriverInterface.SetPropertyData = Probe_SetPropertyData;
    return NullAudio_Create(allocator, type);
}
