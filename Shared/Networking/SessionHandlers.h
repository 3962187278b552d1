#pragma once
// The record of callbacks through which a session reports to its owner.
//
// 1. Slots marked "main" are called on the main executor: the session switches there, calls the slot and comes
//    back to its own strand. The others are called on the session's strand. Every call is awaited.
// 2. A slot that is not optional always holds a callback; its default does nothing (an asynchronous default
//    completes at once). An optional slot is skipped while absent.
// 3. The owner replaces the whole record once, on the session's strand, before it calls run(). No slot is
//    told why a run ended: the owner reads the result of run() and MicSession::endedByTransportLoss().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Shared/Pipeline/SpeakerExpiry.h"
#include "Shared/Protocol/AdmissionDecision.h"
#include "Shared/Protocol/AdmissionRequest.h"
#include "Shared/Protocol/AudioPacket.h"
#include "Shared/Protocol/ControlMessage.h"
#include "Shared/Protocol/ResumeAdmission.h"
#include "Shared/Protocol/SpeakerPacket.h"

namespace jorvale {

struct SessionHandlers {
    using Async = std::function<asio::awaitable<void>()>;

    static asio::awaitable<void> nothing() { co_return; }

    // main; the owner's admission arbiter decides.
    std::optional<std::function<asio::awaitable<AdmissionDecision>(AdmissionRequest, std::optional<ResumeAdmission>)>>
        admitSession;
    std::function<void()> onSessionEnd = [] {};                                   // main
    Async onSessionAudioStop = [] { return nothing(); };                          // main
    std::optional<Async> onVerifiedAudioStop;                                     // main, may fail
    std::function<void()> onTransportLoss = [] {};                                // main
    std::function<void()> onClosing = [] {};                                      // main
    std::function<void(std::string name)> onPeerIdentified = [](std::string) {};  // main
    std::function<void(std::string name, std::string code)> onPairing = [](std::string, std::string) {};  // main
    std::function<void()> onPairingVerifying = [] {};                             // main
    Async onReady = [] { return nothing(); };                                     // main
    // main, may fail
    std::function<asio::awaitable<void>(std::uint32_t rate, std::uint64_t epoch)> onFormat =
        [](std::uint32_t, std::uint64_t) { return nothing(); };
    // may fail
    std::function<asio::awaitable<void>(AudioPacket)> onAudio = [](AudioPacket) { return nothing(); };
    std::function<void(std::string status)> onStatus = [](std::string) {};       // main
    Async onStop = [] { return nothing(); };                                      // main
    Async onDisconnect = [] { return nothing(); };                                // main
    std::optional<Async> onBeforeDiagnosticClose;
    std::function<asio::awaitable<void>(std::string message)> onAudioFailure = [](std::string) {
        return nothing();
    };  // main
    // may fail
    std::function<asio::awaitable<void>(ControlMessage)> onSpeakerControl = [](ControlMessage) { return nothing(); };
    // may fail
    std::function<asio::awaitable<void>(SpeakerPacket)> onSpeakerAudio = [](SpeakerPacket) { return nothing(); };
    std::function<asio::awaitable<void>(SpeakerExpiry)> onSpeakerExpired = [](SpeakerExpiry) { return nothing(); };
    std::function<asio::awaitable<void>(std::uint64_t epoch, std::uint64_t through)> onSpeakerDatagramSubmitted =
        [](std::uint64_t, std::uint64_t) { return nothing(); };
    std::function<void(ControlMessage)> onDuplexControl = [](ControlMessage) {};  // main

    // Never set by the receiving service and called by nothing in it.
    std::optional<std::function<asio::awaitable<AdmissionDecision>(AdmissionRequest)>> admit;
    std::optional<std::function<void()>> onLinkConfirmation;
    std::optional<std::function<void(SpeakerPacket)>> onSerialSpeakerAudio;
    std::optional<std::function<void()>> sampleEventPlayback;
};

} // namespace jorvale
