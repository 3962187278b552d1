/*
 * Tests how a session state is turned into what the audio card shows. tevraControl picks the
 * control, tevraDetail the line of text and tevraSpeakerWarning the warning, each from the same
 * state but with its own order of precedence; tevraCardBinding gathers these with the route, the
 * error and the disabled flag. The tests are mostly tables: a row names a change to a common base
 * state and the results expected from it. No row depends on another.
 */
#include "Shared/Presentation/TevraSessionControl.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using C = TevraSessionControl;

TEST(TevraSessionControlTest, CasesCarryTheirRawValueTitleAndAction) {
    struct Row {
        C control;
        std::string_view raw;
        std::string_view title;
        std::string_view action;
    };
    // The raw text is what identifies a case. Actions repeat, as starting and waitingForPermission
    // both offer to cancel, and stopping uses one text for title and action. The mixed capitals in
    // the raw values are deliberate parts of the match.
    const Row rows[] = {
        {C::ready, "Ready", "就绪", "开启无线音频"},
        {C::starting, "Starting", "正在开启", "取消开启"},
        {C::running, "Running", "使用中", "停止无线音频"},
        {C::stopping, "Stopping", "正在停止", "正在停止"},
        {C::unavailable, "Unavailable", "未连接", "无线音频暂不可用"},
        {C::permission, "Permission", "需要麦克风权限", "打开系统设置"},
        {C::waitingForPermission, "waitingForPermission", "等待麦克风权限", "取消开启"},
        {C::retry, "Retry", "已中断", "重新开启无线音频"},
        {C::failed, "failed", "开启失败", "重试开启无线音频"},
        {C::recovery, "recovery", "声音设备尚未恢复", "重试恢复音频"},
        {C::systemUnavailable, "systemUnavailable", "系统音频暂不可用", "等待系统音频恢复"},
    };
    // Stops on a different number of cases, so a case added without a row here fails at once and
    // the indexing below stays in range.
    ASSERT_EQ(C::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.raw));
        EXPECT_EQ(C::allCases()[i], row.control) << "declaration order";
        EXPECT_EQ(row.control.rawValue(), row.raw);
        EXPECT_EQ(row.control.title(), row.title);
        EXPECT_EQ(row.control.action(), row.action);
        // Goes back from the text to the case, which shows that no two rows share a raw value.
        EXPECT_EQ(C::fromRawValue(row.raw), row.control);
        EXPECT_EQ(std::hash<C>{}(row.control), std::hash<std::string_view>{}(row.raw)) << "hashes like its raw text";
    }
}

TEST(TevraSessionControlTest, RawValuesAreExactAndCaseSensitive) {
    // The stored text is "Ready", so the lower-case form finds nothing; for "Failed" below it is
    // the other way round.
    EXPECT_EQ(C::fromRawValue("ready"), std::nullopt);
    EXPECT_EQ(C::fromRawValue("Failed"), std::nullopt);
    EXPECT_EQ(C::fromRawValue("running"), std::nullopt);
    EXPECT_EQ(C::fromRawValue(""), std::nullopt);
    EXPECT_EQ(C::fromRawValue("recovery"), C::recovery);
    // A duplicate is dropped because equality and hash agree for the same case.
    std::unordered_set<C> set{C::ready, C::ready, C::failed};
    EXPECT_EQ(set.size(), 2u);
}

// A ready connection with audio idle on the Mac: the base of most rows.
TevraSessionState readyMac() {
    TevraSessionState s;
    s.connection.phase = ConnectionPhase::ready;
    s.connection.peerName = "小明的 iPhone";
    // Microphone mode matters for the base: a phone row with denied permission depends on it, and
    // a speaker warning is hidden in it.
    s.audio.mode = AudioUseMode::microphone;
    return s;
}

struct DerivationRow {
    const char* name;
    // Edits a fresh base state in place, so a row lists just what differs from a ready, idle Mac.
    std::function<void(TevraSessionState&)> change;
    C control;
    // An empty optional means that no detail line is shown.
    std::optional<std::string> detail;
    // The default lets rows without a speaker warning leave it out.
    std::optional<SpeakerPlaybackWarning> warning = std::nullopt;
};

TEST(TevraSessionControlTest, DerivesControlDetailAndSpeakerWarning) {
    // Made outside the table because several rows use them; those rows capture by reference, and
    // the table does not outlive this function.
    const AudioFailure connectionFailure(AudioFailure::Kind::connection, "连接已断开");
    const AudioFailure permissionFailure(AudioFailure::Kind::permissionDenied, "没有麦克风权限");
    // Control and detail rank their causes differently. For the control, stopping comes before
    // cleanup, and cleanup before a lost connection. For the detail, reconnecting comes before
    // cleanup, and cleanup before an unavailable system. So a row can show the stopping control
    // next to the reconnecting text. Of the permission waits, the one for the microphone changes
    // the control, while a wait for the local network alone leaves it ready.
    const DerivationRow rows[] = {
        {"ready and idle", [](auto&) {}, C::ready, std::nullopt},
        {"reconnecting while idle", [](auto& s) { s.connection.phase = ConnectionPhase::reconnecting; }, C::unavailable,
         "正在重新连接"},
        {"reconnecting while stopping",
         [](auto& s) {
             s.connection.phase = ConnectionPhase::reconnecting;
             s.audio.phase = AudioPhase::stopping;
         },
         C::stopping, "正在重新连接"},
        {"stopping wins over cleanup and a lost connection",
         [](auto& s) {
             // Three causes compete here. The control follows the audio phase, and the detail
             // passes over both the phase and the disconnection to show the cleanup text.
             s.connection.phase = ConnectionPhase::disconnected;
             s.cleanupRequired = true;
             s.audio.phase = AudioPhase::stopping;
         },
         C::stopping, "重试恢复音频"},
        {"cleanup pending", [](auto& s) { s.cleanupRequired = true; }, C::recovery, "重试恢复音频"},
        {"reconnecting wins the detail over cleanup",
         [](auto& s) {
             s.connection.phase = ConnectionPhase::reconnecting;
             s.cleanupRequired = true;
         },
         C::recovery, "正在重新连接"},
        {"cleanup wins the detail over an unavailable system",
         [](auto& s) {
             s.cleanupRequired = true;
             s.audioSystemAvailable = false;
         },
         C::recovery, "重试恢复音频"},
        {"phone in the background with denied permission",
         [](auto& s) {
             // The control still leads to the permission, but the text asks for the foreground
             // first, because that hint ranks above the permission text.
             s.platform = AudioPlatform::phone;
             s.audioForegroundStartAllowed = false;
             s.audio.permission = MicrophonePermission::denied;
         },
         C::permission, "请在前台重新开启音频。"},
        {"phone in the background while interrupted",
         [](auto& s) {
             s.platform = AudioPlatform::phone;
             s.audioForegroundStartAllowed = false;
             s.audio.phase = AudioPhase::interrupted;
         },
         C::retry, "请在前台重新开启音频。"},
        {"phone in the background while not connected",
         [](auto& s) {
             // With no connection there is nothing to start, so the foreground hint is left out.
             s.platform = AudioPlatform::phone;
             s.audioForegroundStartAllowed = false;
             s.connection.phase = ConnectionPhase::idle;
         },
         C::unavailable, std::nullopt},
        {"failure wins the detail over an old duplex peer",
         [&](auto& s) {
             // A failure hides the request to update the apps, which a duplex peer without support
             // would otherwise get.
             s.audio.mode = AudioUseMode::duplex;
             s.failure = connectionFailure;
         },
         C::failed, "重试开启无线音频"},
        {"cleanup pending without connection",
         [](auto& s) {
             s.cleanupRequired = true;
             s.connection.phase = ConnectionPhase::idle;
         },
         C::recovery, "重试恢复音频"},
        {"discovering", [](auto& s) { s.connection.phase = ConnectionPhase::discovering; }, C::unavailable, std::nullopt},
        {"system audio unavailable", [](auto& s) { s.audioSystemAvailable = false; }, C::systemUnavailable,
         "系统音频服务暂不可用，恢复后可手动重新开启。"},
        {"waiting for microphone and local network",
         [](auto& s) { s.permissionWait = {AudioPermissionWait::microphone, AudioPermissionWait::localNetwork}; },
         C::waitingForPermission, "允许后会继续开启音频"},
        {"waiting for local network only", [](auto& s) { s.permissionWait = {AudioPermissionWait::localNetwork}; },
         C::ready, std::nullopt},
        {"idle with a connection failure", [&](auto& s) { s.failure = connectionFailure; }, C::failed,
         "重试开启无线音频"},
        {"interrupted", [](auto& s) { s.audio.phase = AudioPhase::interrupted; }, C::retry, "重新开启无线音频"},
        {"failed phase", [](auto& s) { s.audio.phase = AudioPhase::failed; }, C::failed, "重试开启无线音频"},
        {"preparing", [](auto& s) { s.audio.phase = AudioPhase::preparing; }, C::starting, std::nullopt},
        {"running", [](auto& s) { s.audio.phase = AudioPhase::running; }, C::running, std::nullopt},
        {"duplex with an old peer",
         [](auto& s) {
             // Missing duplex support changes the text only; the control stays ready.
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = false;
         },
         C::ready, "请更新手机与 Mac App"},
        {"duplex with a peer that supports it",
         [](auto& s) {
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = true;
         },
         C::ready, std::nullopt},
        {"denied permission on the Mac", [](auto& s) { s.audio.permission = MicrophonePermission::denied; }, C::ready,
         std::nullopt},
        {"permission failure on the Mac is a failure", [&](auto& s) { s.failure = permissionFailure; }, C::failed,
         "重试开启无线音频"},
        {"denied permission on a phone",
         [](auto& s) {
             // The same denial on the Mac leaves the control ready, so the platform is what makes
             // it count.
             s.platform = AudioPlatform::phone;
             s.audio.permission = MicrophonePermission::denied;
         },
         C::permission, "打开系统设置"},
        {"permission failure on a phone",
         [&](auto& s) {
             // Here the denial comes from a failure and not from the permission field. On a phone
             // it leads to the permission control, on the Mac to the failed one.
             s.platform = AudioPlatform::phone;
             s.failure = permissionFailure;
         },
         C::permission, "打开系统设置"},
        {"denied permission on a phone in speaker mode",
         [](auto& s) {
             // Speaker mode does not record, so a denied microphone does not stand in the way.
             s.platform = AudioPlatform::phone;
             s.audio.mode = AudioUseMode::speaker;
             s.audio.permission = MicrophonePermission::denied;
         },
         C::ready, std::nullopt},
        {"phone in the background, idle",
         [](auto& s) {
             s.platform = AudioPlatform::phone;
             s.audioForegroundStartAllowed = false;
         },
         C::ready, "请在前台重新开启音频。"},
        {"phone in the background, running",
         [](auto& s) {
             // The foreground rule is about starting, so audio that already runs gets no hint.
             s.platform = AudioPlatform::phone;
             s.audioForegroundStartAllowed = false;
             s.audio.phase = AudioPhase::running;
         },
         C::running, std::nullopt},
        {"Mac ignores the foreground rule", [](auto& s) { s.audioForegroundStartAllowed = false; }, C::ready,
         std::nullopt},
        {"microphone mode hides a speaker warning",
         [](auto& s) {
             // A warning is set and audio is running, yet microphone mode plays nothing here that
             // the warning could be about.
             s.audio.phase = AudioPhase::running;
             s.audio.speakerPlaybackWarning = SpeakerPlaybackWarning::muted;
         },
         C::running, std::nullopt, std::nullopt},
        {"speaker mode shows it",
         [](auto& s) {
             s.audio.phase = AudioPhase::running;
             s.audio.mode = AudioUseMode::speaker;
             s.audio.speakerPlaybackWarning = SpeakerPlaybackWarning::muted;
         },
         C::running, std::nullopt, SpeakerPlaybackWarning::muted},
        {"duplex shows it",
         [](auto& s) {
             s.audio.phase = AudioPhase::running;
             s.audio.mode = AudioUseMode::duplex;
             s.audio.supportsDuplex = true;
             s.audio.speakerPlaybackWarning = SpeakerPlaybackWarning::unstable;
         },
         C::running, std::nullopt, SpeakerPlaybackWarning::unstable},
        {"not running hides it",
         [](auto& s) {
             // The mode would allow the warning, but the phase is still preparing; both conditions
             // have to hold.
             s.audio.mode = AudioUseMode::speaker;
             s.audio.phase = AudioPhase::preparing;
             s.audio.speakerPlaybackWarning = SpeakerPlaybackWarning::waitingForPlayback;
         },
         C::starting, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so the changes of one row cannot leak into the next.
        TevraSessionState s = readyMac();
        row.change(s);
        EXPECT_EQ(tevraControl(s), row.control);
        EXPECT_EQ(tevraDetail(s), row.detail);
        EXPECT_EQ(tevraSpeakerWarning(s), row.warning);
    }
}

TEST(TevraSessionControlTest, BindingFillsTheCardFromTheState) {
    TevraSessionState s = readyMac();
    s.audio.route = TevraAudioRoute("扬声器", false);
    // The message of the failure goes to errorDetail, while detail carries the general retry text.
    s.failure = AudioFailure(AudioFailure::Kind::audio, "声音设备出错");
    s.canStart = true;
    const TevraCardBinding b = tevraCardBinding(s);
    EXPECT_EQ(b.control, C::failed);
    EXPECT_EQ(b.detail, "重试开启无线音频");
    ASSERT_TRUE(b.route);
    // The name is the peer name, a space and the route name, since "扬声器" alone would not say whose
    // speaker it is.
    EXPECT_EQ(b.route->name(), "小明的 iPhone 扬声器") << "built-in routes name the peer";
    EXPECT_FALSE(b.route->usesHeadphones());
    EXPECT_EQ(b.errorDetail, "声音设备出错");
    EXPECT_FALSE(b.disabled);
    EXPECT_EQ(b.mode, AudioUseMode::microphone);

    // The headphone flag decides this, not the text of the name; with it set, the route passes
    // through unchanged.
    s.audio.route = TevraAudioRoute("AirPods", true);
    EXPECT_EQ(tevraCardBinding(s).route, TevraAudioRoute("AirPods", true)) << "headphones keep their name";
}

// A store state whose canStart is derived, like the application store's.
struct DerivedCanStartState : TevraSessionState {
    bool allowed = false;
    // Hides the base's data member of the same name. The binding therefore has to work on the
    // derived type; seen as the base, the state would yield the stored flag and ignore allowed.
    bool canStart() const { return allowed; }
};

TEST(TevraSessionControlTest, BindingReadsADerivedCanStart) {
    DerivedCanStartState s;
    // readyMac returns the base type, so just the base part is assigned and allowed stays false.
    static_cast<TevraSessionState&>(s) = readyMac();
    // The control is ready in both checks, one of the cases in which canStart decides.
    EXPECT_TRUE(tevraCardBinding(s).disabled);
    s.allowed = true;
    EXPECT_FALSE(tevraCardBinding(s).disabled);
}

TEST(TevraSessionControlTest, ControlIsDisabledByCaseAndCanStart) {
    struct Row {
        C control;
        bool whenCanStart;
        bool whenCannotStart;
    };
    // canStart matters for ready, retry and failed, whose action begins a session. Stopping,
    // unavailable and systemUnavailable are disabled either way, as there is nothing to press for.
    // The others stay enabled even when a start is not possible, so that a user can still cancel,
    // stop, open the settings or retry the recovery.
    const Row rows[] = {
        {C::ready, false, true},           {C::starting, false, false},
        {C::running, false, false},        {C::stopping, true, true},
        {C::unavailable, true, true},      {C::permission, false, false},
        {C::waitingForPermission, false, false}, {C::retry, false, true},
        {C::failed, false, true},          {C::recovery, false, false},
        {C::systemUnavailable, true, true},
    };
    // Compares the counts so that a new case cannot be left out of the table unnoticed.
    ASSERT_EQ(std::size(rows), C::allCases().size());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.control.rawValue()));
        EXPECT_EQ(tevraControlDisabled(row.control, true), row.whenCanStart);
        EXPECT_EQ(tevraControlDisabled(row.control, false), row.whenCannotStart);
    }
}

} // namespace
} // namespace jorvale
