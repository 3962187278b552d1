/*
 * The interface between the audio server and the driver plug-ins it hosts.
 *
 * A plug-in is a bundle "<Name>.driver" with "Contents/Info.plist" and a shared object in
 * "Contents/Linux/<CFBundleExecutable>". Its Info.plist names factories by UUID
 * ("CFPlugInFactories": factory UUID -> exported function name) and registers them for the
 * plug-in type ("CFPlugInTypes": kAudioServerPlugInTypeUUID -> array of factory UUIDs).
 *
 * Loading: the host calls the factory with kAudioServerPlugInTypeUUID, then QueryInterface for
 * kAudioServerPlugInDriverInterfaceUUID on the reference it got, then Initialize with its host
 * interface. Object ids inside a plug-in are the plug-in's own (the plug-in object is 1); the
 * host maps them to system-wide ids and maps the ids in property values both ways.
 *
 * Threads: every call marked "control" may come from any host control thread, possibly
 * concurrently; calls marked "real-time" come from the device's IO thread and must not lock,
 * allocate or block. The host's callbacks may be called from any plug-in thread.
 */
#ifndef JORVALE_PLATFORM_AUDIOHARDWARE_AUDIOSERVERPLUGIN_H
#define JORVALE_PLATFORM_AUDIOHARDWARE_AUDIOSERVERPLUGIN_H

#include "Platform/AudioHardware/AudioHardwareTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A UUID as its 16 bytes in canonical order. */
typedef struct JVUUIDBytes {
  uint8_t bytes[16];
} JVUUIDBytes;

typedef JVUUIDBytes REFIID;
typedef int32_t HRESULT;
typedef uint32_t ULONG;

enum { kJVPlugInSOK = 0 };
#define E_NOINTERFACE ((HRESULT)0x80000004)

/* Canonical texts of the UUIDs the host and plug-ins agree on. */
#define kAudioServerPlugInTypeUUIDString "443ABAB8-E7B3-491A-B985-BEB9187030DB"
#define kAudioServerPlugInDriverInterfaceUUIDString "EEA5773D-CC43-49F1-8E00-8F96E7D23B17"
#define IUnknownUUIDString "00000000-0000-0000-C000-000000000046"

/* The function table version this header describes; the host refuses other versions. */
enum { kAudioServerPlugInDriverInterfaceVersion = 1 };

/* IO operations of one cycle. */
enum {
  kAudioServerPlugInIOOperationThread = JV_FOURCC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = JV_FOURCC('c', 'y', 'c', 'l'),
  kAudioServerPlugInIOOperationReadInput = JV_FOURCC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = JV_FOURCC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = JV_FOURCC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = JV_FOURCC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = JV_FOURCC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = JV_FOURCC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = JV_FOURCC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = JV_FOURCC('r', 'i', 't', 'e')
};

/* Per-cycle facts the host hands to the IO operations. */
typedef struct AudioServerPlugInIOCycleInfo {
  uint64_t mIOCycleCounter;
  uint32_t mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  uint64_t mMainHostTicksPerFrame; /* ticks per frame, rounded */
  uint64_t mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

/* Client of a device as the host tells it to the plug-in. */
typedef struct AudioServerPlugInClientInfo {
  uint32_t mClientID;
  int32_t mProcessID;
  uint8_t mIsNativeEndian;
  JVStringRef mBundleID;
} AudioServerPlugInClientInfo;

/*
 * A value kept in host storage. Kind None: nothing stored under the key. A String value read
 * from storage belongs to the reader (jv_string_release); Data bytes likewise (free).
 */
enum {
  kJVStorageValueNone = 0,
  kJVStorageValueBoolean = 1,
  kJVStorageValueInteger = 2,
  kJVStorageValueReal = 3,
  kJVStorageValueString = 4,
  kJVStorageValueData = 5
};

typedef struct JVStorageValue {
  uint32_t mKind;
  int64_t mInteger; /* Boolean (0 or 1) and Integer */
  double mReal;
  JVStringRef mString;
  void* mData;
  uint32_t mDataByteSize;
} JVStorageValue;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

/* What the host offers the plug-in. Every callback may be called from any thread of the plug-in. */
struct AudioServerPlugInHostInterface {
  uint64_t mVersion; /* kAudioServerPlugInDriverInterfaceVersion */
  /* Tells the host that the listed properties of the plug-in's object changed; the host
     notifies every listening client. Status 0 or kAudioHardwareBadObjectError. */
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses);
  /* Reads a value the plug-in stored earlier; kind None when there is none. Status 0 or
     kAudioHardwareIllegalOperationError (missing arguments). */
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, JVStringRef inKey, JVStorageValue* outValue);
  /* Stores a value persistently for this plug-in (survives server restarts). Status 0,
     kAudioHardwareIllegalOperationError or kAudioHardwareUnspecifiedError (not written). */
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, JVStringRef inKey, const JVStorageValue* inValue);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, JVStringRef inKey);
  /* Asks the host to stop IO on the device and then call PerformDeviceConfigurationChange with
     the same action and info, later and on a host control thread. Status 0 or
     kAudioHardwareBadObjectError. */
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               uint64_t inChangeAction, void* inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/*
 * The driver's function table, in slot order. Statuses are those of AudioHardwareTypes.h; each
 * slot says which it may return beyond 0 and kAudioHardwareBadObjectError.
 */
struct AudioServerPlugInDriverInterface {
  uint64_t mVersion; /* kAudioServerPlugInDriverInterfaceVersion */
  /* control: kJVPlugInSOK, E_NOINTERFACE, kAudioHardwareIllegalOperationError */
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, void** outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);
  /* control, once, before anything below */
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  /* control: kAudioHardwareUnsupportedOperationError when devices cannot be made */
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, JVStringRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  /* control, with the device's IO stopped */
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               uint64_t inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             uint64_t inChangeAction, void* inChangeInfo);
  /* control: the property calls. Text values are JVStringRef the caller releases. */
  uint8_t (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, int32_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);
  /* kAudioHardwareUnknownPropertyError, kAudioHardwareIllegalOperationError */
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                 uint8_t* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  uint32_t inQualifierDataSize, const void* inQualifierData, uint32_t* outDataSize);
  /* also kAudioHardwareBadPropertySizeError */
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              uint32_t inQualifierDataSize, const void* inQualifierData, uint32_t inDataSize,
                              uint32_t* outDataSize, void* outData);
  /* also kAudioHardwareBadPropertySizeError, kAudioDeviceUnsupportedFormatError */
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              int32_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              uint32_t inQualifierDataSize, const void* inQualifierData, uint32_t inDataSize,
                              const void* inData);
  /* control: kAudioHardwareIllegalOperationError at the count limits */
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, uint32_t inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, uint32_t inClientID);
  /* real-time */
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               uint32_t inClientID, double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                uint32_t inClientID, uint32_t inOperationID, uint8_t* outWillDo,
                                uint8_t* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               uint32_t inClientID, uint32_t inOperationID, uint32_t inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  /* buffers hold inIOBufferFrameSize interleaved float frames of the stream's channel count */
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, uint32_t inClientID, uint32_t inOperationID,
                            uint32_t inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             uint32_t inClientID, uint32_t inOperationID, uint32_t inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

/* The factory function a bundle exports: returns the driver reference for the plug-in type UUID,
   NULL for any other type. inAllocator is unused and NULL. */
typedef void* (*AudioServerPlugInFactoryFunction)(void* inAllocator, const JVUUIDBytes* inRequestedTypeUUID);

/* Parses a canonical UUID text into bytes; 1 on success. */
static inline int jv_uuid_bytes_parse(const char* text, JVUUIDBytes* out) {
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '-') {
      continue;
    }
    int hi;
    char c = *p;
    if (c >= '0' && c <= '9') {
      hi = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      hi = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      hi = c - 'A' + 10;
    } else {
      return 0;
    }
    if (n >= 32) {
      return 0;
    }
    if ((n & 1) == 0) {
      out->bytes[n / 2] = (uint8_t)(hi << 4);
    } else {
      out->bytes[n / 2] = (uint8_t)(out->bytes[n / 2] | hi);
    }
    ++n;
  }
  return n == 32;
}

static inline int jv_uuid_bytes_equal(const JVUUIDBytes* a, const JVUUIDBytes* b) {
  return memcmp(a->bytes, b->bytes, 16) == 0;
}

#ifdef __cplusplus
}
#endif

#endif
