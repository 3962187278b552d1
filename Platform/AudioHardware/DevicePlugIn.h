#pragma once
// A small audio server plug-in that publishes one stereo 32-bit float device, used for the server's
// own built-in output and, built as a bundle, for the microphone driver stand-in.
//
// Objects: the plug-in (1), the device (2), its input stream (3, only with an input) and its output
// stream (4). The nominal rate is 44,100 or 48,000 Hz; a set asks the host for a configuration change
// and the rate changes only when the host performs it, then the plug-in reports 'nsrt' and the stream
// formats as changed and keeps the rate in host storage under "nominal rate". With `loopsOutputToInput`
// what the mix writes at output sample time n is read back at input sample time n (a ring of 65,536
// frames); without an input the mix is dropped. A driver build, when given, is the text custom
// property 'jvvb' on the global scope.
//
// Threads: the property and configuration calls take the plug-in's mutex; the IO calls run on the
// host's IO thread without locks or allocation.

#include <cstdint>

#include "Platform/AudioHardware/AudioServerPlugIn.h"

namespace jorvale::platform {

struct DevicePlugInSpec {
    const char* bundleID;
    const char* deviceName;
    const char* manufacturer;
    const char* deviceUID;
    const char* modelUID;
    AudioClassID transportType;
    bool hasInput;
    bool loopsOutputToInput;
    const char* driverBuild; // null: no 'jvvb'
    double defaultRate;
};

// Object ids inside the plug-in.
inline constexpr AudioObjectID kDevicePlugInDeviceID = 2;
inline constexpr AudioObjectID kDevicePlugInInputStreamID = 3;
inline constexpr AudioObjectID kDevicePlugInOutputStreamID = 4;
inline constexpr AudioObjectPropertySelector kDriverBuildSelector = JV_FOURCC('j', 'v', 'v', 'b');

// The host clock the device's time line runs on: host ticks (nanoseconds) now. Called on the host's IO
// thread, so it must neither lock nor allocate.
using DevicePlugInClock = std::uint64_t (*)() noexcept;

// Makes a plug-in instance holding one reference and returns its driver reference; the instance is
// freed when Release takes its count to 0. The spec's strings must outlive it. The device's zero time
// stamps are on `clock` (null: the host clock, CLOCK_MONOTONIC_RAW): anchored at the first StartIO, the
// k-th stamp is sample time k x 16384 at anchor + k x 16384 x 1e9 / rate ticks, each computed afresh
// from the anchor, so they advance at the nominal rate of that clock without adding up rounding.
AudioServerPlugInDriverRef makeDevicePlugIn(const DevicePlugInSpec& spec, DevicePlugInClock clock = nullptr);

} // namespace jorvale::platform
