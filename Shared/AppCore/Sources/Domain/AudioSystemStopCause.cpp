/*
 * Turns each stop cause into the fixed text shown to the user.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemStopCause.h"

namespace jorvale {

std::string_view AudioSystemStopCause::message() const {
    switch (value()) {
    case interruption: return "系统中断了音频，请在通话或其他音频结束后手动重新开启。";
    case mediaServicesLost: return "系统音频服务暂不可用，恢复后可手动重新开启。";
    case mediaServicesReset: return "系统音频服务已重置，请手动重新开启音频。";
    case routeChanged: return "音频设备或格式已变化，请确认声音设备后重新开启。";
    case foregroundRequired: return "请在前台重新开启音频。";
    case microphonePermissionRevoked: return "麦克风权限已撤销，请在系统设置中允许 Kelvane 使用麦克风。";
    }
    // Reached only for a value outside the listed cases, which gets an empty text.
    return "";
}

} // namespace jorvale
