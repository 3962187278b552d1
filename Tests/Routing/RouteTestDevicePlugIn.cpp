// Audio server plug-ins for the route tests: one device each, chosen at build time. Stand-ins for the
// virtual speaker, its write-mix probe and a USB headset, so the tests can switch the default output
// between hardware-like and virtual devices in a private audio server.

#include "Platform/AudioHardware/DevicePlugIn.h"

#if !defined(ROUTE_TEST_DEVICE_UID) || !defined(ROUTE_TEST_DEVICE_TRANSPORT) || !defined(ROUTE_TEST_BUNDLE_ID)
#error "the device of this plug-in must be chosen"
#endif

namespace {

const jorvale::platform::DevicePlugInSpec kSpec{
    ROUTE_TEST_BUNDLE_ID, "Route Test Device", "Jorvale", ROUTE_TEST_DEVICE_UID, ROUTE_TEST_DEVICE_UID ".model",
    ROUTE_TEST_DEVICE_TRANSPORT, true, true, nullptr, 48000.0};

} // namespace

extern "C" __attribute__((visibility("default"))) void* RouteTestDeviceFactory(void* /*allocator*/,
                                                                              const JVUUIDBytes* type) {
    JVUUIDBytes pluginType{};
    jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &pluginType);
    if (type == nullptr || !jv_uuid_bytes_equal(type, &pluginType)) return nullptr;
    return jorvale::platform::makeDevicePlugIn(kSpec);
}
