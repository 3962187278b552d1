// Stand-in for the separately installed virtual microphone driver: one stereo device
// "com.jorvale.device" whose output loops to its input, built as the bundle "Jorvale.driver".

#include "Platform/AudioHardware/DevicePlugIn.h"

#ifndef JORVALE_MICROPHONE_DRIVER_BUILD
#error "JORVALE_MICROPHONE_DRIVER_BUILD must name the driver build"
#endif

namespace {

const jorvale::platform::DevicePlugInSpec kSpec{
    "com.jorvale.driver", "Jorvale Microphone", "Jorvale", "com.jorvale.device", "com.jorvale.device.model",
    kAudioDeviceTransportTypeVirtual, true, true, JORVALE_MICROPHONE_DRIVER_BUILD, 48000.0};

} // namespace

extern "C" __attribute__((visibility("default"))) void* JorvaleMicrophoneDriverFactory(void* /*allocator*/,
                                                                                      const JVUUIDBytes* type) {
    JVUUIDBytes pluginType{};
    jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &pluginType);
    if (type == nullptr || !jv_uuid_bytes_equal(type, &pluginType)) {
        return nullptr;
    }
    // Each load gets its own instance; the host's last Release frees it.
    return jorvale::platform::makeDevicePlugIn(kSpec);
}
