#pragma once
// The codec description that peers exchange before audio flows (control message key "codec").
//
// JSON: {"codec", "rate", "channels", "bitDepth", "packetFrames", "cookie"}; numbers as JSON
// numbers, the 24-byte magic cookie as a base64 string; every key is required when decoding.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorvale {

struct AudioCodecConfiguration {
    std::string codec;               // codec string of an ALACBlockDuration
    std::uint32_t rate = 0;          // Hz
    std::uint8_t channels = 0;       // 1 or 2, interleaved left then right
    std::uint8_t bitDepth = 24;
    std::uint16_t packetFrames = 0;  // the block length of `codec` at `rate`
    std::vector<std::uint8_t> cookie;  // the encoder's 24-byte ALAC magic cookie

    bool isValid() const;

    nlohmann::json toJSON() const;
    // Throws AudioCodecConfiguration::DecodingError for a missing key, a wrong type, a number
    // out of its field's range or a cookie that is not strict base64.
    static AudioCodecConfiguration fromJSON(const nlohmann::json& object);

    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    bool operator==(const AudioCodecConfiguration&) const = default;
};

void to_json(nlohmann::json& json, const AudioCodecConfiguration& configuration);
void from_json(const nlohmann::json& json, AudioCodecConfiguration& configuration);

} // namespace jorvale
