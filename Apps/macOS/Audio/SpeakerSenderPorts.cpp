/*
 * Adapts a MicSession and a SpeakerRouteClient to the two interfaces the speaker sender awaits.
 * The session port answers queries by building a small coroutine, having onStrand run it for the
 * session and returning the result as a plain value; sends and transport calls go straight to the
 * session's own coroutines. The route port forwards its calls one to one. Both ports share
 * ownership of their target and hold no state that changes after construction, and the two
 * factories at the end hand them out as interface pointers.
 */
#include "Apps/macOS/Audio/SpeakerSenderPorts.h"

#include <utility>

#include "Apps/macOS/Routing/SpeakerRouteClient.h"
#include "Shared/Networking/MicSession.h"

namespace jorvale {
namespace {

class MicSessionSpeakerPort final : public SpeakerSenderSession {
public:
    // The session must not be null, since its trace ID is read here. session_ is declared before
    // traceID_ and so is initialised first; the ID has to come from the member because the
    // parameter has already been moved from.
    explicit MicSessionSpeakerPort(std::shared_ptr<MicSession> session)
        : session_(std::move(session)), traceID_(session_->traceID()) {}

    const std::string& traceID() const override { return traceID_; }
    // Two ports over one session return the same pointer, although the ports themselves have
    // different addresses. The pointer carries no ownership.
    const void* identity() const override { return session_.get(); }

    asio::awaitable<Capabilities> speakerCapabilities() override {
        // This copy lives in the coroutine frame and keeps the session alive across the
        // suspension, even if the port is released meanwhile.
        auto s = session_;
        // The session is passed as a parameter, not captured: the closure is a temporary that is
        // gone after this statement, while parameters are kept in the coroutine's own frame. A
        // capture would dangle by the time the lazily started body runs. The other queries follow
        // the same pattern.
        auto body = [](std::shared_ptr<MicSession> session) -> asio::awaitable<Capabilities> {
            Capabilities capabilities;
            capabilities.supportsSpeakerDeadline = session->supportsSpeakerDeadline();
            capabilities.supportsSpeakerReceipts = session->supportsSpeakerReceipts();
            capabilities.supportsSpeakerMediaDatagrams = session->supportsSpeakerMediaDatagrams();
            capabilities.blockFrames = session->speakerSendDuration().frameCount(48'000);
            co_return capabilities;
        }(s);
        co_return co_await s->onStrand(std::move(body));
    }

    asio::awaitable<std::optional<ALACBlockDuration>> shorterDuplexSpeakerDuration() override {
        auto s = session_;
        auto body = [](std::shared_ptr<MicSession> session) -> asio::awaitable<std::optional<ALACBlockDuration>> {
            co_return session->shorterDuplexSpeakerDuration();
        }(s);
        co_return co_await s->onStrand(std::move(body));
    }

    asio::awaitable<LinkQualityMonitor> linkQualityMonitor() override {
        auto s = session_;
        auto body = [](std::shared_ptr<MicSession> session) -> asio::awaitable<LinkQualityMonitor> {
            co_return session->linkQualityMonitor();
        }(s);
        co_return co_await s->onStrand(std::move(body));
    }

    asio::awaitable<Health> health() override {
        auto s = session_;
        auto body = [](std::shared_ptr<MicSession> session) -> asio::awaitable<Health> {
            Health health;
            // Only the ready phase gives true. The body never suspends between its reads, so the
            // loss flags and the heartbeat count come from a single visit to the strand.
            health.pairingReady =
                session->pairing().phase.value() == PairingStateMachine::Phase::Case::ready;
            health.supportsSessionResume = session->supportsSessionResume();
            health.localTransportLoss = session->localTransportLoss();
            health.missedHeartbeats = session->missedHeartbeats();
            health.endedByTransportLoss = session->endedByTransportLoss();
            co_return health;
        }(s);
        co_return co_await s->onStrand(std::move(body));
    }

    asio::awaitable<void> send(ControlMessage message) override {
        // An awaitable can only be moved, so a named one must be moved into co_await.
        auto sending = session_->send(std::move(message), 0);
        co_await std::move(sending);
    }

    asio::awaitable<void> sendSpeakerAudio(SpeakerPacket packet, std::optional<Instant> expiresAt) override {
        // The expiry is passed on as it came; this port neither checks it against a clock nor
        // drops the packet.
        auto sending = session_->sendSpeakerAudio(std::move(packet), 0, expiresAt);
        co_await std::move(sending);
    }

    asio::awaitable<bool> speakerStallIndicatesTransportLoss(Instant since) override {
        co_return co_await session_->speakerStallIndicatesTransportLoss(since);
    }

    asio::awaitable<void> abandonTransport() override { co_await session_->abandonTransport(); }

    void submitDiagnostics(std::uint64_t epoch, const DiagnosticAudioCounters::Values& values) override {
        session_->diagnosticCounters().submit(epoch, values);
    }

private:
    std::shared_ptr<MicSession> session_;
    const std::string traceID_;
};

class RouteClientPort final : public SpeakerSenderRoute {
public:
    explicit RouteClientPort(std::shared_ptr<SpeakerRouteClient> client) : client_(std::move(client)) {}
    asio::awaitable<void> prepare(bool recoverOnly) override { co_await client_->prepare(recoverOnly); }
    asio::awaitable<void> check() override { co_await client_->check(); }
    asio::awaitable<void> activate() override { co_await client_->activate(); }
    asio::awaitable<RouteFailureStream> activeFailures() override { co_return co_await client_->activeFailures(); }
    asio::awaitable<void> stop() override { co_await client_->stop(); }
    asio::awaitable<std::optional<std::string>> restorationFailure() override {
        co_return co_await client_->restorationFailure();
    }
    asio::awaitable<void> keepRestorationPending(std::string text, std::filesystem::path journal) override {
        co_await client_->keepRestorationPending(std::move(text), std::move(journal));
    }

private:
    std::shared_ptr<SpeakerRouteClient> client_;
};

} // namespace

std::shared_ptr<SpeakerSenderSession> makeSpeakerSenderSession(std::shared_ptr<MicSession> session) {
    return std::make_shared<MicSessionSpeakerPort>(std::move(session));
}

std::shared_ptr<SpeakerSenderRoute> makeSpeakerSenderRoute(std::shared_ptr<SpeakerRouteClient> client) {
    return std::make_shared<RouteClientPort>(std::move(client));
}

} // namespace jorvale
