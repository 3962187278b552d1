#pragma once
// Whether a listed peer can be connected to now.
// The raw text of each case is its name.

#include <array>
#include <cstdint>
#include <string_view>

#include "Shared/AppCore/Sources/Domain/RawEnumJSON.h"

namespace jorvale {

class AudioPeerAvailability : public RawEnum<AudioPeerAvailability> {
public:
    enum Case : std::uint8_t { available, connecting, occupied, releasing, unavailable, unknown, checking };

    static constexpr std::array<std::string_view, 7> kCaseNames{
        "available", "connecting", "occupied", "releasing", "unavailable", "unknown", "checking"};
    static constexpr std::string_view kTypeName = "AudioPeerAvailability";
    using RawEnum::RawEnum;

    // User-facing description of the availability.
    constexpr std::string_view title() const {
        switch (value()) {
        case available: return "可连接";
        case connecting: return "其他设备正在连接";
        case occupied: return "已连接其他设备";
        case releasing: return "正在断开连接";
        case unavailable: return "设备暂不可连接";
        case unknown: return "暂时无法确认状态";
        case checking: return "正在检查状态";
        }
        return "";
    }
};

} // namespace jorvale
