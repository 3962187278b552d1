#include "Platform/AudioHardware/AudioServerProtocol.h"

#include <cstring>

namespace jorvale::platform::audioserver {

namespace {
constexpr std::size_t kMaxFieldBytes = kMaxMessageBytes;
}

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

MessageWriter::MessageWriter(MessageType type, std::uint32_t requestID) {
    u32(static_cast<std::uint32_t>(type));
    u32(requestID);
}

MessageWriter& MessageWriter::u8(std::uint8_t v) {
    data_.push_back(static_cast<char>(v));
    return *this;
}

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

MessageWriter& MessageWriter::fault(const Fault& f) {
    u8(static_cast<std::uint8_t>(f.kind));
    bytes(f.target);
    u32(f.selector).u32(f.scope);
    u8(static_cast<std::uint8_t>(f.operation));
    i32(f.status).u32(f.lagMS);
    return bytes(f.redirectUID);
}

MessageReader::MessageReader(std::string_view data) : data_(data) {
    std::uint32_t type = u32();
    requestID_ = u32();
    type_ = static_cast<MessageType>(type);
}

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
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t MessageReader::u64() {
    unsigned char b[8];
    if (!take(b, 8)) {
        return 0;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | b[i];
    }
    return v;
}

std::string MessageReader::bytes() {
    std::uint32_t n = u32();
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
    if (kind > static_cast<std::uint8_t>(WireValue::Kind::text)) {
        ok_ = false;
        return {};
    }
    v.kind = static_cast<WireValue::Kind>(kind);
    v.bytes = bytes();
    return v;
}

Fault MessageReader::fault() {
    Fault f;
    std::uint8_t kind = u8();
    if (kind < static_cast<std::uint8_t>(Fault::Kind::propertyStatus) ||
        kind > static_cast<std::uint8_t>(Fault::Kind::ioProcDestroyFails)) {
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

std::string fourCharText(std::uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
    }
    return s;
}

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

std::optional<std::uint32_t> fourCharCode(std::string_view text) {
    if (text.size() != 4) {
        return std::nullopt;
    }
    return JV_FOURCC(text[0], text[1], text[2], text[3]);
}

} // namespace jorvale::platform::audioserver
