/*
 * Offers the audio client as free functions: each call fetches the process-wide client, forwards
 * its arguments and returns the client's answer unchanged. Nothing is stored here, and the first
 * call of any of them constructs the client and starts its threads. Pointers pass through
 * unchecked except the tap and aggregate descriptions, which the client takes by reference.
 */
#include "Platform/AudioHardware/AudioHardware.h"

namespace jorvale::platform {

// There is no status to look at: a null address, a failed call and a missing property all give
// false.
bool AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    return AudioHardwareClient::shared().hasProperty(inObjectID, inAddress);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       std::uint8_t* outIsSettable) {
    return AudioHardwareClient::shared().isPropertySettable(inObjectID, inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                        std::uint32_t* outDataSize) {
    return AudioHardwareClient::shared().getPropertyDataSize(inObjectID, inAddress, inQualifierDataSize,
                                                             inQualifierData, outDataSize);
}

// ioDataSize goes in as the buffer's capacity and comes back as the bytes written; on failure it
// keeps its old value. For a text property the buffer receives a JVStringRef that the caller then
// owns.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t* ioDataSize, void* outData) {
    return AudioHardwareClient::shared().getPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData,
                                                         ioDataSize, outData);
}

// For a text property inData points to a JVStringRef and inDataSize is the size of that reference,
// not the length of the text.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    std::uint32_t inQualifierDataSize, const void* inQualifierData,
                                    std::uint32_t inDataSize, const void* inData) {
    return AudioHardwareClient::shared().setPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData,
                                                         inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             std::optional<asio::any_io_executor> inDispatchQueue,
                                             AudioObjectPropertyListenerRef inListener) {
    return AudioHardwareClient::shared().addPropertyListener(inObjectID, inAddress, std::move(inDispatchQueue),
                                                             std::move(inListener));
}

// The queue plays no part in finding the registration. What counts is the listener, so the caller
// has to keep the object it added in order to remove it.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                std::optional<asio::any_io_executor> /*inDispatchQueue*/,
                                                const AudioObjectPropertyListenerRef& inListener) {
    return AudioHardwareClient::shared().removePropertyListener(inObjectID, inAddress, inListener);
}

// The id stored in outIOProcID is the handle for the start, stop and destroy calls below, each of
// which also takes the device.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    return AudioHardwareClient::shared().createIOProcID(inDevice, inProc, inClientData, outIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return AudioHardwareClient::shared().startIOProc(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return AudioHardwareClient::shared().stopIOProc(inDevice, inProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return AudioHardwareClient::shared().destroyIOProcID(inDevice, inIOProcID);
}

OSStatus AudioHardwareCreateProcessTap(const AudioTapDescription* inDescription, AudioObjectID* outTapID) {
    // Tested here because the next call dereferences the pointer to form a reference. A null
    // outTapID is left to the client, which refuses it with the same status.
    if (inDescription == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    return AudioHardwareClient::shared().createProcessTap(*inDescription, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    return AudioHardwareClient::shared().destroyProcessTap(inTapID);
}

OSStatus AudioHardwareCreateAggregateDevice(const AudioAggregateDeviceDescription* inDescription,
                                            AudioObjectID* outDeviceID) {
    // As for taps, the description must be known to exist before it is dereferenced; the client
    // tests outDeviceID itself.
    if (inDescription == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    return AudioHardwareClient::shared().createAggregateDevice(*inDescription, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    return AudioHardwareClient::shared().destroyAggregateDevice(inDeviceID);
}

} // namespace jorvale::platform
