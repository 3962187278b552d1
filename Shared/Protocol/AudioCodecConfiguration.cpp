/*
 * Checks a codec description and converts it to and from JSON. Decoding proves that each key is
 * present, has the right type and fits its field, and throws DecodingError otherwise. Whether the
 * values belong together is a separate question that isValid answers, so a decoded configuration
 * can still be invalid.
 */
#include "Shared/Protocol/AudioCodecConfiguration.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Base64.h"
#include "Shared/Protocol/ALACBlockDuration.h"

namespace jorvale {

namespace {

// The result refers into `object`, so it must not outlive it.
const nlohmann::json& requiredMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw AudioCodecConfiguration::DecodingError(std::string("codec configuration lacks \"") + key + "\"");
    }
    return *found;
}

// Accepts a number in any of the three forms the JSON library stores, as long as it is whole and
// fits T. For an 8-bit field 255 passes and 256 throws.
template <typename T>
T requiredUnsigned(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = requiredMember(object, key);
    const auto outOfRange = [key] {
        return AudioCodecConfiguration::DecodingError(std::string("codec configuration \"") + key +
                                                      "\" is not a number in range");
    };
    // Tested first because is_number_integer() is also true for unsigned values, and reading those
    // as signed could misread large ones.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<T>::max()) throw outOfRange();
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) throw outOfRange();
        return static_cast<T>(number);
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction part ("48000.0") is still the same number.
        const double number = value.get<double>();
        // The negated comparison also catches not-a-number. The range is checked before the cast
        // below, since converting a double that does not fit the integer type is undefined. A
        // value such as 48000.5 fails the floor test.
        if (!(number >= 0) || number > static_cast<double>(std::numeric_limits<T>::max()) ||
            std::floor(number) != number) {
            throw outOfRange();
        }
        return static_cast<T>(number);
    }
    throw outOfRange();
}

} // namespace

bool AudioCodecConfiguration::isValid() const {
    if (rate != 48'000 && rate != 44'100) return false;
    if (channels != 1 && channels != 2) return false;
    if (bitDepth != 24) return false;
    const auto duration = ALACBlockDuration::fromRawValue(codec);
    // An unknown codec skips this test through the short circuit and is rejected on the next line.
    if (duration && duration->isSpeakerOnly() && (rate != 48'000 || channels != 2)) return false;
    if (!duration) return false;
    // The block length depends on the rate: "alac-s24-t10" needs 480 frames at 48,000 Hz and 441
    // at 44,100 Hz.
    if (packetFrames != duration->frameCount(rate)) return false;
    // Only the length of the cookie is checked, not its content.
    return cookie.size() == 24;
}

nlohmann::json AudioCodecConfiguration::toJSON() const {
    return nlohmann::json{
        {"codec", codec},
        {"rate", rate},
        {"channels", channels},
        {"bitDepth", bitDepth},
        {"packetFrames", packetFrames},
        {"cookie", platform::Base64::encode(cookie)},
    };
}

AudioCodecConfiguration AudioCodecConfiguration::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw DecodingError("codec configuration is not a JSON object");
    }
    AudioCodecConfiguration configuration;
    const nlohmann::json& codec = requiredMember(object, "codec");
    if (!codec.is_string()) {
        throw DecodingError("codec configuration \"codec\" is not a string");
    }
    configuration.codec = codec.get<std::string>();
    configuration.rate = requiredUnsigned<std::uint32_t>(object, "rate");
    configuration.channels = requiredUnsigned<std::uint8_t>(object, "channels");
    configuration.bitDepth = requiredUnsigned<std::uint8_t>(object, "bitDepth");
    configuration.packetFrames = requiredUnsigned<std::uint16_t>(object, "packetFrames");
    const nlohmann::json& cookie = requiredMember(object, "cookie");
    if (!cookie.is_string()) {
        throw DecodingError("codec configuration \"cookie\" is not a string");
    }
    auto bytes = platform::Base64::decode(cookie.get<std::string>());
    if (!bytes) {
        throw DecodingError("codec configuration \"cookie\" is not base64");
    }
    configuration.cookie = std::move(*bytes);
    return configuration;
}

void to_json(nlohmann::json& json, const AudioCodecConfiguration& configuration) {
    json = configuration.toJSON();
}

// The target is assigned only after decoding has succeeded, so a throw leaves it as it was.
void from_json(const nlohmann::json& json, AudioCodecConfiguration& configuration) {
    configuration = AudioCodecConfiguration::fromJSON(json);
}

} // namespace jorvale
