#pragma once
// The UDP media path of the speaker stream for one session connection, with a sending and a receiving role
// over one set of fields. One epoch and one role set are active at a time.
//
// 1. An actor on its own strand, or on the strand it is made with (the session's): callers co_await its
//    members, which hop onto that strand, or run in place for a caller already on it. Created idle for each
//    session connection and driven by the session.
// 2. Sending role: prepareSender() stops whatever ran, derives the epoch's cipher, opens an outgoing UDP
//    flow to the peer's media port and waits (at most 1 s) until it is ready. submit() seals one packet
//    (fragments with an XOR repair, or one whole datagram) and hands it to the flow without waiting, which
//    sends it from the channel's strand when the socket takes it at once: at most 4 packets are in flight, a
//    packet whose deadline passed is not sent. A send whose completion reports an
//    error counts as a transport drop and as lost frames, and is reported to `Handlers::onSendLoss`.
// 3. Receiving role: prepareReceiver() opens an interface-bound socket (fragmented epochs with an interface)
//    or a UDP listener from the channel's flow source on the session's local host and answers the port the peer must send to. Every flow
//    from the peer's host is read; a flow binds to the epoch only after its first datagram authenticates,
//    and from then on other flows are refused. Datagrams that do not open are counted and dropped and never
//    end a flow. When the bound flow or the bounded socket ends, `Handlers::onReceivePathLost` is told and a
//    new flow of the peer may take over. Authentic packets go through the ingress ring and the reordering
//    to `onPacket`, called off the strand, one packet at a time, in sequence order.
// 4. stop() ends the epoch in force for both roles and returns when its flows and tasks are gone; an epoch
//    once stopped is retired and never prepared again on this channel (its keys would accept replayed
//    datagrams). Stopping twice is harmless; a stop during a stop waits for the first.
// 5. Every set-up and stop takes a fresh generation; completions and tasks of an older one change nothing.
//    Destroying the channel while a role is open is a programming error: stop it first.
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
#include <asio/strand.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Network/NetworkHost.h"
#include "Platform/Network/UDPConnection.h"
#include "Platform/Network/UDPListener.h"
#include "Shared/Networking/IncomingFlowSource.h"
#include "Shared/Networking/SpeakerFragmentDatagramReceiver.h"
#include "Shared/Protocol/ALACAudioPacket.h"
#include "Shared/Protocol/SpeakerMediaOrdering.h"
#include "Shared/Security/SpeakerMediaCipher.h"
#include "Shared/Security/SpeakerMediaFragments.h"

namespace jorvale {

class SpeakerMediaChannel final : public platform::Actor, public std::enable_shared_from_this<SpeakerMediaChannel> {
public:
    static constexpr int kMaximumInFlight = 4;
    static constexpr std::size_t kMaximumCandidateFlows = 4;
    static constexpr Duration kReadinessTimeout = Duration::seconds(1);
    static constexpr Duration kReadinessPoll = Duration::milliseconds(5);

    enum class Submission { sent, expired, dropped };

    // A packet handed to the network whose send completed with an error.
    struct SendLoss {
        std::uint64_t epoch = 0;
        std::uint32_t sequence = 0;
        std::uint64_t frameIndex = 0;
        std::uint64_t frames = 0;
    };

    // The session's seam: what the channel reports beyond its return values. Called on the channel's strand.
    struct Handlers {
        std::function<void(const SendLoss&)> onSendLoss;
        // The receive path of `epoch` ended (reason "flowEnded", "boundedSocketFailed", "listenerFailed").
        std::function<void(std::uint64_t epoch, const std::string& reason)> onReceivePathLost;
    };

    struct SenderRequest {
        std::uint64_t epoch = 0;
        std::vector<std::uint8_t> exporter;
        platform::NetworkHost local;
        platform::NetworkHost peer;
        std::uint16_t port = 0;
        bool fragmented = true;
    };

    using PacketConsumer = std::function<asio::awaitable<void>(ALACAudioPacket)>;
    struct ReceiverRequest {
        std::uint64_t epoch = 0;
        std::vector<std::uint8_t> exporter;
        platform::NetworkHost local;
        platform::NetworkHost peer;
        std::size_t ingressPacketCapacity = 12;
        bool includePeerToPeer = true;
        bool fragmented = true;
        std::optional<std::uint32_t> boundedInterface;
        // Reassemble fragments in per-flow socket receivers; absent: the user default
        // "enableSocketFragmentReassembly" decides.
        std::optional<bool> socketFragmentReassembly;
        // Where the receiving socket is read; absent: the process's network thread.
        std::optional<asio::any_io_executor> socketQueue;
        PacketConsumer onPacket;
    };

    // Counters of the epoch in force, or of the last one until the next set-up.
    struct Statistics {
        std::optional<std::uint64_t> epoch;
        std::uint64_t submitted = 0;
        std::uint64_t transportDrops = 0;
        std::uint64_t busyDrops = 0;
        std::uint64_t lostPackets = 0;   // sends whose completion reported an error
        std::uint64_t lostFrames = 0;
        int inFlight = 0;
        int peakInFlight = 0;
        std::uint64_t received = 0;
        std::uint64_t authRejected = 0;
        std::uint64_t foreignFlows = 0;  // flows refused for their source host
        std::uint64_t socketQueueDrops = 0;
        Duration largestSocketGap;
        std::uint64_t ingressDrops = 0;
        std::uint64_t missing = 0;
        std::uint64_t reordered = 0;
        std::uint64_t duplicateOrLate = 0;
        std::int64_t repaired = 0;
        std::int64_t expired = 0;
        std::uint64_t pathLosses = 0;
        bool receiving = false;  // a receive path is open
        std::optional<std::uint16_t> receivePort;
        bool bounded = false;    // the receive path is the interface-bound socket
    };

    static std::shared_ptr<SpeakerMediaChannel> make(const asio::any_io_executor& executor,
                                                     platform::Clock& clock = platform::SystemContinuousClock::shared(),
                                                     Handlers handlers = {},
                                                     IncomingFlowSource flows = udpListenerFlows());
    // Shares `strand` (the session's): a submission from it seals and sends without a hop.
    static std::shared_ptr<SpeakerMediaChannel> make(const Strand& strand,
                                                     platform::Clock& clock = platform::SystemContinuousClock::shared(),
                                                     Handlers handlers = {},
                                                     IncomingFlowSource flows = udpListenerFlows());
    ~SpeakerMediaChannel();

    asio::awaitable<void> prepareSender(SenderRequest request);
    asio::awaitable<Submission> submit(ALACAudioPacket packet, std::optional<Instant> expiresAt);
    asio::awaitable<std::uint16_t> prepareReceiver(ReceiverRequest request);
    asio::awaitable<void> stop(std::optional<std::uint64_t> expectedEpoch);
    asio::awaitable<Statistics> statistics();

private:
    using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
    struct Candidate {
        std::shared_ptr<platform::UDPConnection> flow;
        std::shared_ptr<SpeakerMediaFragments::SocketReceiver> socketReceiver;  // socket reassembly only
    };

    SpeakerMediaChannel(const Strand& strand, platform::Clock& clock, Handlers handlers, IncomingFlowSource flows);

    asio::awaitable<void> prepareSenderBody(SenderRequest request);
    asio::awaitable<std::uint16_t> prepareReceiverBody(ReceiverRequest request);
    asio::awaitable<void> stopBody(std::optional<std::uint64_t> expectedEpoch);
    Submission submitOnStrand(ALACAudioPacket packet, std::optional<Instant> expiresAt);

    void begin(std::uint64_t epoch, std::optional<SpeakerMediaCipher> cipher,
               std::optional<SpeakerMediaFragments> fragments);
    void sendCompleted(UUID token, const SendLoss& loss, bool failed);

    // Receiving role, all on the strand.
    std::optional<std::uint16_t> prepareBounded(const ReceiverRequest& request, UUID token);
    void accept(std::shared_ptr<platform::UDPConnection> flow, UUID token);
    void readNext(std::shared_ptr<platform::UDPConnection> flow, UUID token);
    void received(const std::shared_ptr<platform::UDPConnection>& flow, UUID token, std::vector<std::uint8_t> datagram,
                  Instant arrival);
    void flowEnded(const std::shared_ptr<platform::UDPConnection>& flow, UUID token);
    void boundedDelivered(UUID token, ALACAudioPacket packet, std::uint64_t sequence, Instant arrival);
    void boundedClosed(UUID token, bool failed);
    void acceptPacket(ALACAudioPacket packet, Instant arrival);
    void bind(const std::shared_ptr<platform::UDPConnection>& flow);
    void closeSocketFragmentReceiver(std::shared_ptr<SpeakerMediaFragments::SocketReceiver>& receiver);
    void wakeDelivery();
    void reportPathLost(const std::string& reason);
    std::optional<std::vector<ALACAudioPacket>> nextPackets(UUID token);
    void deadlineReached(Duration deadline, UUID token);
    static asio::awaitable<void> deliveryLoop(std::weak_ptr<SpeakerMediaChannel> weak, UUID token,
                                              std::shared_ptr<WakeChannel> wake, PacketConsumer onPacket);
    asio::awaitable<std::optional<std::vector<ALACAudioPacket>>> nextPacketsOnStrand(UUID token);
    Duration sinceStart(Instant instant) const { return instant - started_; }

    platform::Clock& clock_;
    Handlers handlers_;
    IncomingFlowSource flows_;
    platform::Log receiverLog_{"com.jorvale", "SpeakerMedia"};
    asio::strand<asio::any_io_executor> deliveryStrand_;

    std::optional<std::uint64_t> epoch_;
    UUID generation_ = UUID::random();
    std::optional<SpeakerMediaCipher> cipher_;
    std::optional<SpeakerMediaFragments> fragments_;
    SpeakerMediaFragments::Reassembly reassembly_;
    std::shared_ptr<SpeakerMediaFragments::SocketReceiver> socketFragmentReceiver_;
    std::int64_t socketRepaired_ = 0;
    std::int64_t socketExpired_ = 0;
    std::shared_ptr<platform::UDPListener> listener_;
    std::shared_ptr<SpeakerFragmentDatagramReceiver> boundedSocket_;
    std::shared_ptr<platform::UDPConnection> incoming_;
    std::vector<Candidate> candidates_;
    std::shared_ptr<platform::UDPConnection> outgoing_;
    platform::Task<void> deliveryTask_;
    platform::Task<void> tickTask_;
    platform::Task<void> cleanup_;
    std::shared_ptr<WakeChannel> events_;
    std::uint32_t sequence_ = 0;
    int inFlight_ = 0;
    int peakInFlight_ = 0;
    std::uint64_t busyDrops_ = 0;
    SpeakerMediaIngress ingress_{1};
    std::optional<Duration> scheduledDeadline_;
    std::uint64_t submitted_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t transportDrops_ = 0;
    std::uint64_t lostPackets_ = 0;
    std::uint64_t lostFrames_ = 0;
    std::uint64_t authRejected_ = 0;
    std::uint64_t foreignFlows_ = 0;
    std::uint64_t socketQueueDrops_ = 0;
    std::uint64_t pathLosses_ = 0;
    Duration largestSocketGap_;
    Instant started_;
    bool fragmented_ = false;
    bool socketReassembly_ = false;
    platform::NetworkHost peer_;
    std::set<std::uint64_t> retired_;
    // The bound flow's message timing: drops seen so far and the previous arrival.
    std::uint64_t boundDroppedSeen_ = 0;
    Instant lastArrival_;
    bool lastArrivalValid_ = false;
    // Counters of the finished epoch, readable until the next set-up.
    SpeakerMediaOrdering lastOrdering_;
    std::uint64_t lastIngressDrops_ = 0;
    std::int64_t lastReassemblyRepaired_ = 0;
    std::int64_t lastReassemblyExpired_ = 0;
};

} // namespace jorvale
