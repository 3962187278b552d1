#pragma once
// The audio hardware services as the system's code calls them: free functions over the process's shared
// connection to the user's audio server (AudioHardwareClient::shared(), which starts the server on first
// use). Statuses are those of AudioHardwareTypes.h; kAudioHardwareServerUnavailableError means the
// server could not be reached. Threading and lifetime rules are those of AudioHardwareClient.

#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioHardwareTypes.h"

namespace jorvale::platform {

bool AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       std::uint8_t* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                        std::uint32_t* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t inDataSize, const void* inData);

// inDispatchQueue: the executor (serial queue or strand) the listener runs on; nullopt runs it on the
// client's notification thread.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             std::optional<asio::any_io_executor> inDispatchQueue,
                                             AudioObjectPropertyListenerRef inListener);
// Removes the registration made with the same object, address and listener object.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                std::optional<asio::any_io_executor> inDispatchQueue,
                                                const AudioObjectPropertyListenerRef& inListener);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);

// Process taps and private aggregate devices (AudioHardwareClient.h, 7.): a tap of every process on one
// output stream of a device (tapOfAllProcesses), read through an aggregate device that holds only the
// tap: {name, uid, private, taps: [{uid: the tap's UUID, drift compensation}]}.
OSStatus AudioHardwareCreateProcessTap(const AudioTapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
OSStatus AudioHardwareCreateAggregateDevice(const AudioAggregateDeviceDescription* inDescription,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

} // namespace jorvale::platform
