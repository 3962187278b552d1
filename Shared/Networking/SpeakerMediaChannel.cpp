/*
 * Carries encrypted speaker audio packets over UDP for one epoch at a time, with the channel
 * acting as either sender or receiver. Both prepare calls first stop the running epoch, then
 * derive keys, reset the state through begin() and poll until the socket is usable. A received
 * datagram is authenticated, reassembled if fragmented, put in the ingress queue, and handed to
 * the consumer by a delivery loop on a second strand. The other mutable state belongs to the
 * channel's strand. Callbacks carry the generation token of their epoch and do nothing once
 * stopBody() has replaced it. A stopped epoch is retired and cannot be opened again on the same
 * channel.
 */
#include "Shared/Networking/SpeakerMediaChannel.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Shared/Diagnostics/DiagnosticRun.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::NetworkHost;
using platform::UDPConnection;
using platform::UDPListener;

namespace {

const char* const kBadPort = "媒体数据报端口不合法";
const char* const kSenderNotReady = "媒体数据报发送路径未就绪";
const char* const kReceiverNotReady = "媒体数据报接收路径未就绪";
const char* const kBadKeyingMaterial = "媒体数据报密钥材料不合法";
const char* const kEpochRetired = "扬声器时段已结束，不能重新打开";
// Consulted when a receiver request leaves socketFragmentReassembly unset; a value in the request
// wins.
constexpr std::string_view kSocketReassemblyKey = "enableSocketFragmentReassembly";

// Flushes after each line so that output appears at once even when stdout is a pipe. Callers build
// the string before the verbose check, so keep these calls off the per-packet path.
void printVerbose(const std::string& line) {
    if (!DiagnosticRun::verbose()) return;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The parts both ciphers need, checked before anything is stopped or opened.
struct EpochKeys {
    // deriveKeys() fills exactly one of the two, and that choice later decides which branch seals
    // and opens packets.
    std::optional<SpeakerMediaCipher> cipher;
    std::optional<SpeakerMediaFragments> fragments;
};

// An empty result from make() becomes an exception here, before begin() has touched the channel.
// The prepare methods have already stopped the previous epoch by then, so a failure leaves that
// epoch ended rather than restored.
EpochKeys deriveKeys(const std::vector<std::uint8_t>& exporter, std::uint64_t epoch, bool fragmented) {
    EpochKeys keys;
    if (fragmented) {
        keys.fragments = SpeakerMediaFragments::make(exporter, epoch);
        if (!keys.fragments) throw MicError(kBadKeyingMaterial);
    } else {
        keys.cipher = SpeakerMediaCipher::make(exporter, epoch);
        if (!keys.cipher) throw MicError(kBadKeyingMaterial);
    }
    return keys;
}

} // namespace

std::shared_ptr<SpeakerMediaChannel> SpeakerMediaChannel::make(const asio::any_io_executor& executor,
                                                               platform::Clock& clock, Handlers handlers,
                                                               IncomingFlowSource flows) {
    // Gives the channel a strand of its own; the other overload lets the caller share one.
    return make(asio::make_strand(executor), clock, std::move(handlers), std::move(flows));
}

std::shared_ptr<SpeakerMediaChannel> SpeakerMediaChannel::make(const Strand& strand, platform::Clock& clock,
                                                               Handlers handlers, IncomingFlowSource flows) {
    // The object must be owned by a shared_ptr from the start, because its methods call
    // shared_from_this() and weak_from_this().
    return std::shared_ptr<SpeakerMediaChannel>(
        new SpeakerMediaChannel(strand, clock, std::move(handlers), std::move(flows)));
}

// Deliveries keep a strand of their own over the executor beneath the channel's strand.
SpeakerMediaChannel::SpeakerMediaChannel(const Strand& strand, platform::Clock& clock, Handlers handlers,
                                         IncomingFlowSource flows)
    : Actor(strand),
      clock_(clock),
      handlers_(std::move(handlers)),
      flows_(std::move(flows)),
      deliveryStrand_(asio::make_strand(strand.get_inner_executor())),
      started_(clock.now()) {}

// Cancels without waiting, since a destructor cannot suspend. Callbacks and the delivery loop hold
// weak pointers, so their lock() fails from here on, and closing events_ wakes a loop that is
// waiting for packets so it can end.
SpeakerMediaChannel::~SpeakerMediaChannel() {
    if (listener_) listener_->cancel();
    if (outgoing_) outgoing_->cancel();
    if (incoming_) incoming_->cancel();
    for (auto& candidate : candidates_) candidate.flow->cancel();
    if (boundedSocket_) boundedSocket_->cancel();
    if (events_) events_->close();
    deliveryTask_.cancel();
    tickTask_.cancel();
}

// Starts the bookkeeping of a new epoch. The counters are cleared here and not in stopBody(), so
// statistics() can still report a finished epoch until the next set-up. Sockets, ingress queue and
// delivery task are created afterwards by the prepare method.
void SpeakerMediaChannel::begin(std::uint64_t epoch, std::optional<SpeakerMediaCipher> cipher,
                                std::optional<SpeakerMediaFragments> fragments) {
    epoch_ = epoch;
    // Callbacks armed from now on carry this value; those left from an earlier epoch no longer
    // match and are ignored.
    generation_ = UUID::random();
    cipher_ = std::move(cipher);
    fragments_ = std::move(fragments);
    fragmented_ = fragments_.has_value();
    reassembly_ = SpeakerMediaFragments::Reassembly();
    socketRepaired_ = 0;
    socketExpired_ = 0;
    started_ = clock_.now();
    sequence_ = 0;
    inFlight_ = 0;
    peakInFlight_ = 0;
    busyDrops_ = 0;
    scheduledDeadline_.reset();
    submitted_ = 0;
    received_ = 0;
    transportDrops_ = 0;
    lostPackets_ = 0;
    lostFrames_ = 0;
    authRejected_ = 0;
    foreignFlows_ = 0;
    socketQueueDrops_ = 0;
    pathLosses_ = 0;
    largestSocketGap_ = Duration::zero();
}

// ---- Sending role ----

asio::awaitable<void> SpeakerMediaChannel::prepareSender(SenderRequest request) {
    co_return co_await onStrand(prepareSenderBody(std::move(request)));
}

// Opens the outgoing flow and returns once it is ready. Other work can run on the strand at each
// suspension, so the state is checked again after each wait. A failed attempt stops the epoch and
// thereby retires it, so a retry needs a different epoch number.
asio::awaitable<void> SpeakerMediaChannel::prepareSenderBody(SenderRequest request) {
    assertOnStrand("SpeakerMediaChannel::prepareSender");
    co_await stopBody(std::nullopt);
    // The stop may have waited a while; a caller cancelled in the meantime must not get a new
    // socket.
    co_await platform::checkCancellation();
    if (request.port == 0) throw MicError(kBadPort);
    // begin() restarts sequence_ at zero, so reopening an epoch would repeat sequence numbers
    // already sent in it. Preparing epoch 7 while 7 is running also ends here, because the stop
    // above has just retired 7.
    if (retired_.count(request.epoch) != 0) throw MicError(kEpochRetired);
    EpochKeys keys = deriveKeys(request.exporter, request.epoch, request.fragmented);
    begin(request.epoch, std::move(keys.cipher), std::move(keys.fragments));
    // Local copy to compare with after each suspension: a difference means a stop or another
    // prepare took over.
    const UUID token = generation_;
    const std::uint64_t epoch = request.epoch;
    std::exception_ptr failure;
    try {
        platform::UDPParameters parameters;
        parameters.requiredLocalHost = request.local;
        parameters.includePeerToPeer = true;
        parameters.prohibitedInterfaceTypes = {platform::NetworkInterfaceType::cellular};
        outgoing_ = UDPConnection::make(request.peer, request.port, parameters);
        outgoing_->start(platform::NetworkRuntime::executor());
        const Instant deadline = clock_.now() + kReadinessTimeout;
        for (;;) {
            // A stop during the sleep resets outgoing_, so a missing connection is read as
            // cancelled instead of being dereferenced.
            auto state = outgoing_ ? outgoing_->state() : UDPConnection::StateValue{UDPConnection::State::cancelled, {}};
            if (state.state == UDPConnection::State::ready) {
                co_await platform::checkCancellation();
                if (generation_ != token) throw platform::CancellationError();
                printVerbose("[TevraMedia] tx-ready epoch=" + std::to_string(epoch) + " port=" +
                             std::to_string(request.port) + " path=" + outgoing_->pathDescription().value_or("unknown"));
                co_return;
            }
            // A failure that carries no error is not thrown here; the loop keeps polling until the
            // deadline ends it.
            if (state.state == UDPConnection::State::failed && state.error) throw *state.error;
            // Being superseded and running out of time end in the same error.
            if (generation_ != token || clock_.now() >= deadline) throw MicError(kSenderNotReady);
            co_await clock_.sleepFor(kReadinessPoll);
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the
        // clean-up runs after the block.
        failure = std::current_exception();
    }
    // Passing the epoch limits the stop to this attempt: if a newer epoch is already active, it is
    // left running.
    co_await stopBody(epoch);
    std::rethrow_exception(failure);
}

asio::awaitable<SpeakerMediaChannel::Submission> SpeakerMediaChannel::submit(ALACAudioPacket packet,
                                                                             std::optional<Instant> expiresAt) {
    auto self = shared_from_this();
    // The captures live in the closure and not in the coroutine frame, so the closure stays in a
    // named local that outlives the awaited coroutine.
    auto body = [self, packet = std::move(packet), expiresAt]() mutable -> asio::awaitable<Submission> {
        co_return self->submitOnStrand(std::move(packet), expiresAt);
    };
    co_return co_await onStrand(body());
}

// Seals one packet and hands it to the socket without waiting. A result of sent means handed over;
// a later transport failure is reported through onSendLoss. A packet of another epoch or past its
// expiry is turned away without touching the drop counters, while transport, busy and sealing
// drops are counted.
SpeakerMediaChannel::Submission SpeakerMediaChannel::submitOnStrand(ALACAudioPacket packet,
                                                                    std::optional<Instant> expiresAt) {
    assertOnStrand("SpeakerMediaChannel::submit");
    if (!epoch_ || packet.epoch != *epoch_) return Submission::dropped;
    if (expiresAt && clock_.now() >= *expiresAt) return Submission::expired;
    if (!outgoing_ || outgoing_->state().state != UDPConnection::State::ready) {
        ++transportDrops_;
        return Submission::dropped;
    }
    // Back-pressure: with too many packets unsettled the new one is dropped rather than queued,
    // which keeps delay from building up. It counts both as a transport drop and as a busy drop.
    if (inFlight_ >= kMaximumInFlight) {
        ++transportDrops_;
        ++busyDrops_;
        return Submission::dropped;
    }
    packet.sequence = sequence_;
    std::vector<std::vector<std::uint8_t>> datagrams;
    if (fragments_) {
        if (auto sealed = fragments_->seal(packet)) datagrams = std::move(*sealed);
    }
    // An epoch has either fragments_ or cipher_, so a failed fragment seal finds no cipher here
    // and falls through to the drop below.
    if (datagrams.empty() && cipher_) {
        if (auto sealed = cipher_->seal(packet)) datagrams.push_back(std::move(*sealed));
    }
    if (datagrams.empty()) {
        ++transportDrops_;
        return Submission::dropped;
    }
    // Sealing takes time, so the expiry is tested once more right before the packet is committed.
    if (expiresAt && clock_.now() >= *expiresAt) return Submission::expired;
    const UUID token = generation_;
    ++inFlight_;
    peakInFlight_ = std::max(peakInFlight_, inFlight_);
    ++submitted_;
    const SendLoss loss{*epoch_, sequence_, packet.frameIndex, packet.frameCount};
    // Advances after the last check that can turn the packet away, so a local drop leaves no hole
    // in the numbering: if the packet stamped 5 is dropped above, the next one is stamped 5 as
    // well.
    ++sequence_;

    // One packet is one unit of inFlight however many fragments it takes; the last completion settles it.
    struct BatchCompletion {
        // Completions may arrive on the network thread while others run on the strand, so the
        // countdown needs a lock.
        std::mutex mutex;
        std::size_t remaining = 0;
        bool failed = false;
    };
    auto batch = std::make_shared<BatchCompletion>();
    // Set before the send, because completions may come at once. With three fragments the count
    // goes 3, 2, 1, 0, and the completion that reaches 0 reports for the packet. One failed
    // fragment marks the whole packet as failed.
    batch->remaining = datagrams.size();
    // Weak, so that a pending send does not keep the channel alive.
    std::weak_ptr<SpeakerMediaChannel> weak = weak_from_this();
    auto completion = [weak, batch, token, loss](std::optional<platform::NetworkError> error) {
        bool last = false;
        bool failed = false;
        {
            std::lock_guard lock(batch->mutex);
            if (error) batch->failed = true;
            last = --batch->remaining == 0;
            failed = batch->failed;
        }
        if (!last) return;
        if (auto self = weak.lock()) {
            // Counters and handlers belong to the strand, so the result is posted there instead of
            // being applied on the completing thread.
            self->post([self, token, loss, failed] { self->sendCompleted(token, loss, failed); });
        }
    };
    // Sent here, on the channel's strand, when the socket takes the datagrams at once; the network thread only
    // sends what would have to wait.
    outgoing_->sendBatchInPlace(std::move(datagrams), completion);
    return Submission::sent;
}

// Settles one packet. The token test comes first because begin() has set inFlight_ back to zero
// for a newer epoch, and a late completion would otherwise be subtracted from packets it does not
// belong to.
void SpeakerMediaChannel::sendCompleted(UUID token, const SendLoss& loss, bool failed) {
    assertOnStrand("SpeakerMediaChannel::sendCompleted");
    if (token != generation_) return;
    --inFlight_;
    if (!failed) return;
    ++transportDrops_;
    ++lostPackets_;
    lostFrames_ += loss.frames;
    if (handlers_.onSendLoss) handlers_.onSendLoss(loss);
}

// ---- Receiving role ----

asio::awaitable<std::uint16_t> SpeakerMediaChannel::prepareReceiver(ReceiverRequest request) {
    co_return co_await onStrand(prepareReceiverBody(std::move(request)));
}

// Sets up keys, ingress queue and delivery loop, then opens either the bounded socket or a
// listener and returns the local port. As with the sender, a failed attempt stops and so retires
// the epoch.
asio::awaitable<std::uint16_t> SpeakerMediaChannel::prepareReceiverBody(ReceiverRequest request) {
    assertOnStrand("SpeakerMediaChannel::prepareReceiver");
    co_await stopBody(std::nullopt);
    co_await platform::checkCancellation();
    if (request.ingressPacketCapacity < 1 || !request.onPacket) throw std::invalid_argument("receiver request");
    if (retired_.count(request.epoch) != 0) throw MicError(kEpochRetired);
    EpochKeys keys = deriveKeys(request.exporter, request.epoch, request.fragmented);
    begin(request.epoch, std::move(keys.cipher), std::move(keys.fragments));
    const UUID token = generation_;
    const std::uint64_t epoch = request.epoch;
    peer_ = request.peer;
    ingress_ = SpeakerMediaIngress(request.ingressPacketCapacity);
    // One slot is enough, since a wake says that there may be something to take and not how much;
    // the delivery loop drains the queue on each wake.
    events_ = std::make_shared<WakeChannel>(deliveryStrand_, 1);
    // Started before a socket exists, so the first packet already finds its consumer waiting. The
    // loop gets a weak pointer, so it does not keep the channel alive.
    deliveryTask_ = platform::Task<void>::start(deliveryStrand_,
                                                deliveryLoop(weak_from_this(), token, events_, request.onPacket));

    // The bounded socket handles fragmented epochs and needs an interface. If it cannot be opened,
    // set-up goes on with the listener below instead of failing.
    if (request.boundedInterface && fragments_) {
        if (auto port = prepareBounded(request, token)) {
            receiverLog_.log("Fragment receiver started type=bounded port=" + std::to_string(*port));
            printVerbose("[TevraMedia] rx-ready epoch=" + std::to_string(epoch) + " port=" + std::to_string(*port) +
                         " path=bounded");
            co_return *port;
        }
    }

    std::exception_ptr failure;
    try {
        platform::UDPParameters parameters;
        parameters.requiredLocalHost = request.local;
        parameters.includePeerToPeer = request.includePeerToPeer;
        parameters.prohibitedInterfaceTypes = {platform::NetworkInterfaceType::cellular};
        parameters.socketQueue = request.socketQueue;
        const bool socketReassembly =
            request.socketFragmentReassembly.value_or(platform::UserDefaults::standard().boolForKey(kSocketReassemblyKey));
        // Without fragments there is nothing to reassemble, so the setting has no effect on a
        // plain epoch.
        socketReassembly_ = fragments_ && socketReassembly;
        // One queued message per fragment when fragments reach the strand raw.
        parameters.incomingQueueCapacity =
            fragments_ && !socketReassembly_ ? 10 * request.ingressPacketCapacity : request.ingressPacketCapacity;
        std::weak_ptr<SpeakerMediaChannel> weak = weak_from_this();
        listener_ = flows_(parameters, [weak, token](std::shared_ptr<UDPConnection> flow) {
            auto self = weak.lock();
            if (!self) {
                // With the channel gone nobody else would close this flow.
                flow->cancel();
                return;
            }
            self->accept(std::move(flow), token);
        });
        listener_->setStateUpdateHandler([weak, token](const UDPListener::StateValue& value) {
            auto self = weak.lock();
            // Runs on the strand the listener is started on, so generation_ can be read directly.
            if (!self || value.state != UDPListener::State::failed || self->generation_ != token) return;
            self->reportPathLost("listenerFailed");
        });
        listener_->start(strand());
        const Instant deadline = clock_.now() + kReadinessTimeout;
        for (;;) {
            std::optional<std::uint16_t> port = listener_ ? listener_->port() : std::nullopt;
            // A missing or zero port means the listener is not bound yet. A stop during the sleep
            // resets listener_, which also reads as no port.
            if (port && *port != 0) {
                co_await platform::checkCancellation();
                if (generation_ != token) throw platform::CancellationError();
                if (socketReassembly_) {
                    receiverLog_.log("Fragment receiver started type=network-framework port=" + std::to_string(*port));
                }
                printVerbose("[TevraMedia] rx-ready epoch=" + std::to_string(epoch) + " port=" + std::to_string(*port));
                co_return *port;
            }
            if (generation_ != token || clock_.now() >= deadline) throw MicError(kReceiverNotReady);
            co_await clock_.sleepFor(kReadinessPoll);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs outside the handler because it suspends, and names the epoch so that a newer one is
    // left alone.
    co_await stopBody(epoch);
    std::rethrow_exception(failure);
}

// Opens the bounded socket with a SocketReceiver that the channel also keeps, so that statistics()
// can read its counters and stopBody() can close it. Returns nothing if the socket cannot be
// opened, and then leaves the members unchanged.
std::optional<std::uint16_t> SpeakerMediaChannel::prepareBounded(const ReceiverRequest& request, UUID token) {
    auto receiver = std::make_shared<SpeakerMediaFragments::SocketReceiver>(*fragments_);
    std::weak_ptr<SpeakerMediaChannel> weak = weak_from_this();
    auto bounded = SpeakerFragmentDatagramReceiver::open(
        request.local, request.peer, *request.boundedInterface, receiver, started_, clock_,
        platform::NetworkRuntime::executor(),
        [weak, token](ALACAudioPacket packet, std::uint64_t sequence, Instant arrival) {
            auto self = weak.lock();
            if (!self) return false;
            // Posted even though the token may be stale by then, so the true returned below says
            // that the channel still exists, not that the packet was accepted.
            self->post([self, token, packet = std::move(packet), sequence, arrival]() mutable {
                self->boundedDelivered(token, std::move(packet), sequence, arrival);
            });
            return true;
        },
        [weak, token] {
            if (auto self = weak.lock()) {
                // Posting defers this until the current strand work has finished, so a socket that
                // closes right away still finds boundedSocket_ assigned.
                self->post([self, token] {
                    self->boundedClosed(token, self->boundedSocket_ && self->boundedSocket_->failed());
                });
            }
        });
    if (!bounded) return std::nullopt;
    socketFragmentReceiver_ = receiver;
    boundedSocket_ = bounded;
    return bounded->port();
}

// Packets from the bounded socket are already complete, so they skip received() and join the
// common path at acceptPacket().
void SpeakerMediaChannel::boundedDelivered(UUID token, ALACAudioPacket packet, std::uint64_t sequence, Instant arrival) {
    static_cast<void>(sequence);
    if (token != generation_) return;
    acceptPacket(std::move(packet), arrival);
}

// A close caused by stopBody() is ignored, as the generation has changed and boundedSocket_ is
// empty by then. A failure is reported but does not end the epoch.
void SpeakerMediaChannel::boundedClosed(UUID token, bool failed) {
    if (token != generation_ || !boundedSocket_) return;
    if (failed) {
        receiverLog_.error("Fragment receiver socket failed; the epoch hears nothing until it is prepared again");
        reportPathLost("boundedSocketFailed");
    }
}

// Admits a new flow as a candidate. Its address must match the peer, but that alone does not bind
// it: the first datagram that authenticates does, in received(). While a flow is bound, further
// ones are refused.
void SpeakerMediaChannel::accept(std::shared_ptr<UDPConnection> flow, UUID token) {
    assertOnStrand("SpeakerMediaChannel::accept");
    auto remote = flow->remoteEndpoint();
    if (token != generation_ || incoming_ || !remote) {
        flow->cancel();
        return;
    }
    const NetworkHost source = NetworkHost::parse(remote->host);
    const bool matches = fragmented_ ? SpeakerMediaFragments::matchesPeer(source, peer_) : source == peer_;
    if (!matches) {
        ++foreignFlows_;
        flow->cancel();
        return;
    }
    if (candidates_.size() >= kMaximumCandidateFlows) {
        // The oldest unverified flow makes room: a flow that never authenticates cannot hold the epoch.
        candidates_.front().flow->cancel();
        candidates_.erase(candidates_.begin());
    }
    Candidate candidate;
    candidate.flow = flow;
    // Each candidate reassembles separately, so fragments from unverified flows are not mixed.
    if (socketReassembly_) candidate.socketReceiver = std::make_shared<SpeakerMediaFragments::SocketReceiver>(*fragments_);
    candidates_.push_back(std::move(candidate));
    // The candidate is stored first, so received() finds it. Starting the flow on the strand is
    // what allows its completions to touch the channel's state directly.
    flow->start(strand());
    readNext(flow, token);
}

// Arms a single read; received() arms the next one, so datagrams of a flow are handled one after
// the other. The handler holds the flow strongly and the channel weakly: a pending read keeps its
// flow alive but not the channel.
void SpeakerMediaChannel::readNext(std::shared_ptr<UDPConnection> flow, UUID token) {
    std::weak_ptr<SpeakerMediaChannel> weak = weak_from_this();
    flow->receive([weak, flow, token](std::vector<std::uint8_t> datagram, std::optional<platform::NetworkError> error) {
        auto self = weak.lock();
        if (!self) return;
        // Completions run on this channel's strand (the flow was started on it).
        if (error) {
            self->flowEnded(flow, token);
            return;
        }
        self->received(flow, token, std::move(datagram), self->clock_.now());
    });
}

// Opens one datagram, binds its flow if it is the first authentic one, updates the gap figures,
// passes on a completed packet and reads again. Returning without readNext() ends reading on that
// flow, which is done for stale and refused flows.
void SpeakerMediaChannel::received(const std::shared_ptr<UDPConnection>& flow, UUID token,
                                   std::vector<std::uint8_t> datagram, Instant arrival) {
    assertOnStrand("SpeakerMediaChannel::received");
    if (token != generation_) return;
    const bool bound = incoming_ == flow;
    Candidate* candidate = nullptr;
    for (auto& c : candidates_) {
        if (c.flow == flow) candidate = &c;
    }
    if (!bound && !candidate) return;  // refused meanwhile
    // Emptied rather than returned on, so an oversized datagram takes the usual path and the next
    // read is still armed.
    if (datagram.size() > SpeakerMediaCipher::kMaximumDatagramByteCount) datagram.clear();

    std::optional<ALACAudioPacket> packet;
    bool authentic = false;
    if (candidate && candidate->socketReceiver) {
        auto result = candidate->socketReceiver->receive(std::span<const std::uint8_t>(datagram),
                                                         sinceStart(arrival), true);
        // Authentication and completion are separate results: a flow can prove itself with a
        // fragment before a whole packet is there, and then binds with packet still empty.
        authentic = candidate->socketReceiver->isAuthenticated();
        if (result.kind == SpeakerMediaFragments::SocketReceiver::Kind::packet) packet = std::move(result.packet);
    } else if (bound && socketFragmentReceiver_) {
        auto result = socketFragmentReceiver_->receive(std::span<const std::uint8_t>(datagram), sinceStart(arrival), true);
        // The flow was verified when it was bound, and from then on this flag has no further
        // effect.
        authentic = true;
        if (result.kind == SpeakerMediaFragments::SocketReceiver::Kind::packet) packet = std::move(result.packet);
    } else if (fragments_) {
        if (auto fragment = fragments_->open(datagram)) {
            authentic = true;
            // Raw fragments from the candidates and the bound flow share this reassembly; packet
            // stays empty until an insert yields a complete one.
            packet = reassembly_.insert(*fragment, sinceStart(arrival), fragments_->epoch());
        } else {
            ++authRejected_;
        }
    } else if (cipher_) {
        packet = cipher_->open(datagram);
        authentic = packet.has_value();
        if (!authentic) ++authRejected_;
    }

    if (authentic && !bound && candidate) {
        // Taken out before bind(), which clears candidates_: afterwards the candidate pointer
        // dangles, and a receiver still in the list would be lost together with its partly
        // assembled packets.
        std::shared_ptr<SpeakerMediaFragments::SocketReceiver> chosenReceiver = std::move(candidate->socketReceiver);
        bind(flow);
        if (chosenReceiver) socketFragmentReceiver_ = std::move(chosenReceiver);
    }
    if (incoming_ == flow) {
        // Messages the flow's queue discarded since the previous one; such a pair says nothing about gaps.
        const std::uint64_t dropped = flow->droppedIncomingDatagrams();
        // The flow's counter is cumulative, so the difference is added: with 4 seen before and 7
        // now, 3 more were dropped. The time since the last arrival is then not used, because
        // messages did arrive in between.
        if (dropped > boundDroppedSeen_) {
            socketQueueDrops_ += dropped - boundDroppedSeen_;
            boundDroppedSeen_ = dropped;
        } else if (lastArrivalValid_ && arrival - lastArrival_ >= largestSocketGap_) {
            largestSocketGap_ = arrival - lastArrival_;
        }
        lastArrival_ = arrival;
        lastArrivalValid_ = true;
    }
    // Comes after binding, so that the first-packet log line can name the path of incoming_.
    if (packet) acceptPacket(std::move(*packet), arrival);
    readNext(flow, token);
}

// Makes one flow the source for the epoch and closes the others. Drops the flow had before this
// moment become the baseline and are not counted, and the first datagram has no earlier arrival to
// measure a gap from.
void SpeakerMediaChannel::bind(const std::shared_ptr<UDPConnection>& flow) {
    incoming_ = flow;
    lastArrivalValid_ = false;
    boundDroppedSeen_ = flow->droppedIncomingDatagrams();
    for (auto& c : candidates_) {
        if (!c.flow || c.flow == flow) continue;
        // Adds the counters of a losing candidate to the channel's totals before the candidate is
        // discarded.
        closeSocketFragmentReceiver(c.socketReceiver);
        c.flow->cancel();
    }
    candidates_.clear();
}

// The end of a candidate passes quietly; the end of the bound flow counts as a lost path. The
// epoch stays open and incoming_ becomes empty, so accept() can take a new flow from the peer and
// authenticate it afresh.
void SpeakerMediaChannel::flowEnded(const std::shared_ptr<UDPConnection>& flow, UUID token) {
    assertOnStrand("SpeakerMediaChannel::flowEnded");
    if (token != generation_) return;
    std::erase_if(candidates_, [&](const Candidate& c) { return c.flow == flow; });
    if (incoming_ != flow) return;
    flow->cancel();
    closeSocketFragmentReceiver(socketFragmentReceiver_);
    incoming_.reset();
    reportPathLost("flowEnded");
}

// Counts, logs and notifies, but stops nothing; what happens next is up to the owner of the
// handler.
void SpeakerMediaChannel::reportPathLost(const std::string& reason) {
    if (!epoch_) return;
    ++pathLosses_;
    receiverLog_.error("Speaker media receive path lost epoch=" + std::to_string(*epoch_) + " reason=" + reason);
    if (handlers_.onReceivePathLost) handlers_.onReceivePathLost(*epoch_, reason);
}

// Adds a receiver's final counters to the channel's totals. Resetting the caller's pointer keeps
// them from being added twice, also by statistics(), which adds the counters of receivers still
// open.
void SpeakerMediaChannel::closeSocketFragmentReceiver(std::shared_ptr<SpeakerMediaFragments::SocketReceiver>& receiver) {
    if (!receiver) return;
    auto statistics = receiver->close();
    authRejected_ += static_cast<std::uint64_t>(statistics.authRejected);
    socketRepaired_ += statistics.repaired;
    socketExpired_ += statistics.expired;
    receiver.reset();
}

// Common end of the receive paths: queues the packet under its arrival time relative to started_
// and wakes the delivery loop.
void SpeakerMediaChannel::acceptPacket(ALACAudioPacket packet, Instant arrival) {
    if (received_ == 0) {
        std::string path = "unknown";
        if (incoming_) path = incoming_->pathDescription().value_or("unknown");
        printVerbose("[TevraMedia] rx-first epoch=" + std::to_string(packet.epoch) + " path=" + path);
    }
    ++received_;
    ingress_.append(std::move(packet), sinceStart(arrival));
    wakeDelivery();
}

void SpeakerMediaChannel::wakeDelivery() {
    // Fails when a wake is already waiting, and the result is ignored because that wake covers
    // this packet too. After a stop events_ is empty and nothing is sent.
    if (events_) events_->try_send(std::error_code(), true);
}

// Takes what the ingress queue can release now and keeps the timer in step with the ordering's
// deadline. An empty optional, also returned for a stale token, tells the delivery loop to wait
// for the next wake.
std::optional<std::vector<ALACAudioPacket>> SpeakerMediaChannel::nextPackets(UUID token) {
    assertOnStrand("SpeakerMediaChannel::nextPackets");
    if (token != generation_) return std::nullopt;
    auto result = ingress_.next(sinceStart(clock_.now()));
    std::optional<Duration> deadline = ingress_.ordering.deadline();
    if (!deadline) {
        if (scheduledDeadline_) {
            tickTask_.cancel();
            scheduledDeadline_.reset();
        }
    } else if (deadline != scheduledDeadline_) {
        tickTask_.cancel();
        scheduledDeadline_ = deadline;
        std::weak_ptr<SpeakerMediaChannel> weak = weak_from_this();
        // Deadlines count from started_: a deadline of 340 ms wakes the task 340 ms after begin()
        // ran.
        const Instant wake = started_ + *deadline;
        // The sleeping task uses the clock without holding the channel, so the clock must outlive
        // the task and not just the channel.
        platform::Clock* clock = &clock_;
        const Duration armed = *deadline;
        tickTask_ = spawn([weak, token, wake, clock, armed]() -> asio::awaitable<void> {
            co_await clock->sleepUntil(wake);
            if (auto self = weak.lock()) self->deadlineReached(armed, token);
        });
    }
    return result;
}

// Wakes the delivery loop so that the queue is looked at again although no packet came in. A timer
// may already have fired when it is cancelled, so the armed deadline is compared with the current
// one, and a tick still pending is not repeated.
void SpeakerMediaChannel::deadlineReached(Duration deadline, UUID token) {
    assertOnStrand("SpeakerMediaChannel::deadlineReached");
    if (token != generation_ || scheduledDeadline_ != deadline || ingress_.ordering.pending.empty() ||
        ingress_.tickPending) {
        return;
    }
    ingress_.tickPending = true;
    wakeDelivery();
}

// Carries the delivery loop's request over to the channel's strand, where the ingress queue may be
// touched.
asio::awaitable<std::optional<std::vector<ALACAudioPacket>>> SpeakerMediaChannel::nextPacketsOnStrand(UUID token) {
    auto self = shared_from_this();
    auto body = [self, token]() -> asio::awaitable<std::optional<std::vector<ALACAudioPacket>>> {
        co_return self->nextPackets(token);
    };
    co_return co_await onStrand(body());
}

// Waits for a wake, then takes and delivers batches until nothing is ready. It runs on the
// delivery strand, so a slow consumer does not hold up the channel's socket handling. stopBody()
// waits for this task, so an onPacket that awaited stop() would be waiting for itself.
asio::awaitable<void> SpeakerMediaChannel::deliveryLoop(std::weak_ptr<SpeakerMediaChannel> weak, UUID token,
                                                        std::shared_ptr<WakeChannel> wake, PacketConsumer onPacket) {
    for (;;) {
        std::error_code error;
        // The error code replaces an exception, so closing the channel in stopBody() becomes an
        // ordinary return.
        co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, error));
        if (error || co_await platform::isCancelled()) co_return;
        for (;;) {
            auto self = weak.lock();
            if (!self) co_return;
            std::optional<std::vector<ALACAudioPacket>> packets = co_await self->nextPacketsOnStrand(token);
            // Released before the consumer runs, so that a long onPacket does not keep the channel
            // alive.
            self.reset();
            if (!packets) break;
            for (auto& packet : *packets) {
                // Tested before each packet, so after a cancellation the rest of the batch is
                // discarded rather than played out.
                if (co_await platform::isCancelled()) co_return;
                co_await onPacket(std::move(packet));
            }
            if (co_await platform::isCancelled()) break;
        }
    }
}

// ---- Both roles ----

asio::awaitable<void> SpeakerMediaChannel::stop(std::optional<std::uint64_t> expectedEpoch) {
    co_return co_await onStrand(stopBody(expectedEpoch));
}

// Ends the epoch in two steps. The state is first torn down without suspending, so other strand
// work does not see a half-stopped epoch; then a clean-up task waits for the socket and the
// background tasks to finish. The caller resumes when both are done.
asio::awaitable<void> SpeakerMediaChannel::stopBody(std::optional<std::uint64_t> expectedEpoch) {
    assertOnStrand("SpeakerMediaChannel::stop");
    if (cleanup_.isValid() && !cleanup_.isFinished()) {
        // A stop is already under way, so this call waits for the same clean-up. The handle is
        // copied because cleanup_ may be replaced while this coroutine is suspended.
        platform::Task<void> running = cleanup_;
        co_await running.value();
        co_return;
    }
    if (!epoch_ || (expectedEpoch && *expectedEpoch != *epoch_)) co_return;
    const std::uint64_t epoch = *epoch_;

    // Decided before the receivers are closed, as closing resets socketFragmentReceiver_.
    const bool logSummary =
        boundedSocket_ || socketFragmentReceiver_ || (fragments_ && listener_ && socketReassembly_);
    // Closed before the summary is written, so that the repaired and expired figures logged below
    // include what these receivers counted.
    closeSocketFragmentReceiver(socketFragmentReceiver_);
    for (auto& c : candidates_) closeSocketFragmentReceiver(c.socketReceiver);
    // Copied now, because ingress_ is replaced further down.
    const SpeakerMediaOrdering ordering = ingress_.ordering;
    const std::uint64_t ingressDrops = ingress_.dropped();
    if (logSummary) {
        receiverLog_.log("Fragment receiver stopped received=" + std::to_string(received_) +
                         " missing=" + std::to_string(ordering.missing) +
                         " queueDrops=" + std::to_string(socketQueueDrops_) +
                         " ingressDrops=" + std::to_string(ingressDrops) + " repaired=" +
                         std::to_string(socketRepaired_) + " expired=" + std::to_string(socketExpired_));
    }
    char gap[32];
    std::snprintf(gap, sizeof gap, "%g", largestSocketGap_.toMillisecondsDouble());
    printVerbose("[TevraMedia] stop epoch=" + std::to_string(epoch) + " submitted=" + std::to_string(submitted_) +
                 " received=" + std::to_string(received_) + " txDrops=" + std::to_string(transportDrops_) +
                 " busyDrops=" + std::to_string(busyDrops_) + " peakInFlight=" + std::to_string(peakInFlight_) +
                 " socketQueueDrops=" + std::to_string(socketQueueDrops_) + " socketGapMS=" + gap +
                 " rxQueueDrops=" + std::to_string(ingressDrops) + " wireMissing=" + std::to_string(ordering.missing) +
                 " reordered=" + std::to_string(ordering.filledGaps) +
                 " duplicateOrLate=" + std::to_string(ordering.duplicateOrLate) +
                 " authRejected=" + std::to_string(authRejected_));
    if (fragments_) {
        printVerbose("[TevraMedia] fragments epoch=" + std::to_string(epoch) +
                     " repaired=" + std::to_string(reassembly_.repaired + socketRepaired_) +
                     " expired=" + std::to_string(reassembly_.expiredOrEvicted + socketExpired_));
    }
    // Keep the finished epoch's ordering counters readable until the next set-up.
    lastOrdering_ = ordering;
    lastIngressDrops_ = ingressDrops;
    lastReassemblyRepaired_ = reassembly_.repaired;
    lastReassemblyExpired_ = reassembly_.expiredOrEvicted;

    // From here on callbacks already queued for this epoch fail their token test.
    generation_ = UUID::random();
    retired_.insert(epoch);
    epoch_.reset();
    cipher_.reset();
    fragments_.reset();
    reassembly_ = SpeakerMediaFragments::Reassembly();
    if (listener_) {
        // Handlers are removed before the cancel, so an intended stop is not reported as a lost
        // path.
        listener_->setNewConnectionHandler(nullptr);
        listener_->setStateUpdateHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    // Kept in a local for the clean-up task, which waits for the socket after the member has been
    // cleared.
    std::shared_ptr<SpeakerFragmentDatagramReceiver> bounded = std::move(boundedSocket_);
    boundedSocket_.reset();
    if (events_) {
        events_->close();
        events_.reset();
    }
    // Replaces the queue to drop packets not yet delivered; the next receiver set-up installs one
    // with the requested capacity.
    ingress_ = SpeakerMediaIngress(1);
    for (auto& c : candidates_) c.flow->cancel();
    candidates_.clear();
    if (incoming_) incoming_->cancel();
    incoming_.reset();
    if (outgoing_) outgoing_->cancel();
    outgoing_.reset();
    // The handles are copied so the members can be cleared now while the clean-up still has
    // something to wait on.
    std::vector<platform::Task<void>> tasks;
    if (deliveryTask_.isValid()) tasks.push_back(deliveryTask_);
    if (tickTask_.isValid()) tasks.push_back(tickTask_);
    deliveryTask_ = {};
    tickTask_ = {};
    scheduledDeadline_.reset();
    for (auto& task : tasks) task.cancel();
    auto self = shared_from_this();
    // A task of its own, kept in cleanup_, so that a concurrent stop or prepare can wait for the
    // same work. It holds the channel strongly until the work is done.
    cleanup_ = spawn([self, bounded, tasks]() -> asio::awaitable<void> {
        if (bounded) co_await bounded->cancelAndWait();
        for (const auto& task : tasks) {
            // An exception from the consumer or from a cancelled sleep must not cut short the wait
            // for the remaining tasks.
            try {
                co_await task.value();
            } catch (...) {
            }
        }
        co_return;
    });
    platform::Task<void> cleanup = cleanup_;
    co_await cleanup.value();
}

// Takes the snapshot on the strand, so the figures belong together. It also works after a stop,
// when it reports the finished epoch.
asio::awaitable<SpeakerMediaChannel::Statistics> SpeakerMediaChannel::statistics() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<Statistics> {
        Statistics s;
        s.epoch = self->epoch_;
        s.submitted = self->submitted_;
        s.transportDrops = self->transportDrops_;
        s.busyDrops = self->busyDrops_;
        s.lostPackets = self->lostPackets_;
        s.lostFrames = self->lostFrames_;
        s.inFlight = self->inFlight_;
        s.peakInFlight = self->peakInFlight_;
        s.received = self->received_;
        std::uint64_t open = 0;
        // Counters of open receivers are added for the snapshot but not stored. With 3 in
        // authRejected_ and 2 in an open receiver the result is 5; closing that receiver makes the
        // stored total 5, so the reported value does not jump.
        if (self->socketFragmentReceiver_) open = self->socketFragmentReceiver_->statistics().authRejected;
        for (const auto& c : self->candidates_) {
            if (c.socketReceiver) open += c.socketReceiver->statistics().authRejected;
        }
        s.authRejected = self->authRejected_ + open;
        s.foreignFlows = self->foreignFlows_;
        s.socketQueueDrops = self->socketQueueDrops_;
        s.largestSocketGap = self->largestSocketGap_;
        // After a stop ingress_ and reassembly_ are fresh objects, so the figures come from the
        // copies stopBody() kept.
        const bool active = self->epoch_.has_value();
        const SpeakerMediaOrdering& ordering = active ? self->ingress_.ordering : self->lastOrdering_;
        s.ingressDrops = active ? self->ingress_.dropped() : self->lastIngressDrops_;
        s.missing = ordering.missing;
        s.reordered = ordering.filledGaps;
        s.duplicateOrLate = ordering.duplicateOrLate;
        std::int64_t socketRepaired = self->socketRepaired_;
        std::int64_t socketExpired = self->socketExpired_;
        if (self->socketFragmentReceiver_) {
            auto open = self->socketFragmentReceiver_->statistics();
            socketRepaired += open.repaired;
            socketExpired += open.expired;
        }
        s.repaired = (active ? self->reassembly_.repaired : self->lastReassemblyRepaired_) + socketRepaired;
        s.expired = (active ? self->reassembly_.expiredOrEvicted : self->lastReassemblyExpired_) + socketExpired;
        s.pathLosses = self->pathLosses_;
        // Means that a socket is open for the epoch, not that a flow has been bound or a packet
        // has arrived.
        s.receiving = active && (self->listener_ || self->boundedSocket_);
        if (self->listener_) s.receivePort = self->listener_->port();
        if (self->boundedSocket_) s.receivePort = self->boundedSocket_->port();
        s.bounded = self->boundedSocket_ != nullptr;
        co_return s;
    };
    co_return co_await onStrand(body());
}

} // namespace jorvale
