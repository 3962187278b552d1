/*
 * Encodes audio property, tap, aggregate and fault messages into byte buffers, decodes them again,
 * and moves packets over a socket with at most one file descriptor attached. MessageWriter appends
 * fields in a fixed order and MessageReader has to take them out in that same order, because
 * nothing on the wire names a field. The reader shares one flag, ok_, among its methods: after the
 * first bad or missing field, later reads yield zeros and empty strings, so a caller can decode a
 * whole message and test once. The remaining functions tell which property values travel as text
 * and convert four-character codes for display and input.
 */
#include "Platform/AudioHardware/AudioServerProtocol.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace jorvale::platform::audioserver {

namespace {
// A field cannot be longer than the largest whole message, so a longer claimed length is refused
// outright.
constexpr std::size_t kMaxFieldBytes = kMaxMessageBytes;
}

// The bytes are copied as they lie in memory, so unlike the integer fields they are not put into a
// fixed byte order.
WireValue WireValue::ofBytes(const void* data, std::size_t size) {
    WireValue v;
    v.kind = Kind::bytes;
    v.bytes.assign(static_cast<const char*>(data), size);
    return v;
}

WireValue WireValue::ofText(std::string_view text) {
    WireValue v;
    v.kind = Kind::text;
    v.bytes.assign(text);
    return v;
}

// Each message opens with eight bytes, type then request ID, which the MessageReader constructor
// consumes in the same order.
MessageWriter::MessageWriter(MessageType type, std::uint32_t requestID) {
    u32(static_cast<std::uint32_t>(type));
    u32(requestID);
}

MessageWriter& MessageWriter::u8(std::uint8_t v) {
    data_.push_back(static_cast<char>(v));
    return *this;
}

// Shifting puts the low byte first whatever the host's byte order: 0x01020304 is stored as 04 03
// 02 01.
MessageWriter& MessageWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return *this;
}

MessageWriter& MessageWriter::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return *this;
}

// A 32-bit length goes before the raw bytes, so embedded zeros survive and no terminator is
// needed; "abc" takes seven bytes.
MessageWriter& MessageWriter::bytes(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    data_.append(v);
    return *this;
}

MessageWriter& MessageWriter::address(const AudioObjectPropertyAddress& a) {
    return u32(a.mSelector).u32(a.mScope).u32(a.mElement);
}

MessageWriter& MessageWriter::value(const WireValue& v) {
    u8(static_cast<std::uint8_t>(v.kind));
    return bytes(v.bytes);
}

// The field order is the contract with MessageReader::fault; adding or moving a field here means
// the same change there.
MessageWriter& MessageWriter::fault(const Fault& f) {
    u8(static_cast<std::uint8_t>(f.kind));
    bytes(f.target);
    u32(f.selector).u32(f.scope);
    u8(static_cast<std::uint8_t>(f.operation));
    i32(f.status).u32(f.lagMS);
    return bytes(f.redirectUID);
}

// The process list is preceded by its count so the reader knows where the fields after it begin.
// Booleans are written as exactly 0 or 1, since the reader rejects other values.
MessageWriter& MessageWriter::tap(const TapDescription& t) {
    bytes(t.uuid).bytes(t.name).bytes(t.deviceUID).u32(t.stream);
    u8(t.exclusive ? 1 : 0);
    u32(static_cast<std::uint32_t>(t.processes.size()));
    for (std::int32_t pid : t.processes) {
        i32(pid);
    }
    u8(t.isPrivate ? 1 : 0);
    return u8(static_cast<std::uint8_t>(t.mute));
}

MessageWriter& MessageWriter::aggregate(const AggregateDescription& a) {
    bytes(a.name).bytes(a.uid).u8(a.isPrivate ? 1 : 0);
    u32(static_cast<std::uint32_t>(a.taps.size()));
    for (const auto& t : a.taps) {
        bytes(t.uid).u8(t.driftCompensation ? 1 : 0);
    }
    return *this;
}

// Data shorter than the header clears ok_ and leaves the missing parts zero. The type is cast
// without a range check, so an unknown number has to be handled by whoever switches on it.
MessageReader::MessageReader(std::string_view data) : data_(data) {
    std::uint32_t type = u32();
    requestID_ = u32();
    type_ = static_cast<MessageType>(type);
}

// Copies n bytes or none. offset_ never passes the end, so the subtraction cannot wrap, whereas
// offset_ + n might. On failure the output is zeroed, which gives callers a defined value, and ok_
// stays false so that later reads cannot resume in the middle of a field.
bool MessageReader::take(void* out, std::size_t n) {
    if (!ok_ || data_.size() - offset_ < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, data_.data() + offset_, n);
    offset_ += n;
    return true;
}

std::uint8_t MessageReader::u8() {
    std::uint8_t v = 0;
    take(&v, 1);
    return v;
}

std::uint32_t MessageReader::u32() {
    unsigned char b[4];
    if (!take(b, 4)) {
        return 0;
    }
    // Each byte is widened before its shift; otherwise it would be promoted to int, and a top byte
    // of 0x80 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t MessageReader::u64() {
    unsigned char b[8];
    if (!take(b, 8)) {
        return 0;
    }
    std::uint64_t v = 0;
    // Starts at the last byte, the most significant one, and pushes it upwards as the lower ones
    // follow.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | b[i];
    }
    return v;
}

std::string MessageReader::bytes() {
    std::uint32_t n = u32();
    // The length is checked against the remaining data before anything is allocated, so a claimed
    // length of four billion in a short message costs nothing.
    if (!ok_ || n > kMaxFieldBytes || data_.size() - offset_ < n) {
        ok_ = false;
        return {};
    }
    std::string s(data_.substr(offset_, n));
    offset_ += n;
    return s;
}

AudioObjectPropertyAddress MessageReader::address() {
    AudioObjectPropertyAddress a{};
    a.mSelector = u32();
    a.mScope = u32();
    a.mElement = u32();
    return a;
}

WireValue MessageReader::value() {
    WireValue v;
    std::uint8_t kind = u8();
    // The check relies on text being the highest enumerator; a kind added after it would be
    // refused until this bound is moved.
    if (kind > static_cast<std::uint8_t>(WireValue::Kind::text)) {
        ok_ = false;
        return {};
    }
    v.kind = static_cast<WireValue::Kind>(kind);
    v.bytes = bytes();
    return v;
}

// Unlike tap and aggregate, this returns the partly filled object on failure, and its kind or
// operation may then hold a number outside the enum. Callers must test the reader's state before
// using the result.
Fault MessageReader::fault() {
    Fault f;
    std::uint8_t kind = u8();
    if (kind < static_cast<std::uint8_t>(Fault::Kind::propertyStatus) ||
        kind > static_cast<std::uint8_t>(Fault::Kind::defaultOutputLag)) {
        ok_ = false;
    }
    f.kind = static_cast<Fault::Kind>(kind);
    f.target = bytes();
    f.selector = u32();
    f.scope = u32();
    std::uint8_t op = u8();
    if (op > static_cast<std::uint8_t>(Fault::Operation::set)) {
        ok_ = false;
    }
    f.operation = static_cast<Fault::Operation>(op);
    f.status = i32();
    f.lagMS = u32();
    f.redirectUID = bytes();
    return f;
}

namespace {
// Upper limit for the count in front of a process or tap list; 256 entries pass, 257 fail the
// message.
constexpr std::uint32_t kMaxListedItems = 256;

// Accepts only 0 and 1, so each boolean has a single encoding. Being a free function, it gets the
// reader's ok_ by reference to report a bad value.
bool flag(MessageReader& r, bool& ok) {
    std::uint8_t v = r.u8();
    if (v > 1) {
        ok = false;
    }
    return v == 1;
}
} // namespace

TapDescription MessageReader::tap() {
    TapDescription t;
    t.uuid = bytes();
    t.name = bytes();
    t.deviceUID = bytes();
    t.stream = u32();
    t.exclusive = flag(*this, ok_);
    std::uint32_t n = u32();
    if (n > kMaxListedItems) {
        ok_ = false;
        return {};
    }
    // Testing ok_ stops the loop at the first failed read: a count of 200 with data for three
    // processes ends after the fourth attempt, not after 200.
    for (std::uint32_t i = 0; i < n && ok_; ++i) {
        t.processes.push_back(i32());
    }
    t.isPrivate = flag(*this, ok_);
    std::uint8_t mute = u8();
    if (mute > static_cast<std::uint8_t>(TapDescription::MuteBehavior::mutedWhenTapped)) {
        ok_ = false;
    }
    t.mute = static_cast<TapDescription::MuteBehavior>(mute);
    // After any failure an empty description is returned, so no half-decoded tap gets out.
    return ok_ ? t : TapDescription{};
}

AggregateDescription MessageReader::aggregate() {
    AggregateDescription a;
    a.name = bytes();
    a.uid = bytes();
    a.isPrivate = flag(*this, ok_);
    std::uint32_t n = u32();
    if (n > kMaxListedItems) {
        ok_ = false;
        return {};
    }
    for (std::uint32_t i = 0; i < n && ok_; ++i) {
        AggregateDescription::TapEntry e;
        e.uid = bytes();
        e.driftCompensation = flag(*this, ok_);
        a.taps.push_back(std::move(e));
    }
    return ok_ ? a : AggregateDescription{};
}

// Selectors not listed yield bytes, including unknown ones, so that answer does not prove a
// selector is standard; isStandardSelector decides that.
WireValue::Kind standardValueKind(AudioObjectPropertySelector s) {
    switch (s) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioDevicePropertyIcon:
    case kAudioTapPropertyUID:
    case kJVTapPropertyDeviceUID:
        return WireValue::Kind::text;
    default:
        return WireValue::Kind::bytes;
    }
}

// Every selector that standardValueKind treats as text is also listed here. A new text property
// has to be added to both switches.
bool isStandardSelector(AudioObjectPropertySelector s) {
    switch (s) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyIdentify:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioObjectPropertyControlList:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kAudioHardwarePropertyDevices:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyPlugInList:
    case kAudioHardwarePropertyTapList:
    case kJVHardwarePropertyAggregateDeviceList:
    case kAudioTapPropertyUID:
    case kAudioTapPropertyFormat:
    case kJVTapPropertyDeviceUID:
    case kJVPropertyOwnerProcess:
    case kAudioAggregateDevicePropertyTapList:
    case kJVDevicePropertySanitisedSamples:
    case kJVDevicePropertyBridgeDroppedFrames:
    case kJVDevicePropertyBridgeInsertedFrames:
    case kJVHardwarePropertyAllTapList:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioBoxPropertyBoxUID:
    case kAudioBoxPropertyTransportType:
    case kAudioBoxPropertyDeviceList:
    case kAudioBoxPropertyAcquired:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyBufferFrameSizeRange:
    case kAudioDevicePropertyStreamFormat:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertyIcon:
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyPreferredChannelLayout:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        return true;
    default:
        return false;
    }
}

// The two UID lookups take the UID to search for as their qualifier, hence text.
WireValue::Kind standardQualifierKind(AudioObjectPropertySelector s) {
    return s == kAudioHardwarePropertyTranslateUIDToDevice || s == kAudioPlugInPropertyTranslateUIDToBox
               ? WireValue::Kind::text
               : WireValue::Kind::bytes;
}

// Returns the byte count from recvmsg, or -1 with errno set. A descriptor stored in passedFD
// belongs to the caller, who must close it; it is -1 when none came or the call failed.
ssize_t receivePacket(int fd, char* buffer, std::size_t capacity, int* passedFD, int flags) {
    *passedFD = -1;
    for (;;) {
        iovec iov{buffer, capacity};
        // Room for four descriptors although one is allowed, so that surplus ones arrive here and
        // can be counted and closed. The buffer and msghdr are set up anew on each pass because
        // recvmsg writes to them.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no
        // moment in which another thread's fork and exec could inherit them.
        ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return n;
        }
        int count = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) {
                continue;
            }
            // The payload length gives the number of descriptors: with a 16-byte header, a
            // cmsg_len of 24 means two.
            const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < fds; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (count++ == 0) {
                    *passedFD = received;
                } else {
                    ::close(received);
                }
            }
        }
        // A packet with several descriptors, or with data or control information cut off, is
        // refused whole. The descriptor already kept is closed first, as the caller will not
        // expect one after an error.
        if (count > 1 || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
            if (*passedFD >= 0) {
                ::close(*passedFD);
                *passedFD = -1;
            }
            // Set after close, which may itself change errno.
            errno = EBADMSG;
            return -1;
        }
        return n;
    }
}

// Sends the data as one packet and returns false on any error or short send, without sending a
// remainder. The caller still owns passFD and must close its own copy; a negative value attaches
// nothing.
bool sendPacket(int fd, std::string_view data, int passFD, int flags) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFD >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // cmsg_len counts the header and the descriptor without trailing padding, while
        // msg_controllen covers the padded space.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFD, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into a false result; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == static_cast<ssize_t>(data.size());
    }
}

// Puts the high byte first, the reverse of the wire order: 0x74687264 becomes "thrd".
std::string fourCharText(std::uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
    }
    return s;
}

// Gives a quoted four-character code if all four bytes are printable ASCII, else the signed
// decimal number. For example, -50 is 0xFFFFFFCE, whose bytes are outside that range, so the text
// is "-50".
std::string statusText(OSStatus status) {
    auto code = static_cast<std::uint32_t>(status);
    std::string text = fourCharText(code);
    bool printable = status != 0;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) {
            printable = false;
        }
    }
    if (printable) {
        return "'" + text + "'";
    }
    return std::to_string(status);
}

// Text of any other length gives no value; shorter codes are not padded, so a trailing space has
// to be supplied.
std::optional<std::uint32_t> fourCharCode(std::string_view text) {
    if (text.size() != 4) {
        return std::nullopt;
    }
    return JV_FOURCC(text[0], text[1], text[2], text[3]);
}

} // namespace jorvale::platform::audioserver
