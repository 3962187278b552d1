// The status heading, its explanation and the two flags the windows derive from the application state.
#include "Shared/AppCore/Sources/Features/AudioAppFeature.h"

namespace jorvale::features {

// Already true while the pairing code is still being compared; connecting, reconnecting and
// releasing all give false.
bool AudioAppFeature::State::connected() const {
    return connection.phase == ConnectionPhase::pairing || connection.phase == ConnectionPhase::waitingForPeer ||
           connection.phase == ConnectionPhase::ready;
}

// Asks the control machine's own rule on a fresh projection, so the flag follows that rule without
// a second copy here.
bool AudioAppFeature::State::canStart() const { return control().canStart(); }

// The first matching test wins, so the order of the tests is the priority of the headings. With
// both cleanupRequired and a failure set, the heading is about restoring audio. subtitle() tests
// its shared conditions in the same order; move a test in both, or heading and explanation will
// describe different conditions.
std::string AudioAppFeature::State::title() const {
    const bool mac = platform == AudioPlatform::mac;
    if (cleanupRequired) return mac ? "请在 Mac 恢复音频" : "声音设备尚未恢复";
    // Both waits can be in the set at once; the microphone is then named first.
    if (permissionWait.count(AudioPermissionWait::microphone)) return "等待麦克风权限";
    if (permissionWait.count(AudioPermissionWait::localNetwork)) return "等待本地网络权限";
    if (failure) return failure->kind == AudioFailure::Kind::permissionDenied ? "需要麦克风权限" : "暂时无法继续";
    if (audio.phase == AudioPhase::stopping) return "正在停止";
    // Comes after the stopping test so that a stop in progress keeps its heading, and before
    // preparing and running, which it hides.
    if (!audioSystemAvailable) return "系统音频暂不可用";
    if (audio.phase == AudioPhase::preparing) {
        return audio.mode == AudioUseMode::speaker ? "正在准备播放" : "正在准备麦克风";
    }
    // Audio phases outrank the connection: while audio is running, a reconnecting link doesn't
    // change the heading.
    if (audio.phase == AudioPhase::running) {
        if (audio.mode == AudioUseMode::speaker) return "正在播放电脑声音";
        return mac ? "正在接收麦克风" : "麦克风已开启";
    }
    if (audio.phase == AudioPhase::interrupted) return "音频已中断";
    switch (connection.phase.value()) {
    case ConnectionPhase::connecting: return "正在连接";
    case ConnectionPhase::pairing: return "核对配对码";
    // The pairing code tells two stages of one phase apart: while it is present the other device
    // still has to confirm, and once it is gone the link is being verified.
    case ConnectionPhase::waitingForPeer: return connection.pairingCode ? "等待另一台设备确认" : "正在验证连接";
    case ConnectionPhase::ready:
        if (mac) return "已准备好";
        return std::string(audio.mode.title()) + "已就绪";
    case ConnectionPhase::reconnecting: return "正在重新连接";
    case ConnectionPhase::releasing: return "正在断开连接";
    case ConnectionPhase::failed: return "连接未成功";
    // These phases have no heading of their own and leave the switch for the platform texts below.
    case ConnectionPhase::idle:
    case ConnectionPhase::discovering:
    case ConnectionPhase::disconnected: break;
    }
    if (!mac) return "连接你的电脑";
    return connection.listening ? "等待你的 iPhone 或 iPad" : "服务已暂停";
}

// Unlike title(), this has no early test for preparing or running, so in those phases the
// connection decides the text. With audio running and the link reconnecting, the heading still
// names the audio while this line explains the search for a path.
std::string AudioAppFeature::State::subtitle() const {
    const bool mac = platform == AudioPlatform::mac;
    // A recorded failure explains the cleanup better than the general retry text, which is used
    // only without one.
    if (cleanupRequired) return failure ? failure->message : "请重试恢复声音设备，完成后可重新开启音频。";
    if (permissionWait.count(AudioPermissionWait::microphone)) return "允许使用麦克风后会继续开启音频。";
    if (permissionWait.count(AudioPermissionWait::localNetwork)) return "允许访问本地网络后会继续当前操作。";
    if (failure) return failure->message;
    if (audio.phase == AudioPhase::stopping) return "正在结束音频并恢复声音设备。";
    if (!audioSystemAvailable) return "系统音频服务暂不可用，恢复后可手动重新开启。";
    if (audio.phase == AudioPhase::interrupted) return "通话、网络或声音设备发生变化，准备好后可手动重新开启。";
    switch (connection.phase.value()) {
    case ConnectionPhase::pairing: return "请确认另一台设备上显示的数字完全一致。";
    case ConnectionPhase::waitingForPeer:
        return connection.pairingCode ? "本机已确认，请在另一台设备上完成确认。" : "配对码已确认，正在检查双向连接。";
    case ConnectionPhase::connecting: return "正在建立连接，请稍候。";
    case ConnectionPhase::reconnecting: return "正在重新选择网络路径。";
    case ConnectionPhase::releasing: return "正在结束连接并恢复音频设备。";
    case ConnectionPhase::ready:
        if (mac) {
            // Only running is told apart here; a Mac that is still preparing gets the general
            // instruction below.
            if (audio.phase == AudioPhase::running) {
                return audio.mode == AudioUseMode::speaker ? "停止后会恢复 Mac 原来的声音输出。"
                                                           : "在通话或录音 App 中选择“Jorvale · 无线麦克风”作为输入。";
            }
            return "在移动设备上选择麦克风或扬声器，然后开启。";
        }
        return audio.mode == AudioUseMode::microphone ? "把本机麦克风作为电脑的声音输入。" : "通过本机扬声器播放电脑声音。";
    case ConnectionPhase::idle:
    case ConnectionPhase::discovering:
    case ConnectionPhase::disconnected:
    // A failed connection without a stored failure has no message to show, so it ends in the
    // general hint.
    case ConnectionPhase::failed: break;
    }
    return mac ? "在移动设备上打开 Jorvale，选择这台 Mac。" : "请在 Mac 或 Windows 上打开 Kelvane，并保持本机 Wi-Fi 已开启。";
}

} // namespace jorvale::features
