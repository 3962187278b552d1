#pragma once
// What the owner of the connection attempt machine must do after one input.
//
// `recover`: suspend the session's media and arm a wake-up at the machine's deadline, reported back as
// `recoveryExpired` with that instant; `retireTransport`: suspend the media of the transport being given
// up while the recovery and its deadline go on; `restoreAudio(mode)`: bring audio back in that mode on the
// new transport and report `mediaRestored` once media flows; `ready`: the session is usable (again);
// `end`: tear the session down; `stopAudio`: stop the current audio; `ignored(reason)`: nothing.

#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace jorvale {

class ConnectionInputResult {
public:
    enum class Kind { ignored, restoreAudio, recover, retireTransport, end, ready, stopAudio };

    static ConnectionInputResult ignored(std::string reason) {
        return ConnectionInputResult(Kind::ignored, std::move(reason), std::nullopt);
    }
    static ConnectionInputResult restoreAudio(AudioUseMode mode) { return ConnectionInputResult(Kind::restoreAudio, {}, mode); }
    static ConnectionInputResult recover() { return ConnectionInputResult(Kind::recover, {}, std::nullopt); }
    static ConnectionInputResult retireTransport() { return ConnectionInputResult(Kind::retireTransport, {}, std::nullopt); }
    static ConnectionInputResult end() { return ConnectionInputResult(Kind::end, {}, std::nullopt); }
    static ConnectionInputResult ready() { return ConnectionInputResult(Kind::ready, {}, std::nullopt); }
    static ConnectionInputResult stopAudio() { return ConnectionInputResult(Kind::stopAudio, {}, std::nullopt); }

    Kind kind() const { return kind_; }
    bool isIgnored() const { return kind_ == Kind::ignored; }
    // The reason of an `ignored` result; empty otherwise.
    const std::string& reason() const { return reason_; }
    // The mode of a `restoreAudio` result; none otherwise.
    std::optional<AudioUseMode> mode() const { return mode_; }

    // "ignored(staleTransport)", "restoreAudio(duplex)", "recover" …, for traces and test messages.
    std::string description() const;

    // Case and payload.
    bool operator==(const ConnectionInputResult&) const = default;

private:
    ConnectionInputResult(Kind kind, std::string reason, std::optional<AudioUseMode> mode)
        : kind_(kind), reason_(std::move(reason)), mode_(mode) {}
    Kind kind_;
    std::string reason_;
    std::optional<AudioUseMode> mode_;
};

std::ostream& operator<<(std::ostream& out, const ConnectionInputResult& result);

} // namespace jorvale
