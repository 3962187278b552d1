/*
 * Plain C vocabulary of the audio hardware layer: object ids, property addresses, statuses,
 * buffer lists, time stamps, the IO callback type and the reference-counted text value that
 * property data carries. Shared by the C++ client library, the audio server, its plug-ins and
 * the C real-time core, so everything here is C11 and C++20 alike and allocates only in
 * jv_string_create.
 */
#ifndef JORVALE_PLATFORM_AUDIOHARDWARE_AUDIOHARDWARETYPES_H
#define JORVALE_PLATFORM_AUDIOHARDWARE_AUDIOHARDWARETYPES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character codes are big-endian packed: 'dOut' is 0x644F7574. */
#define JV_FOURCC(a, b, c, d) \
  ((uint32_t)(((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) | \
              (uint32_t)(uint8_t)(d)))

typedef int32_t OSStatus;
typedef uint32_t AudioObjectID;
typedef uint32_t AudioClassID;
typedef uint32_t AudioObjectPropertySelector;
typedef uint32_t AudioObjectPropertyScope;
typedef uint32_t AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

enum {
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
  /* Inside a plug-in, the plug-in object itself always has this id. */
  kAudioObjectPlugInObject = 1
};

/* Statuses. Every status but 0 is a signed 32-bit four-character code. */
enum {
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = (OSStatus)JV_FOURCC('s', 't', 'o', 'p'),
  kAudioHardwareUnspecifiedError = (OSStatus)JV_FOURCC('w', 'h', 'a', 't'),
  kAudioHardwareUnknownPropertyError = (OSStatus)JV_FOURCC('w', 'h', 'o', '?'),
  kAudioHardwareBadPropertySizeError = (OSStatus)JV_FOURCC('!', 's', 'i', 'z'),
  kAudioHardwareIllegalOperationError = (OSStatus)JV_FOURCC('n', 'o', 'p', 'e'),
  kAudioHardwareBadObjectError = (OSStatus)JV_FOURCC('!', 'o', 'b', 'j'),
  kAudioHardwareBadDeviceError = (OSStatus)JV_FOURCC('!', 'd', 'e', 'v'),
  kAudioHardwareBadStreamError = (OSStatus)JV_FOURCC('!', 's', 't', 'r'),
  kAudioHardwareUnsupportedOperationError = (OSStatus)JV_FOURCC('u', 'n', 'o', 'p'),
  kAudioHardwareNotReadyError = (OSStatus)JV_FOURCC('n', 'r', 'd', 'y'),
  kAudioDeviceUnsupportedFormatError = (OSStatus)JV_FOURCC('!', 'd', 'a', 't'),
  kAudioDevicePermissionsError = (OSStatus)JV_FOURCC('!', 'h', 'o', 'g'),
  /* The audio server cannot be reached or started. */
  kAudioHardwareServerUnavailableError = (OSStatus)JV_FOURCC('!', 's', 'r', 'v')
};

/* Scopes and elements. */
enum {
  kAudioObjectPropertyScopeGlobal = JV_FOURCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = JV_FOURCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = JV_FOURCC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = JV_FOURCC('p', 't', 'r', 'u'),
  kAudioObjectPropertyScopeWildcard = JV_FOURCC('*', '*', '*', '*'),
  kAudioObjectPropertySelectorWildcard = JV_FOURCC('*', '*', '*', '*')
};
#define kAudioObjectPropertyElementMain ((AudioObjectPropertyElement)0)
#define kAudioObjectPropertyElementWildcard ((AudioObjectPropertyElement)0xFFFFFFFFu)

/* Classes. */
enum {
  kAudioObjectClassID = JV_FOURCC('a', 'o', 'b', 'j'),
  kAudioSystemObjectClassID = JV_FOURCC('a', 's', 'y', 's'),
  kAudioPlugInClassID = JV_FOURCC('a', 'p', 'l', 'g'),
  kAudioBoxClassID = JV_FOURCC('a', 'b', 'o', 'x'),
  kAudioDeviceClassID = JV_FOURCC('a', 'd', 'e', 'v'),
  kAudioStreamClassID = JV_FOURCC('a', 's', 't', 'r'),
  kAudioAggregateDeviceClassID = JV_FOURCC('a', 'a', 'g', 'g'),
  kAudioTapClassID = JV_FOURCC('t', 'c', 'l', 's')
};

/* Object properties. */
enum {
  kAudioObjectPropertyBaseClass = JV_FOURCC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = JV_FOURCC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = JV_FOURCC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = JV_FOURCC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = JV_FOURCC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = JV_FOURCC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyElementName = JV_FOURCC('l', 'c', 'h', 'n'),
  kAudioObjectPropertyOwnedObjects = JV_FOURCC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyIdentify = JV_FOURCC('i', 'd', 'e', 'n'),
  kAudioObjectPropertySerialNumber = JV_FOURCC('s', 'n', 'u', 'm'),
  kAudioObjectPropertyFirmwareVersion = JV_FOURCC('f', 'w', 'v', 'n'),
  kAudioObjectPropertyControlList = JV_FOURCC('c', 't', 'r', 'l'),
  kAudioObjectPropertyCustomPropertyInfoList = JV_FOURCC('c', 'u', 's', 't')
};

/* System object properties. */
enum {
  kAudioHardwarePropertyDevices = JV_FOURCC('d', 'e', 'v', '#'),
  kAudioHardwarePropertyDefaultInputDevice = JV_FOURCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = JV_FOURCC('d', 'O', 'u', 't'),
  kAudioHardwarePropertyDefaultSystemOutputDevice = JV_FOURCC('s', 'O', 'u', 't'),
  kAudioHardwarePropertyTranslateUIDToDevice = JV_FOURCC('u', 'i', 'd', 'd'),
  kAudioHardwarePropertyPlugInList = JV_FOURCC('p', 'l', 'g', '#'),
  /* Every process tap this client may see. */
  kAudioHardwarePropertyTapList = JV_FOURCC('t', 'p', '#', ' '),
  /* Ours, for tools: every aggregate device of every client, private ones included. */
  kJVHardwarePropertyAggregateDeviceList = JV_FOURCC('j', 'v', 'a', 'g'),
  /* Ours, for tools: every process tap of every client, private ones included. */
  kJVHardwarePropertyAllTapList = JV_FOURCC('j', 'v', 't', 'l')
};

/* Process tap and aggregate device properties. */
enum {
  kAudioTapPropertyUID = JV_FOURCC('t', 'u', 'i', 'd'),
  kAudioTapPropertyFormat = JV_FOURCC('t', 'f', 'm', 't'),
  /* Ours: the device UID whose output the tap carries (text). */
  kJVTapPropertyDeviceUID = JV_FOURCC('j', 'v', 't', 'd'),
  /* Ours: the process id of the tap's or aggregate's owner (int32). */
  kJVPropertyOwnerProcess = JV_FOURCC('j', 'v', 'o', 'p'),
  kAudioAggregateDevicePropertyTapList = JV_FOURCC('t', 'a', 'p', '#'),
  /* Ours: how many non-finite samples of clients' output the server replaced by silence on this
     device since it was loaded (uint64). */
  kJVDevicePropertySanitisedSamples = JV_FOURCC('j', 'v', 'n', 's'),
  /* Ours: the frames that the desktop bridge dropped (its ring overflowed) or inserted as silence (its
     ring ran dry) on its lane of this device, as the bridge last reported them (uint64; 0 until it
     does). Any client may set them: the bridge reports its counters through them, once a second. */
  kJVDevicePropertyBridgeDroppedFrames = JV_FOURCC('j', 'v', 'b', 'd'),
  kJVDevicePropertyBridgeInsertedFrames = JV_FOURCC('j', 'v', 'b', 'i')
};

/* Plug-in and box properties (as a plug-in publishes them). */
enum {
  kAudioPlugInPropertyBundleID = JV_FOURCC('p', 'i', 'i', 'd'),
  kAudioPlugInPropertyBoxList = JV_FOURCC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = JV_FOURCC('u', 'i', 'd', 'b'),
  kAudioPlugInPropertyDeviceList = JV_FOURCC('d', 'e', 'v', '#'),
  kAudioPlugInPropertyTranslateUIDToDevice = JV_FOURCC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyResourceBundle = JV_FOURCC('r', 's', 'r', 'c'),
  kAudioBoxPropertyBoxUID = JV_FOURCC('b', 'u', 'i', 'd'),
  kAudioBoxPropertyTransportType = JV_FOURCC('t', 'r', 'a', 'n'),
  kAudioBoxPropertyDeviceList = JV_FOURCC('b', 'd', 'v', '#'),
  kAudioBoxPropertyAcquired = JV_FOURCC('b', 'x', 'o', 'n')
};

/* Device properties. */
enum {
  kAudioDevicePropertyDeviceUID = JV_FOURCC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = JV_FOURCC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = JV_FOURCC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = JV_FOURCC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = JV_FOURCC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = JV_FOURCC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = JV_FOURCC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyDeviceIsRunningSomewhere = JV_FOURCC('g', 'o', 'n', 'e'),
  kAudioDevicePropertyIsHidden = JV_FOURCC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = JV_FOURCC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = JV_FOURCC('s', 'f', 'l', 't'),
  kAudioDevicePropertyLatency = JV_FOURCC('l', 't', 'n', 'c'),
  kAudioDevicePropertySafetyOffset = JV_FOURCC('s', 'a', 'f', 't'),
  kAudioDevicePropertyStreams = JV_FOURCC('s', 't', 'm', '#'),
  kAudioDevicePropertyNominalSampleRate = JV_FOURCC('n', 's', 'r', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = JV_FOURCC('n', 's', 'r', '#'),
  kAudioDevicePropertyBufferFrameSize = JV_FOURCC('f', 's', 'i', 'z'),
  kAudioDevicePropertyBufferFrameSizeRange = JV_FOURCC('f', 's', 'z', '#'),
  kAudioDevicePropertyStreamFormat = JV_FOURCC('s', 'f', 'm', 't'),
  kAudioDevicePropertyZeroTimeStampPeriod = JV_FOURCC('r', 'i', 'n', 'g'),
  kAudioDevicePropertyIcon = JV_FOURCC('i', 'c', 'o', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = JV_FOURCC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = JV_FOURCC('s', 'r', 'n', 'd')
};

/* Stream properties. */
enum {
  kAudioStreamPropertyIsActive = JV_FOURCC('s', 'a', 'c', 't'),
  kAudioStreamPropertyDirection = JV_FOURCC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = JV_FOURCC('t', 'e', 'r', 'm'),
  kAudioStreamPropertyStartingChannel = JV_FOURCC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = JV_FOURCC('l', 't', 'n', 'c'),
  kAudioStreamPropertyVirtualFormat = JV_FOURCC('s', 'f', 'm', 't'),
  kAudioStreamPropertyPhysicalFormat = JV_FOURCC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailableVirtualFormats = JV_FOURCC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyAvailablePhysicalFormats = JV_FOURCC('p', 'f', 't', 'a')
};

/* Transport types. */
enum {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = JV_FOURCC('b', 'l', 't', 'n'),
  kAudioDeviceTransportTypeAggregate = JV_FOURCC('g', 'r', 'u', 'p'),
  kAudioDeviceTransportTypeVirtual = JV_FOURCC('v', 'i', 'r', 't'),
  kAudioDeviceTransportTypeUSB = JV_FOURCC('u', 's', 'b', ' ')
};

/* Linear PCM stream description. Buffers of this layer are always interleaved 32-bit float. */
enum {
  kAudioFormatLinearPCM = JV_FOURCC('l', 'p', 'c', 'm'),
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5
};

typedef struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
} AudioStreamBasicDescription;

typedef struct AudioValueRange {
  double mMinimum;
  double mMaximum;
} AudioValueRange;

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

/* Custom property descriptions ('cust'). Data types: 'cfst' text, 'plst' property list, 0 none. */
enum {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = JV_FOURCC('c', 'f', 's', 't'),
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = JV_FOURCC('p', 'l', 's', 't')
};

typedef struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  uint32_t mPropertyDataType;
  uint32_t mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;

/* Time stamps. mFlags says which fields are valid. */
enum {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
  kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid
};

typedef struct AudioTimeStamp {
  double mSampleTime;    /* frames on the device's timeline */
  uint64_t mHostTime;    /* host time, CLOCK_MONOTONIC_RAW nanoseconds */
  double mRateScalar;    /* actual rate over nominal rate */
  uint64_t mWordClockTime;
  uint32_t mFlags;
  uint32_t mReserved;
} AudioTimeStamp;

/* One buffer of interleaved 32-bit float frames. */
typedef struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
} AudioBuffer;

/* Variable-length: mBuffers holds mNumberBuffers entries. */
typedef struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

/*
 * The IO callback. Runs on the calling process's real-time IO thread of the device, once per
 * cycle: inInputData holds the device's input of the cycle (empty list when the device has no
 * input), outOutputData is to be filled with the frames to play (zeroed before the call).
 * Must not lock, allocate or block. The returned status is ignored.
 */
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);

typedef struct JVIOProcRecord* AudioDeviceIOProcID;

/*
 * Reference-counted immutable UTF-8 text: the value of every text property, passed by reference
 * (sizeof(JVStringRef) bytes of property data). A text received from a property read is owned by
 * the reader, who releases it. Constants made with JV_STRING_CONSTANT are never freed.
 */
typedef struct JVString {
  int32_t refCount; /* < 0: a constant */
  uint32_t byteCount;
  const char* utf8; /* NUL-terminated */
} JVString;
typedef const JVString* JVStringRef;

#define JV_STRING_CONSTANT(literal) {-1, (uint32_t)(sizeof(literal) - 1), literal}

static inline JVStringRef jv_string_create(const char* utf8, uint32_t byteCount) {
  JVString* s = (JVString*)malloc(sizeof(JVString) + (size_t)byteCount + 1);
  if (s == NULL) {
    return NULL;
  }
  char* bytes = (char*)(s + 1);
  if (byteCount > 0) {
    memcpy(bytes, utf8, byteCount);
  }
  bytes[byteCount] = '\0';
  s->refCount = 1;
  s->byteCount = byteCount;
  s->utf8 = bytes;
  return s;
}

static inline JVStringRef jv_string_create_cstring(const char* utf8) {
  return jv_string_create(utf8, (uint32_t)strlen(utf8));
}

static inline JVStringRef jv_string_retain(JVStringRef s) {
  if (s != NULL && s->refCount >= 0) {
    __atomic_fetch_add(&((JVString*)s)->refCount, 1, __ATOMIC_RELAXED);
  }
  return s;
}

static inline void jv_string_release(JVStringRef s) {
  if (s != NULL && s->refCount >= 0 && __atomic_sub_fetch(&((JVString*)s)->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
    free((void*)s);
  }
}

static inline int jv_string_equals_cstring(JVStringRef s, const char* utf8) {
  return s != NULL && utf8 != NULL && strlen(utf8) == s->byteCount && memcmp(s->utf8, utf8, s->byteCount) == 0;
}

#ifdef __cplusplus
}
#endif

#endif
