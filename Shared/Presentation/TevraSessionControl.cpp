/*
 * Gives each session state its texts, decides when the control is disabled and words the route
 * line.
 */
#include "Shared/Presentation/TevraSessionControl.h"

namespace jorvale {

namespace {

struct ControlTexts {
    std::string_view title;
    std::string_view action;
};

// Looked up by index(), so the rows must keep the order of the state's indices; a new state needs
// its row at the same position.
constexpr std::array<ControlTexts, 11> kTexts{{
    {"就绪", "开启无线音频"},
    {"正在开启", "取消开启"},
    {"使用中", "停止无线音频"},
    {"正在停止", "正在停止"},
    {"未连接", "无线音频暂不可用"},
    {"需要麦克风权限", "打开系统设置"},
    {"等待麦克风权限", "取消开启"},
    {"已中断", "重新开启无线音频"},
    {"开启失败", "重试开启无线音频"},
    {"声音设备尚未恢复", "重试恢复音频"},
    {"系统音频暂不可用", "等待系统音频恢复"},
}};

} // namespace

std::string_view TevraSessionControl::title() const { return kTexts[index()].title; }
std::string_view TevraSessionControl::action() const { return kTexts[index()].action; }

bool tevraControlDisabled(TevraSessionControl control, bool canStart) {
    switch (control.value()) {
    case TevraSessionControl::stopping:
    case TevraSessionControl::unavailable:
    case TevraSessionControl::systemUnavailable: return true;
    case TevraSessionControl::ready:
    case TevraSessionControl::retry:
    case TevraSessionControl::failed: return !canStart;
    // Enabled even when starting is not possible, so a running session can still be stopped.
    default: return false;
    }
}

std::optional<TevraAudioRoute> tevraRouteLine(const std::optional<TevraAudioRoute>& route, std::string_view peerName) {
    if (!route) return std::nullopt;
    if (route->usesHeadphones()) return route;
    // Peer "Desk" and route "Speaker" give "Desk Speaker"; headphone routes keep their own name.
    return TevraAudioRoute(std::string(peerName) + " " + route->name(), false);
}

} // namespace jorvale
