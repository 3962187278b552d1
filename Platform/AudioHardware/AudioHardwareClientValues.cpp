// The audio hardware client's pure decisions (see AudioHardwareClientValues.h).

#include "Platform/AudioHardware/AudioHardwareClientValues.h"

#include <algorithm>
#include <cstring>

#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform::audioclient {

using namespace audioserver;

bool addressMatches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed) {
    // A wildcard on either side matches: a registration for every scope gets a change in the input
    // scope. The main element is 0 and not a wildcard, so it matches only 0 or the element
    // wildcard.
    auto part = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return part(registered.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           part(registered.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           part(registered.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

std::vector<ListenedProperty> distinctProperties(const std::vector<ListenedProperty>& registrations) {
    std::vector<ListenedProperty> keys;
    for (const auto& r : registrations) {
        bool seen = std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
            return k.first == r.first && sameAddress(k.second, r.second);
        });
        if (!seen) {
            keys.push_back(r);
        }
    }
    return keys;
}

std::optional<WireValue> marshalQualifier(WireValue::Kind kind, std::uint32_t size, const void* data) {
    // No qualifier gives a default value, which differs from the nullopt returned for a malformed
    // one.
    if (data == nullptr || size == 0) {
        return WireValue{};
    }
    if (kind == WireValue::Kind::text) {
        if (size != sizeof(JVStringRef)) {
            return std::nullopt;
        }
        JVStringRef s = nullptr;
        // Copied out with memcpy because the caller's pointer need not be aligned for a reference.
        std::memcpy(&s, data, sizeof s);
        if (s == nullptr) {
            return std::nullopt;
        }
        return WireValue::ofText(std::string_view(s->utf8, s->byteCount));
    }
    return WireValue::ofBytes(data, size);
}

MessageReader bodyReader(std::string& framed, const std::string& body) {
    // Eight zero bytes take the place of the message header that the body lacks. Assigning also
    // clears whatever `framed` held before.
    framed.assign(8, '\0');
    framed += body;
    return MessageReader(framed);
}

OSStatus createdObject(OSStatus status, const std::string& body, AudioObjectID* outID) {
    if (status != 0) {
        return status;
    }
    std::string framed;
    MessageReader r = bodyReader(framed, body);
    const AudioObjectID id = r.u32();
    // Id 0 is kAudioObjectUnknown, so it counts as no object. *outID is written only on success.
    if (!r.ok() || id == 0) {
        return kAudioHardwareUnspecifiedError;
    }
    *outID = id;
    return 0;
}

WireValue::Kind customPropertyKind(const std::vector<AudioServerPlugInCustomPropertyInfo>& infos,
                                   AudioObjectPropertySelector selector, bool qualifier) {
    for (const auto& info : infos) {
        // The first description of the selector decides.
        if (info.mSelector == selector) {
            const std::uint32_t type = qualifier ? info.mQualifierDataType : info.mPropertyDataType;
            return type == kAudioServerPlugInCustomPropertyDataTypeCFString ||
                           type == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList
                       ? WireValue::Kind::text
                       : WireValue::Kind::bytes;
        }
    }
    return WireValue::Kind::bytes;
}

// Writes the id into bytes 4 to 7, lowest byte first: 0x01020304 becomes 04 03 02 01. The request
// must already hold at least 8 bytes.
void stampRequestID(std::string& request, std::uint32_t id) {
    for (int i = 0; i < 4; ++i) {
        request[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
}

std::uint32_t firstCycleToRun(std::uint32_t last, std::uint32_t posted) noexcept {
    const std::uint32_t next = last + 1;
    // Were the slack 2, `last` 10 and 13 posted would give 11, as 11 + 2 just reaches 13; with 20
    // posted the result is 18. The unsigned sums wrap with the counter, so 0 follows 0xFFFFFFFF.
    if (!sequenceReached(next + kClientSlackCycles, posted)) {
        return posted - kClientSlackCycles;
    }
    return next;
}

} // namespace jorvale::platform::audioclient
