#pragma once
// Playback-progress reports of the speaker stream as sealed UDP datagrams beside the session connection.
//
// 1. An actor on its own strand; callers co_await its members. One channel per session connection, holding
//    at most one role for one epoch; opening either role for another epoch first stops the current one.
// 2. Receiving role (the side that streams speaker audio): receive() opens a UDP listener from the channel's
//    flow source on the session's local host and answers its port. Every flow from the peer's host is read;
//    the first flow whose datagram authenticates binds to the set-up and later flows are refused. Datagrams that do not open,
//    replays and falling played counts are dropped with a trace and never end a flow. When the bound flow
//    fails it is released (traced "incoming.lost") so the peer's next flow can take over. Accepted snapshots
//    go to `onValue` one at a time, in arrival order, off the strand.
// 3. Sending role (the side that plays): prepareSender() opens a flow to the peer's port; send() seals one
//    report and never waits: while one datagram is with the network stack every further report is refused.
// 4. stop() closes whatever role is open when the expected epoch (if given) is the channel's; a stop during a
//    stop waits for the first. An epoch once stopped is retired and never opened again on this channel.
// 5. Every set-up and stop takes a fresh generation; work of an older one changes nothing. Traces go to
//    machine "speaker.progressDatagram" through the injected sink (the process trace entry by default).
// 6. A channel binding that is not exactly 32 bytes is refused before anything is opened.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/UDPConnection.h"
#include "Platform/Network/UDPListener.h"
#include "Shared/AppCore/Sources/Domain/StateTraceRecord.h"
#include "Shared/Networking/IncomingFlowSource.h"
#include "Shared/Protocol/SpeakerProgressSnapshot.h"
#include "Shared/Security/SpeakerProgressCipher.h"

namespace jorvale {

class SpeakerProgressChannel final : public platform::Actor,
                                     public std::enable_shared_from_this<SpeakerProgressChannel> {
public:
    static constexpr Duration kReadinessTimeout = Duration::seconds(1);
    static constexpr Duration kReadinessPoll = Duration::milliseconds(5);
    static constexpr std::size_t kMaximumCandidateFlows = 4;

    using TraceSink = std::function<void(const StateTraceRecord&)>;
    using ValueConsumer = std::function<asio::awaitable<void>(SpeakerProgressSnapshot)>;

    static std::shared_ptr<SpeakerProgressChannel> make(const asio::any_io_executor& executor,
                                                        platform::Clock& clock = platform::SystemContinuousClock::shared(),
                                                        TraceSink trace = nullptr,
                                                        IncomingFlowSource flows = udpListenerFlows());
    ~SpeakerProgressChannel();

    asio::awaitable<std::uint16_t> receive(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                           platform::NetworkHost localHost, platform::NetworkHost peerHost,
                                           ValueConsumer onValue);
    asio::awaitable<void> prepareSender(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                        platform::NetworkHost localHost, platform::NetworkHost peerHost,
                                        std::uint16_t port);
    asio::awaitable<bool> send(std::uint64_t epoch, std::uint64_t playedFrames);
    asio::awaitable<void> stop(std::optional<std::uint64_t> expectedEpoch);

    // For tests and status: the open epoch, and whether the sending flow is ready.
    asio::awaitable<std::optional<std::uint64_t>> epoch();
    asio::awaitable<bool> senderReady();

private:
    using FlowChannel = asio::experimental::concurrent_channel<void(std::error_code, SpeakerProgressSnapshot)>;

    SpeakerProgressChannel(const asio::any_io_executor& executor, platform::Clock& clock, TraceSink trace,
                           IncomingFlowSource flows);

    asio::awaitable<std::uint16_t> receiveBody(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                               platform::NetworkHost localHost, platform::NetworkHost peerHost,
                                               ValueConsumer onValue);
    asio::awaitable<void> prepareSenderBody(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                            platform::NetworkHost localHost, platform::NetworkHost peerHost,
                                            std::uint16_t port);
    bool sendOnStrand(std::uint64_t epoch, std::uint64_t playedFrames);
    asio::awaitable<void> stopBody(std::optional<std::uint64_t> expectedEpoch);

    void accept(std::shared_ptr<platform::UDPConnection> flow, UUID token);
    void readNext(std::shared_ptr<platform::UDPConnection> flow, UUID token);
    void received(const std::shared_ptr<platform::UDPConnection>& flow, UUID token, std::vector<std::uint8_t> datagram);
    std::optional<SpeakerProgressSnapshot> decode(std::span<const std::uint8_t> datagram, UUID token);
    void flowEnded(const std::shared_ptr<platform::UDPConnection>& flow, UUID token);
    static asio::awaitable<void> deliveryLoop(std::shared_ptr<FlowChannel> values, ValueConsumer onValue);

    void trace(std::string_view event, StateTraceOutcome outcome, std::string reason, StateTraceFields fields,
               StateTraceFrequency frequency, std::optional<std::uint64_t> contextEpoch);

    platform::Clock& clock_;
    TraceSink trace_;
    IncomingFlowSource flows_;
    asio::strand<asio::any_io_executor> deliveryStrand_;

    std::optional<std::uint64_t> epoch_;
    UUID generation_ = UUID::random();
    std::optional<SpeakerProgressCipher> cipher_;
    std::optional<SpeakerProgressReplayWindow> replay_;
    std::shared_ptr<platform::UDPListener> listener_;
    std::shared_ptr<FlowChannel> values_;
    platform::Task<void> deliveryTask_;
    platform::Task<void> stopTask_;
    std::shared_ptr<platform::UDPConnection> incoming_;
    std::vector<std::shared_ptr<platform::UDPConnection>> candidates_;
    std::shared_ptr<platform::UDPConnection> outgoing_;
    platform::NetworkHost peerHost_;
    std::uint64_t sequence_ = 0;
    bool inFlight_ = false;
    std::set<std::uint64_t> retired_;
};

} // namespace jorvale
