#pragma once
// The messages between the audio server and its clients, and their binary form.
//
// Transport: a SOCK_SEQPACKET Unix socket, one message per packet, at most kMaxMessageBytes. A
// message is a header (type, request id) followed by its fields in little-endian order. Requests
// get exactly one Reply with the same id; the server also pushes PropertiesChanged at any time.
// The shared memory of an IO proc travels as an SCM_RIGHTS descriptor beside its reply.
// Decoding never trusts a length: a short or malformed packet fails the whole message.

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AudioHardware/AudioHardwareTypes.h"

namespace jorvale::platform::audioserver {

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

// What one client connection may hold; past these the request answers kAudioHardwareIllegalOperationError.
inline constexpr std::size_t kMaxIOProcsPerClient = 32;
inline constexpr std::size_t kMaxListenersPerClient = 1024;
inline constexpr std::size_t kMaxTapsPerClient = 16;
inline constexpr std::size_t kMaxAggregatesPerClient = 16;
// Replies the server keeps for a client whose socket is full; while they wait it reads no further
// requests of that client (notifications are coalesced per property instead, see AudioServer.h).
inline constexpr std::size_t kMaxQueuedReplies = 64;
// Taps and aggregate devices get ids from here up, never those of plug-in objects.
inline constexpr AudioObjectID kFirstDynamicObjectID = 0x00100000;

enum class MessageType : std::uint32_t {
    hello = 1,              // u32 version, i32 pid -> reply u32 version
    propertyInfo = 2,       // object, address -> has, settable status+flag, value kind, qualifier kind
    hasProperty = 3,        // object, address -> u8
    isSettable = 4,         // object, address -> status, u8
    getSize = 5,            // object, address, qualifier -> status, u32
    getData = 6,            // object, address, qualifier, u32 capacity -> status, value
    setData = 7,            // object, address, qualifier, value -> status
    addListener = 8,        // object, address -> status
    removeListener = 9,     // object, address -> status
    createIOProc = 10,      // device -> status, u32 proc id (+ memfd)
    startIOProc = 11,       // device, proc id -> status
    stopIOProc = 12,        // device, proc id -> status
    destroyIOProc = 13,     // device, proc id -> status
    injectFault = 14,       // fault -> status
    clearFaults = 15,       // -> status
    createTap = 16,         // tap description -> status, u32 tap id
    destroyTap = 17,        // tap id -> status
    createAggregate = 18,   // aggregate description -> status, u32 device id
    destroyAggregate = 19,  // device id -> status
    reply = 100,
    propertiesChanged = 101 // object, u32 count, addresses (push)
};

// A property value or qualifier as it crosses the socket. Text travels as its bytes and becomes a
// JVStringRef again on the other side.
struct WireValue {
    enum class Kind : std::uint8_t { none = 0, bytes = 1, text = 2 };
    Kind kind = Kind::none;
    std::string bytes;

    static WireValue ofBytes(const void* data, std::size_t size);
    static WireValue ofText(std::string_view text);
    template <typename T>
    static WireValue of(const T& value) {
        return ofBytes(&value, sizeof value);
    }
    bool operator==(const WireValue&) const = default;
};

// Faults the server applies until they are cleared. Selected by the device's UID; "system" names the
// system object. A status of 0 in a property fault means kAudioHardwareUnspecifiedError.
struct Fault {
    enum class Kind : std::uint8_t {
        propertyStatus = 1,         // target, selector, scope (wildcard allowed), operation, status
        configurationLag = 2,       // target: rate and buffer changes take effect lagMS later
        configurationNever = 3,     // target: rate and buffer changes are accepted and never take effect
        defaultOutputIgnored = 4,   // a set of the default output answers 0 and changes nothing
        defaultOutputRedirected = 5,// a set of the default output selects `redirectUID` instead
        deviceRemoved = 6,          // target disappears as if unplugged
        ioProcDestroyFails = 7,     // destroying an IO proc on target answers `status`
        defaultOutputLag = 8        // a set of the default output answers 0 and takes effect lagMS later
    };
    enum class Operation : std::uint8_t { any = 0, get = 1, set = 2 };

    Kind kind = Kind::propertyStatus;
    std::string target;
    AudioObjectPropertySelector selector = kAudioObjectPropertySelectorWildcard;
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard;
    Operation operation = Operation::any;
    OSStatus status = 0;
    std::uint32_t lagMS = 0;
    std::string redirectUID;
};

// A process tap on one output stream of a device. Only taps of every process (exclusive, no process
// listed) that leave the device's output unmuted are offered.
struct TapDescription {
    enum class MuteBehavior : std::uint8_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };
    std::string uuid;       // the tap's UID; the client makes one when empty
    std::string name;
    std::string deviceUID;  // the device whose output is tapped
    std::uint32_t stream = 0; // index of the device's output stream
    bool exclusive = true;  // true: every process but `processes`; false: only `processes`
    std::vector<std::int32_t> processes;
    bool isPrivate = true;  // private taps are seen by their owner only
    MuteBehavior mute = MuteBehavior::unmuted;
    bool operator==(const TapDescription&) const = default;
};

// A private aggregate device that holds process taps (no sub-devices).
struct AggregateDescription {
    struct TapEntry {
        std::string uid;
        bool driftCompensation = false;
        bool operator==(const TapEntry&) const = default;
    };
    std::string name;
    std::string uid;
    bool isPrivate = true;
    std::vector<TapEntry> taps;
    bool operator==(const AggregateDescription&) const = default;
};

class MessageWriter {
public:
    MessageWriter(MessageType type, std::uint32_t requestID);

    MessageWriter& u8(std::uint8_t v);
    MessageWriter& u32(std::uint32_t v);
    MessageWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    MessageWriter& u64(std::uint64_t v);
    MessageWriter& bytes(std::string_view v);
    MessageWriter& address(const AudioObjectPropertyAddress& a);
    MessageWriter& value(const WireValue& v);
    MessageWriter& fault(const Fault& f);
    MessageWriter& tap(const TapDescription& t);
    MessageWriter& aggregate(const AggregateDescription& a);

    const std::string& data() const noexcept { return data_; }

private:
    std::string data_;
};

class MessageReader {
public:
    explicit MessageReader(std::string_view data);

    MessageType type() const noexcept { return type_; }
    std::uint32_t requestID() const noexcept { return requestID_; }
    // False once any read ran past the end or met a malformed field.
    bool ok() const noexcept { return ok_; }
    bool atEnd() const noexcept { return ok_ && offset_ == data_.size(); }

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::string bytes();
    AudioObjectPropertyAddress address();
    WireValue value();
    Fault fault();
    TapDescription tap();
    AggregateDescription aggregate();

private:
    bool take(void* out, std::size_t n);

    std::string_view data_;
    std::size_t offset_ = 0;
    bool ok_ = true;
    MessageType type_ = MessageType::reply;
    std::uint32_t requestID_ = 0;
};

// How a property's value crosses the socket, from the one table both sides use: text for the
// selectors whose values are JVStringRef, bytes for every other one. A caller's buffer is read and
// written only by this table (plus the object's own custom property descriptions), never by the kind
// a peer claims.
WireValue::Kind standardValueKind(AudioObjectPropertySelector selector);
// Whether the selector is one of the standard ones of AudioHardwareTypes.h. Only other selectors may
// be custom properties whose kind an object's custom property descriptions ('cust') give.
bool isStandardSelector(AudioObjectPropertySelector selector);
// The same for qualifiers: text for the UID translations, bytes otherwise.
WireValue::Kind standardQualifierKind(AudioObjectPropertySelector selector);

// One SOCK_SEQPACKET packet with at most one SCM_RIGHTS descriptor. receivePacket returns the
// packet's length (0 at the end of the connection, -1 with errno set on failure) and the passed
// descriptor in *passedFD (-1 when none; extra descriptors and truncated control data are closed
// and make the packet fail with EBADMSG). sendPacket returns whether the whole packet went.
ssize_t receivePacket(int fd, char* buffer, std::size_t capacity, int* passedFD, int flags = 0);
bool sendPacket(int fd, std::string_view data, int passFD = -1, int flags = 0);

// The name of a status for people: its four characters when printable ("'!obj'"), else decimal.
std::string statusText(OSStatus status);
// A four-character code from its text ("dOut"); nullopt unless exactly four bytes.
std::optional<std::uint32_t> fourCharCode(std::string_view text);
std::string fourCharText(std::uint32_t code);

} // namespace jorvale::platform::audioserver
