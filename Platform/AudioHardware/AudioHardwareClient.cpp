// The audio hardware client's life and its plain calls: the default socket and server program, the
// shared client, construction and destruction, the property calls with their value kinds, taps and
// aggregates, and fault injection. The connection, listeners and IO procs live in
// AudioHardwareClientConnection.cpp, AudioHardwareClientListeners.cpp and AudioHardwareClientIOProcs.cpp;
// decisions without I/O in AudioHardwareClientValues.cpp.

#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "Platform/AudioHardware/AudioHardwareClientIOProc.h"
#include "Platform/AudioHardware/AudioHardwareClientValues.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/UUID.h"

using namespace jorvale::platform::audioserver;

namespace jorvale::platform {

using audioclient::bodyReader;
using audioclient::createdObject;
using audioclient::marshalQualifier;

// A variable that is set but empty counts as unset, so clearing it to nothing still gives
// audio-server.sock in the temporary directory.
std::string AudioHardwareClient::defaultSocketPath() {
    if (const char* env = std::getenv("JORVALE_AUDIO_SERVER_SOCKET"); env != nullptr && *env != '\0') {
        return env;
    }
    return (Locations::temporaryDirectory() / "audio-server.sock").string();
}

// The environment wins over the path fixed at build time. With neither, the result is empty and
// the option stays empty too.
std::string AudioHardwareClient::defaultServerExecutable() {
    if (const char* env = std::getenv("JORVALE_AUDIO_SERVER_PATH"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef JORVALE_AUDIO_SERVER_EXECUTABLE
    return JORVALE_AUDIO_SERVER_EXECUTABLE;
#else
    return {};
#endif
}

AudioHardwareClient& AudioHardwareClient::shared() {
    // The language runs this initialisation once, even when several threads make the first call
    // together. As the object is never deleted, the destructor below does not run for it.
    static AudioHardwareClient* client = new AudioHardwareClient(); // lives until exit; IO threads may outlive main
    return *client;
}

AudioHardwareClient::AudioHardwareClient() : AudioHardwareClient(Options{}) {}

AudioHardwareClient::AudioHardwareClient(Options options) : options_(std::move(options)) {
    if (options_.socketPath.empty()) {
        options_.socketPath = defaultSocketPath();
    }
    if (options_.serverExecutable.empty()) {
        options_.serverExecutable = defaultServerExecutable();
    }
    // The threads start last because they work on this object, whose socket path and server
    // program must be settled by then.
    notifier_ = std::thread([this] { notificationLoop(); });
    supervisor_ = std::thread([this] { supervisorLoop(); });
}

// Shuts down in dependency order: supervisor, IO procs, socket, reader, notifier. The joins are
// made without holding mutex_, so a thread that needs the lock to finish can still get it.
AudioHardwareClient::~AudioHardwareClient() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    supervise_.notify_all();
    supervisor_.join(); // no recovery runs from here on

    std::vector<AudioDeviceIOProcID> procs;
    {
        std::lock_guard lock(mutex_);
        // A copy, because the loop below erases from procs_ and takes mutex_ itself.
        procs.assign(procs_.begin(), procs_.end());
    }
    for (AudioDeviceIOProcID id : procs) {
        // When the regular destroy fails, for instance because the server cannot be reached, the
        // record is removed and freed here instead. procMutex_ is taken before mutex_, and mutex_
        // is let go again before freeProc.
        if (destroyIOProcID(id->device, id) != 0) {
            std::lock_guard plock(procMutex_);
            {
                std::lock_guard lock(mutex_);
                procs_.erase(id);
            }
            freeProc(id);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Shutting down wakes a thread blocked on the socket but keeps the descriptor number
        // reserved. Closing before the reader is joined could let the number be reused for another
        // file while the reader still uses it.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        dropProcsLocked();
    }
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and joined outside it; joining while holding mutex_ would
        // deadlock with a reader waiting for that lock.
        reader = std::move(reader_);
    }
    if (reader.joinable()) {
        reader.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    {
        std::lock_guard lock(notifyMutex_);
        // Set only after the reader has been joined, so the notifier is still running while the
        // reader finishes.
        notifyExit_ = true;
    }
    notifyWake_.notify_all();
    notifier_.join();
}

// ---------------------------------------------------------------------------------------------------
// Property kinds

WireValue::Kind AudioHardwareClient::customKind(AudioObjectID object, AudioObjectPropertySelector selector,
                                                bool qualifier) {
    AudioObjectPropertyAddress address{kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    // Room for 64 entries. A longer list does not fit, the call fails and the kind falls back to
    // bytes, as for any other failure.
    std::vector<AudioServerPlugInCustomPropertyInfo> infos(64);
    std::uint32_t size = static_cast<std::uint32_t>(infos.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
    if (getPropertyData(object, &address, 0, nullptr, &size, infos.data()) != 0) {
        return WireValue::Kind::bytes;
    }
    // size now holds the bytes written, so an answer of two entries cuts the 64 down to two and no
    // blank entries are searched.
    infos.resize(size / sizeof(AudioServerPlugInCustomPropertyInfo));
    return audioclient::customPropertyKind(infos, selector, qualifier);
}

// Standard selectors and the wildcard are answered from the table. Any other selector costs a
// request to the server for the object's custom property list.
WireValue::Kind AudioHardwareClient::valueKind(AudioObjectID object, AudioObjectPropertySelector selector) {
    if (isStandardSelector(selector) || selector == kAudioObjectPropertySelectorWildcard) {
        return standardValueKind(selector);
    }
    return customKind(object, selector, false);
}

WireValue::Kind AudioHardwareClient::qualifierKind(AudioObjectID object, AudioObjectPropertySelector selector) {
    if (isStandardSelector(selector) || selector == kAudioObjectPropertySelectorWildcard) {
        return standardQualifierKind(selector);
    }
    return customKind(object, selector, true);
}

// False also stands for a null address, a failed call and a reply too short to read.
bool AudioHardwareClient::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (address == nullptr) {
        return false;
    }
    MessageWriter m(MessageType::hasProperty, 0);
    m.u32(object).address(*address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return false;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    // ok() is asked after the read because it tells whether that read found its byte; the
    // left-to-right order of && ensures this.
    return r.u8() != 0 && r.ok();
}

OSStatus AudioHardwareClient::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                 std::uint8_t* outIsSettable) {
    if (address == nullptr || outIsSettable == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    MessageWriter m(MessageType::isSettable, 0);
    m.u32(object).address(*address);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint8_t v = r.u8();
    // The caller's variable is written only after this test, so a malformed reply leaves it as it
    // was.
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outIsSettable = v;
    return 0;
}

OSStatus AudioHardwareClient::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  std::uint32_t qualifierSize, const void* qualifier,
                                                  std::uint32_t* outSize) {
    if (address == nullptr || outSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The kind is looked up only when there is a qualifier, which spares calls without one a
    // possible extra request for the custom property list.
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    MessageWriter m(MessageType::getSize, 0);
    m.u32(object).address(*address).value(*q);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    std::uint32_t size = r.u32();
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    *outSize = size;
    return 0;
}

// Fetches one value in a single exchange, then checks its kind and size before touching the
// caller's buffer. Every error return leaves both outData and *ioDataSize unchanged.
OSStatus AudioHardwareClient::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t* ioDataSize, void* outData) {
    if (address == nullptr || ioDataSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    MessageWriter m(MessageType::getData, 0);
    m.u32(object).address(*address).value(*q).u32(*ioDataSize);
    Reply reply = call(m);
    if (reply.status != 0) {
        return reply.status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, reply.body);
    WireValue value = r.value();
    if (!r.ok()) {
        return kAudioHardwareUnspecifiedError;
    }
    // The reply must be of the kind the property has; the buffer is the caller's, typed by our table.
    const bool standardText = standardValueKind(address->mSelector) == WireValue::Kind::text;
    // A custom property counts as text only if the reply says so and the object's own list agrees.
    // The order of the tests saves the second request when the reply is bytes or the selector is
    // standard.
    const bool text = standardText || (value.kind == WireValue::Kind::text && !isStandardSelector(address->mSelector) &&
                                       customKind(object, address->mSelector, false) == WireValue::Kind::text);
    // Callers read a text property's buffer as a string reference, so raw bytes accepted here
    // would be followed as a pointer. Text for a bytes property is refused as well.
    if (value.kind != (text ? WireValue::Kind::text : WireValue::Kind::bytes)) {
        return kAudioHardwareUnspecifiedError;
    }
    if (text) {
        // The buffer has to hold the reference, not the characters: with 8-byte pointers, 8 bytes
        // are enough for text of any length.
        if (*ioDataSize < sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        // A new string whose only reference goes to the caller, who has to release it.
        JVStringRef s = jv_string_create(value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()));
        std::memcpy(outData, &s, sizeof s);
        *ioDataSize = sizeof s;
        return 0;
    }
    // A 12-byte value for an 8-byte buffer fails with nothing copied; a 4-byte value is copied and
    // *ioDataSize becomes 4.
    if (value.bytes.size() > *ioDataSize) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(outData, value.bytes.data(), value.bytes.size());
    *ioDataSize = static_cast<std::uint32_t>(value.bytes.size());
    return 0;
}

OSStatus AudioHardwareClient::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t dataSize, const void* data) {
    // Null data is allowed with size 0, which sends an empty value.
    if (address == nullptr || (data == nullptr && dataSize > 0)) {
        return kAudioHardwareIllegalOperationError;
    }
    auto q = marshalQualifier(qualifier != nullptr ? qualifierKind(object, address->mSelector) : WireValue::Kind::bytes,
                              qualifierSize, qualifier);
    if (!q) {
        return kAudioHardwareBadPropertySizeError;
    }
    WireValue value = WireValue::ofBytes(data, dataSize);
    if (valueKind(object, address->mSelector) == WireValue::Kind::text) {
        // The exact size also proves that data is not null, since null passed the first test only
        // with size 0; the copy below relies on it.
        if (dataSize != sizeof(JVStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        JVStringRef s = nullptr;
        std::memcpy(&s, data, sizeof s);
        if (s == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        // The characters themselves are sent, because a pointer from this process means nothing to
        // the server.
        value = WireValue::ofText(std::string_view(s->utf8, s->byteCount));
    }
    MessageWriter m(MessageType::setData, 0);
    m.u32(object).address(*address).value(*q).value(value);
    return call(m).status;
}

// ---------------------------------------------------------------------------------------------------
// Taps and aggregates

AudioTapDescription tapOfAllProcesses(const std::string& deviceUID, std::uint32_t stream) {
    AudioTapDescription t;
    // Chosen here, so the caller knows the UUID before the tap exists and can name the tap by it
    // in an aggregate description.
    t.uuid = UUID::random().uuidString();
    t.deviceUID = deviceUID;
    t.stream = stream;
    t.exclusive = true;
    t.isPrivate = true;
    t.mute = AudioTapDescription::MuteBehavior::unmuted;
    return t;
}

OSStatus AudioHardwareClient::createProcessTap(const AudioTapDescription& description, AudioObjectID* outTapID) {
    if (outTapID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // A copy, because the caller's description is const and may lack a UUID. One generated here is
    // not handed back, so a caller who needs it later should fill it in first.
    AudioTapDescription sent = description;
    if (sent.uuid.empty()) {
        sent.uuid = UUID::random().uuidString();
    }
    MessageWriter m(MessageType::createTap, 0);
    m.tap(sent);
    Reply reply = call(m);
    return createdObject(reply.status, reply.body, outTapID);
}

OSStatus AudioHardwareClient::destroyProcessTap(AudioObjectID tap) {
    MessageWriter m(MessageType::destroyTap, 0);
    m.u32(tap);
    return call(m).status;
}

OSStatus AudioHardwareClient::createAggregateDevice(const AudioAggregateDeviceDescription& description,
                                                    AudioObjectID* outDeviceID) {
    // Tested before anything is sent, so no device is created whose id could not be returned.
    if (outDeviceID == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    MessageWriter m(MessageType::createAggregate, 0);
    m.aggregate(description);
    Reply reply = call(m);
    return createdObject(reply.status, reply.body, outDeviceID);
}

OSStatus AudioHardwareClient::destroyAggregateDevice(AudioObjectID device) {
    // Procs on the aggregate end with it; their records stay until the caller destroys them.
    MessageWriter m(MessageType::destroyAggregate, 0);
    m.u32(device);
    return call(m).status;
}

// ---------------------------------------------------------------------------------------------------

OSStatus AudioHardwareClient::injectFault(const Fault& fault) {
    MessageWriter m(MessageType::injectFault, 0);
    m.fault(fault);
    return call(m).status;
}

OSStatus AudioHardwareClient::clearFaults() {
    MessageWriter m(MessageType::clearFaults, 0);
    return call(m).status;
}

// A custom selector may cost a request to the server; if that fails the kind falls back to bytes
// and the answer is false.
bool AudioHardwareClient::isTextProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    return address != nullptr && valueKind(object, address->mSelector) == WireValue::Kind::text;
}

// Passes the UID as the qualifier of a translation property and reads the device id as its value.
// The result is 0 both when the call fails and when the server answers with 0.
AudioObjectID AudioHardwareClient::deviceForUID(const std::string& uid) {
    JVStringRef s = jv_string_create(uid.data(), static_cast<std::uint32_t>(uid.size()));
    AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    // The qualifier is the address and size of the reference, not of the characters;
    // getPropertyData turns it into its sendable form.
    OSStatus status = getPropertyData(kAudioObjectSystemObject, &address, sizeof s, &s, &size, &device);
    // Balances the create above on success and failure alike, and only once the call that reads
    // the string has returned.
    jv_string_release(s);
    return status == 0 ? device : 0;
}

} // namespace jorvale::platform
