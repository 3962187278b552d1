/*
 * Converts a control message to compact JSON text and back. Encoding walks the fields in a fixed
 * order and appends each present one to a single string, with one flag placing the commas.
 * Decoding parses the bytes into a JSON tree, settles the kind first, then fills a fresh message
 * field by field through the strict readers. The first bad value throws and the half-filled
 * message is dropped. A new field needs a line in both directions, under the same key.
 */
#include "Shared/Protocol/ControlMessage.h"

#include "Platform/Foundation/Base64.h"
#include "Shared/Protocol/ControlJSON.h"

#include <nlohmann/json.hpp>

namespace jorvale {

using namespace controljson;

namespace {

void writeBytes(const std::vector<std::uint8_t>& bytes, std::string& out) {
    writeString(platform::Base64::encode(bytes), out);
}

// The nested object has its own first flag, so its commas do not depend on the outer object's. All
// six keys are written unconditionally, the cookie even when it holds no bytes.
void writeCodec(const AudioCodecConfiguration& codec, std::string& out) {
    bool first = true;
    out.push_back('{');
    writeKey("codec", out, first);
    writeString(codec.codec, out);
    writeKey("rate", out, first);
    out += std::to_string(codec.rate);
    writeKey("channels", out, first);
    out += std::to_string(codec.channels);
    writeKey("bitDepth", out, first);
    out += std::to_string(codec.bitDepth);
    writeKey("packetFrames", out, first);
    out += std::to_string(codec.packetFrames);
    writeKey("cookie", out, first);
    writeBytes(codec.cookie, out);
    out.push_back('}');
}

// The largest value of T is the accepted maximum, so the cast cannot lose bits. For std::uint8_t,
// 255 is read and 256 throws instead of wrapping to 0.
template <typename T>
std::optional<T> readUnsigned(const nlohmann::json& object, std::string_view key) {
    if (const auto* value = member(object, key)) {
        return static_cast<T>(unsignedInteger(*value, key, std::numeric_limits<T>::max()));
    }
    return std::nullopt;
}

std::optional<bool> readBool(const nlohmann::json& object, std::string_view key) {
    if (const auto* value = member(object, key)) return boolean(*value, key);
    return std::nullopt;
}

std::optional<std::string> readString(const nlohmann::json& object, std::string_view key) {
    // The unqualified string is the checked reader from controljson, not std::string; the returned
    // text is copied out of the JSON tree.
    if (const auto* value = member(object, key)) return string(*value, key);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> readBytes(const nlohmann::json& object, std::string_view key) {
    if (const auto* value = member(object, key)) return base64Bytes(*value, key);
    return std::nullopt;
}

// Expects a complete parsed tree and throws at the first fault. Keys are read in the order of the
// struct's fields, so with several bad values the error names the earliest of them in that order,
// wherever it stood in the text.
ControlMessage decodeValue(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw ControlMessageDecodingError("control message is not a JSON object");
    }
    // Absence is tested here rather than through readString because a missing kind is an error,
    // unlike the other keys.
    const auto* kindValue = member(object, "kind");
    if (kindValue == nullptr) fail("kind", "is required");
    auto kind = ControlMessage::Kind::fromRawValue(string(*kindValue, "kind"));
    if (!kind) fail("kind", "must name one of the 21 kinds exactly");

    ControlMessage message;
    message.kind = *kind;
    message.name = readString(object, "name");
    message.publicKey = readBytes(object, "publicKey");
    message.signature = readBytes(object, "signature");
    message.rate = readUnsigned<std::uint32_t>(object, "rate");
    message.session = readUnsigned<std::uint64_t>(object, "session");
    // An empty array gives a present but empty list, which encodes as [] and so stays distinct
    // from an absent key. A null item is not skipped: the string reader rejects it and the whole
    // message fails.
    if (const auto* value = member(object, "capabilities")) {
        if (!value->is_array()) fail("capabilities", "must be an array of strings");
        std::vector<std::string> capabilities;
        capabilities.reserve(value->size());
        for (const auto& item : *value) {
            capabilities.push_back(string(item, "capabilities"));
        }
        message.capabilities = std::move(capabilities);
    }
    message.channels = readUnsigned<std::uint8_t>(object, "channels");
    message.playedFrames = readUnsigned<std::uint64_t>(object, "playedFrames");
    message.receivedThrough = readUnsigned<std::uint64_t>(object, "receivedThrough");
    message.reason = readString(object, "reason");
    message.audioFailed = readBool(object, "audioFailed");
    if (const auto* value = member(object, "codec")) {
        // The codec parser has its own error type and may also let a JSON library exception
        // through. Both are turned into the control message error, with the key added, so callers
        // of decode need not know about either.
        try {
            message.codec = AudioCodecConfiguration::fromJSON(*value);
        } catch (const AudioCodecConfiguration::DecodingError& error) {
            fail("codec", std::string("is not a codec description: ") + error.what());
        } catch (const nlohmann::json::exception& error) {
            fail("codec", std::string("is not a codec description: ") + error.what());
        }
    }
    message.progressPort = readUnsigned<std::uint16_t>(object, "progressPort");
    message.mediaPort = readUnsigned<std::uint16_t>(object, "mediaPort");
    message.duplex = readUnsigned<std::uint64_t>(object, "duplex");
    message.routeUsesHeadphones = readBool(object, "routeUsesHeadphones");
    if (const auto* value = member(object, "logicalSessionID")) {
        message.logicalSessionID = identifier(*value, "logicalSessionID");
    }
    message.resumingSession = readBool(object, "resumingSession");
    // The text must match a known mode. An unknown one fails the message rather than leaving the
    // field absent, which would look as if the peer had not sent it.
    if (auto text = readString(object, "resumeAudio")) {
        auto mode = AudioUseMode::fromRawValue(*text);
        if (!mode) fail("resumeAudio", "must be \"microphone\", \"speaker\" or \"duplex\"");
        message.resumeAudio = *mode;
    }
    if (auto text = readString(object, "admissionRequest")) {
        auto request = admissionRequestFromRawValue(*text);
        if (!request) fail("admissionRequest", "must be \"join\" or \"status\"");
        message.admissionRequest = *request;
    }
    if (const auto* value = member(object, "admissionDecision")) {
        message.admissionDecision = AdmissionDecision::fromJSON(*value);
    }
    // These two accept whatever string arrives; only a value that is not a string is refused.
    message.platform = readString(object, "platform");
    message.mobileFormFactor = readString(object, "mobileFormFactor");
    return message;
}

} // namespace

// The kind is written unconditionally and clears first, so each later key gets a leading comma. A
// ping with only rate set to 48000 gives {"kind":"ping","rate":48000}.
std::string ControlMessage::encoded() const {
    std::string out;
    // Only a starting capacity to save reallocations; longer messages grow past it.
    out.reserve(128);
    bool first = true;
    out.push_back('{');
    writeKey("kind", out, first);
    writeString(kind.rawValue(), out);
    auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) { writeKey(key, out, first); writeString(*value, out); }
    };
    auto bytes = [&](std::string_view key, const std::optional<std::vector<std::uint8_t>>& value) {
        if (value) { writeKey(key, out, first); writeBytes(*value, out); }
    };
    // Generic because the number fields differ in width; widening to 64 bits holds each of them
    // without loss.
    auto number = [&](std::string_view key, const auto& value) {
        if (value) { writeKey(key, out, first); out += std::to_string(static_cast<std::uint64_t>(*value)); }
    };
    // Presence and value are separate tests: a present false is written as false, and only an
    // empty optional leaves the key out.
    auto flag = [&](std::string_view key, const std::optional<bool>& value) {
        if (value) { writeKey(key, out, first); out += *value ? "true" : "false"; }
    };
    text("name", name);
    bytes("publicKey", publicKey);
    bytes("signature", signature);
    number("rate", rate);
    number("session", session);
    if (capabilities) {
        writeKey("capabilities", out, first);
        out.push_back('[');
        for (std::size_t i = 0; i < capabilities->size(); ++i) {
            if (i > 0) out.push_back(',');
            writeString((*capabilities)[i], out);
        }
        out.push_back(']');
    }
    number("channels", channels);
    number("playedFrames", playedFrames);
    number("receivedThrough", receivedThrough);
    text("reason", reason);
    flag("audioFailed", audioFailed);
    // Nested values write their own braces, so only the key goes through the outer first flag.
    if (codec) { writeKey("codec", out, first); writeCodec(*codec, out); }
    number("progressPort", progressPort);
    number("mediaPort", mediaPort);
    number("duplex", duplex);
    flag("routeUsesHeadphones", routeUsesHeadphones);
    if (logicalSessionID) { writeKey("logicalSessionID", out, first); writeString(logicalSessionID->uuidString(), out); }
    flag("resumingSession", resumingSession);
    if (resumeAudio) { writeKey("resumeAudio", out, first); writeString(resumeAudio->rawValue(), out); }
    if (admissionRequest) { writeKey("admissionRequest", out, first); writeString(rawValue(*admissionRequest), out); }
    if (admissionDecision) { writeKey("admissionDecision", out, first); admissionDecision->writeJSON(out); }
    text("platform", platform);
    text("mobileFormFactor", mobileFormFactor);
    out.push_back('}');
    return out;
}

std::vector<std::uint8_t> ControlMessage::encodedBytes() const {
    std::string text = encoded();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The try block covers parsing alone, so the "not valid JSON" text is used just for syntax faults
// such as empty input or a cut-off object. Well-formed JSON of the wrong shape, such as an array,
// is reported by decodeValue.
ControlMessage ControlMessage::decode(std::span<const std::uint8_t> json) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json.begin(), json.end());
    } catch (const nlohmann::json::exception& error) {
        throw ControlMessageDecodingError(std::string("control message is not valid JSON: ") + error.what());
    }
    return decodeValue(value);
}

// Views the same characters as bytes without copying them, so both overloads share one decoding
// path.
ControlMessage ControlMessage::decode(std::string_view json) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}


// Prints the full wire form, so the public key and signature appear as base64 wherever the stream
// leads.
std::ostream& operator<<(std::ostream& out, const ControlMessage& message) { return out << message.encoded(); }

} // namespace jorvale
