/*
 * Moves small authenticated progress reports over UDP for one epoch at a time, either reading them
 * from a peer or sending them to it. When receiving, a datagram goes from the listener through
 * accept(), readNext() and received() to decode(), then into a bounded queue that deliveryLoop()
 * drains into the consumer on a separate strand. When sending, prepareSender() opens a flow and
 * send() seals one report at a time onto it. All channel state is touched on the channel's strand.
 * Callbacks carry the generation they were made under, so those of an earlier set-up are
 * recognised as stale. Both set-ups run the stop path first, and an epoch that was stopped cannot
 * be opened again.
 */
#include "Shared/Networking/SpeakerProgressChannel.h"

#include <limits>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Network/NetworkRuntime.h"
#include "Shared/Diagnostics/StateTraceLogger.h"
#include "Shared/Protocol/MicError.h"

namespace jorvale {

using platform::NetworkHost;
using platform::UDPConnection;
using platform::UDPListener;

namespace {
// Thrown when no port appears before the deadline, and also when a stop or a newer set-up
// overtakes the wait while no port is known.
const char* const kNotReady = "即时进度监听未就绪";
const char* const kBadKeyingMaterial = "即时进度密钥材料不合法";
const char* const kEpochRetired = "扬声器时段已结束，不能重新打开";
// Bounds how far the consumer may lag: with one report inside onValue and 16 queued, the next one
// makes received() pause reading.
constexpr std::size_t kValueQueue = 16;

// Shared by the listener and the outgoing flow, so both roles are tied to the given local host and
// neither uses cellular.
platform::UDPParameters parametersFor(const NetworkHost& localHost) {
    platform::UDPParameters parameters;
    parameters.requiredLocalHost = localHost;
    parameters.includePeerToPeer = true;
    parameters.prohibitedInterfaceTypes = {platform::NetworkInterfaceType::cellular};
    parameters.serviceClass = platform::ServiceClass::bestEffort;
    parameters.incomingQueueCapacity = 32;
    return parameters;
}
} // namespace

// The channel must be owned by a shared_ptr: callbacks take weak_from_this() and several
// coroutines call shared_from_this(), which throws without such an owner.
std::shared_ptr<SpeakerProgressChannel> SpeakerProgressChannel::make(const asio::any_io_executor& executor,
                                                                     platform::Clock& clock, TraceSink trace,
                                                                     IncomingFlowSource flows) {
    return std::shared_ptr<SpeakerProgressChannel>(
        new SpeakerProgressChannel(executor, clock, std::move(trace), std::move(flows)));
}

SpeakerProgressChannel::SpeakerProgressChannel(const asio::any_io_executor& executor, platform::Clock& clock,
                                               TraceSink trace, IncomingFlowSource flows)
    : Actor(executor),
      clock_(clock),
      trace_(std::move(trace)),
      flows_(std::move(flows)),
      deliveryStrand_(asio::make_strand(executor)) {
    // An empty sink is replaced here, so trace() can call trace_ without testing it.
    if (!trace_) trace_ = [](const StateTraceRecord& record) { StateTraceLogger::record(record); };
}

// Cancels without waiting for anything. Read and send callbacks hold only weak references to the
// channel, and the delivery loop owns its queue and consumer, so none of them reaches back into
// the destroyed object.
SpeakerProgressChannel::~SpeakerProgressChannel() {
    if (listener_) listener_->cancel();
    if (incoming_) incoming_->cancel();
    for (auto& flow : candidates_) flow->cancel();
    if (outgoing_) outgoing_->cancel();
    if (values_) values_->close();
    deliveryTask_.cancel();
}

// contextEpoch is passed in because epoch_ is often not yet set, or already cleared, when an event
// is recorded. The generation is the one current at the call, so "receiver.prepare" still carries
// the previous one.
void SpeakerProgressChannel::trace(std::string_view event, StateTraceOutcome outcome, std::string reason,
                                   StateTraceFields fields, StateTraceFrequency frequency,
                                   std::optional<std::uint64_t> contextEpoch) {
    if (!DiagnosticRun::tracingActive()) return;
    const std::string state = epoch_ ? "active" : "idle";
    StateTraceContext context(std::nullopt, generation_.uuidString(), contextEpoch);
    trace_(StateTraceRecord("speaker.progressDatagram", std::string(event), state, state, outcome, std::move(reason),
                            context, std::move(fields), frequency, std::nullopt));
}

// ---- Receiving role ----

asio::awaitable<std::uint16_t> SpeakerProgressChannel::receive(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                                               NetworkHost localHost, NetworkHost peerHost,
                                                               ValueConsumer onValue) {
    co_return co_await onStrand(
        receiveBody(std::move(exporter), epoch, std::move(localHost), std::move(peerHost), std::move(onValue)));
}

// Opens the listener and returns its port, or throws with the epoch stopped again. A repeated call
// for an epoch that is already listening returns the same port and ignores its other arguments.
asio::awaitable<std::uint16_t> SpeakerProgressChannel::receiveBody(std::vector<std::uint8_t> exporter,
                                                                   std::uint64_t epoch, NetworkHost localHost,
                                                                   NetworkHost peerHost, ValueConsumer onValue) {
    assertOnStrand("SpeakerProgressChannel::receive");
    trace("receiver.prepare", StateTraceOutcome::begin, "", {}, StateTraceFrequency::control, epoch);
    for (;;) {
        if (epoch_ && *epoch_ == epoch && listener_) {
            // A listener whose port is missing or 0 does not count as open; such a call goes on to
            // the stop below, which retires the epoch.
            if (auto port = listener_->port(); port && *port != 0) {
                trace("receiver.prepare.ignored", StateTraceOutcome::ignored, "", {}, StateTraceFrequency::control,
                      epoch);
                co_return *port;
            }
        }
        // Stop first, then check: a set-up that ran while this one waited for a stop is met above or stopped
        // (and so retired) here, never opened a second time over a fresh replay window.
        co_await stopBody(std::nullopt);
        // stopBody() may merely have waited for somebody else's stop, after which another caller
        // can have set up an epoch. Going round again either reuses that epoch or stops it.
        if (!epoch_) break;
    }
    // Both refusals come before any field is changed, so the throw leaves the channel idle.
    auto cipher = SpeakerProgressCipher::make(exporter, epoch);
    if (!cipher || retired_.count(epoch) != 0) {
        trace("receiver.failed", StateTraceOutcome::failed, "", {}, StateTraceFrequency::control, epoch);
        throw MicError(cipher ? kEpochRetired : kBadKeyingMaterial);
    }
    // Generation, cipher, replay window and peer host are all in place before the listener exists,
    // because accept() and received() judge every flow and datagram by them.
    generation_ = UUID::random();
    const UUID token = generation_;
    epoch_ = epoch;
    cipher_ = cipher;
    replay_ = SpeakerProgressReplayWindow::fresh(epoch);
    peerHost_ = peerHost;

    std::exception_ptr failure;
    try {
        // A listener that cannot be made leaves no half-open epoch behind (handled below).
        std::weak_ptr<SpeakerProgressChannel> weak = weak_from_this();
        // The weak reference keeps the listener, which the channel owns, from keeping the channel
        // alive in turn. A flow that arrives after the channel is gone is cancelled here, as
        // nobody else would own it.
        listener_ = flows_(parametersFor(localHost), [weak, token](std::shared_ptr<UDPConnection> flow) {
            auto self = weak.lock();
            if (!self) {
                flow->cancel();
                return;
            }
            self->accept(std::move(flow), token);
        });
        values_ = std::make_shared<FlowChannel>(deliveryStrand_, kValueQueue);
        // Running on its own strand, a slow consumer does not hold up reads, sends or stops on the
        // channel's strand.
        deliveryTask_ = platform::Task<void>::start(deliveryStrand_, deliveryLoop(values_, std::move(onValue)));
        listener_->start(strand());
        const Instant deadline = clock_.now() + kReadinessTimeout;
        for (;;) {
            // Each sleep lets other work run on the strand, so a stop may have reset listener_
            // since the last pass.
            std::optional<std::uint16_t> port = listener_ ? listener_->port() : std::nullopt;
            if (port && *port != 0) {
                co_await platform::checkCancellation();
                // The port just read may belong to a listener opened by a newer set-up. Without
                // this test the caller would get a port for an epoch it did not ask for.
                if (generation_ != token) throw platform::CancellationError();
                trace("receiver.ready", StateTraceOutcome::end, "", {{"port", std::to_string(*port)}},
                      StateTraceFrequency::control, epoch);
                co_return *port;
            }
            co_await platform::checkCancellation();
            if (generation_ != token || clock_.now() >= deadline) throw MicError(kNotReady);
            co_await clock_.sleepFor(kReadinessPoll);
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and the
        // asynchronous clean-up follows outside it.
        failure = platform::asCancellation(std::current_exception());
    }
    const bool cancelled = platform::isCancellation(failure);
    trace("receiver.failed", cancelled ? StateTraceOutcome::cancelled : StateTraceOutcome::failed, "", {},
          StateTraceFrequency::control, epoch);
    // Naming the epoch leaves a newer one untouched if it took over during the wait. A set-up that
    // failed here is retired as well, so a retry needs another epoch number.
    co_await stopBody(epoch);
    std::rethrow_exception(failure);
}

// Admits a flow as a candidate, which is read but not yet trusted as the peer's. The host test
// comes first and compares addresses, so a peer given as a name matches no flow.
void SpeakerProgressChannel::accept(std::shared_ptr<UDPConnection> flow, UUID token) {
    assertOnStrand("SpeakerProgressChannel::accept");
    auto remote = flow->remoteEndpoint();
    if (!remote || NetworkHost::parse(remote->host).address() != peerHost_.address() ||
        peerHost_.kind == NetworkHost::Kind::name) {
        flow->cancel();  // another host: never read
        return;
    }
    // Once a flow is bound, further ones are turned away until flowEnded() releases it.
    if (token != generation_ || incoming_) {
        trace("incoming.ignored", StateTraceOutcome::ignored, "staleGenerationOrFlowAlreadyOwned", {},
              StateTraceFrequency::control, epoch_);
        flow->cancel();
        return;
    }
    // At the limit the oldest candidate makes room, so flows that stay silent cannot keep a newer
    // one out.
    if (candidates_.size() >= kMaximumCandidateFlows) {
        candidates_.front()->cancel();
        candidates_.erase(candidates_.begin());
    }
    candidates_.push_back(flow);
    flow->start(strand());
    readNext(flow, token);
}

// Arms a single read; received() arms the next one, so a flow has at most one read outstanding.
// The callback holds the flow, which keeps it alive after the channel has dropped it.
void SpeakerProgressChannel::readNext(std::shared_ptr<UDPConnection> flow, UUID token) {
    std::weak_ptr<SpeakerProgressChannel> weak = weak_from_this();
    flow->receive([weak, flow, token](std::vector<std::uint8_t> datagram, std::optional<platform::NetworkError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            self->flowEnded(flow, token);
            return;
        }
        self->received(flow, token, std::move(datagram));
    });
}

void SpeakerProgressChannel::received(const std::shared_ptr<UDPConnection>& flow, UUID token,
                                      std::vector<std::uint8_t> datagram) {
    assertOnStrand("SpeakerProgressChannel::received");
    const bool bound = incoming_ == flow;
    const bool candidate = std::find(candidates_.begin(), candidates_.end(), flow) != candidates_.end();
    // A datagram from a flow that was evicted or lost the binding ends here, and with no new read
    // that flow falls silent.
    if (!bound && !candidate) return;
    bool authentic = false;
    // This opening only decides whether the flow may be bound. decode() opens the datagram again
    // and applies the replay window.
    if (token == generation_ && cipher_) authentic = cipher_->open(datagram).has_value();
    if (authentic && !bound) {
        trace("incoming.accepted", StateTraceOutcome::transition, "", {}, StateTraceFrequency::control, epoch_);
        incoming_ = flow;
        for (auto& other : candidates_) {
            if (other != flow) other->cancel();
        }
        candidates_.clear();
    }
    if (auto snapshot = decode(datagram, token); snapshot && values_) {
        if (!values_->try_send(std::error_code(), *snapshot)) {
            // The consumer is behind and the queue is full: this report has advanced the window, so it is
            // handed over once there is room and the flow is not read meanwhile.
            trace("delivery.waiting", StateTraceOutcome::ignored, "queueFull",
                  {{"sequence", std::to_string(snapshot->sequence)}}, StateTraceFrequency::frequent, epoch_);
            std::weak_ptr<SpeakerProgressChannel> weak = weak_from_this();
            // Since the flow is not read during this wait, no later report can overtake the
            // waiting one. The token is compared again afterwards because the epoch may have been
            // stopped by then.
            spawn([weak, values = values_, flow, token, value = *snapshot]() -> asio::awaitable<void> {
                std::error_code error;
                co_await values->async_send(std::error_code(), value, asio::redirect_error(asio::use_awaitable, error));
                auto self = weak.lock();
                if (error || !self || token != self->generation_) co_return;
                self->readNext(flow, token);
            });
            return;
        }
    }
    // Reading continues after a rejected datagram too, so a forged or damaged one does not end the
    // flow.
    if (token == generation_) readNext(flow, token);
}

// The order of the tests matters: accept() advances the replay window, so only an authenticated
// report of the current generation may reach it. Otherwise a forged sequence number could shut out
// genuine reports.
std::optional<SpeakerProgressSnapshot> SpeakerProgressChannel::decode(std::span<const std::uint8_t> datagram,
                                                                      UUID token) {
    if (token != generation_) {
        trace("decode.ignored", StateTraceOutcome::ignored, "staleGeneration", {}, StateTraceFrequency::frequent, epoch_);
        return std::nullopt;
    }
    std::optional<SpeakerProgressSnapshot> snapshot;
    if (cipher_) snapshot = cipher_->open(datagram);
    if (!snapshot) {
        trace("decode.rejected", StateTraceOutcome::rejected, "authentication", {}, StateTraceFrequency::frequent, epoch_);
        return std::nullopt;
    }
    if (!replay_ || !replay_->accept(*snapshot)) {
        trace("decode.rejected", StateTraceOutcome::rejected, "replayOrCounter", {}, StateTraceFrequency::frequent,
              epoch_);
        return std::nullopt;
    }
    trace("received", StateTraceOutcome::accepted, "",
          {{"sequence", std::to_string(snapshot->sequence)}, {"played", std::to_string(snapshot->playedFrames)}},
          StateTraceFrequency::frequent, epoch_);
    return snapshot;
}

void SpeakerProgressChannel::flowEnded(const std::shared_ptr<UDPConnection>& flow, UUID token) {
    // Done before the token test so that an ended candidate is dropped in any case; matching by
    // pointer leaves other flows alone. The rest applies only to the bound flow.
    std::erase(candidates_, flow);
    if (token != generation_ || incoming_ != flow) return;
    // Release the binding so the peer's next flow can take over instead of leaving the epoch deaf.
    flow->cancel();
    // replay_ is kept, so reports accepted over the lost flow are still refused when they arrive
    // over its successor.
    incoming_.reset();
    trace("incoming.lost", StateTraceOutcome::failed, "flowFailed", {}, StateTraceFrequency::control, epoch_);
}

// Awaits onValue before taking the next value, so reports are delivered one at a time and in queue
// order. This is also what lets the queue fill up behind a slow consumer.
asio::awaitable<void> SpeakerProgressChannel::deliveryLoop(std::shared_ptr<FlowChannel> values, ValueConsumer onValue) {
    for (;;) {
        std::error_code error;
        SpeakerProgressSnapshot snapshot = co_await values->async_receive(asio::redirect_error(asio::use_awaitable, error));
        // A value can still come out of the queue after stop has cancelled this task; the second
        // test keeps it from the consumer.
        if (error || co_await platform::isCancelled()) co_return;
        co_await onValue(snapshot);
    }
}

// ---- Sending role ----

asio::awaitable<void> SpeakerProgressChannel::prepareSender(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                                            NetworkHost localHost, NetworkHost peerHost,
                                                            std::uint16_t port) {
    co_return co_await onStrand(
        prepareSenderBody(std::move(exporter), epoch, std::move(localHost), std::move(peerHost), port));
}

// Returns as soon as the flow is started, without waiting for it to become ready. Unlike the
// receiving set-up it does not throw on bad keying material or a retired epoch, so callers learn
// the outcome from senderReady() or from send() returning false.
asio::awaitable<void> SpeakerProgressChannel::prepareSenderBody(std::vector<std::uint8_t> exporter, std::uint64_t epoch,
                                                                NetworkHost localHost, NetworkHost peerHost,
                                                                std::uint16_t port) {
    assertOnStrand("SpeakerProgressChannel::prepareSender");
    trace("sender.prepare", StateTraceOutcome::begin, "", {}, StateTraceFrequency::control, epoch);
    if (epoch_ && *epoch_ == epoch && outgoing_) {
        trace("sender.prepare.ignored", StateTraceOutcome::ignored, "", {}, StateTraceFrequency::control, epoch);
        co_return;
    }
    co_await stopBody(std::nullopt);
    auto cipher = SpeakerProgressCipher::make(exporter, epoch);
    if (!cipher || retired_.count(epoch) != 0) {
        // No key from a bad binding, no second life for a retired epoch: the channel stays idle.
        trace("sender.prepare.ignored", StateTraceOutcome::ignored, cipher ? "retiredEpoch" : "keyingMaterial", {},
              StateTraceFrequency::control, epoch);
        co_return;
    }
    epoch_ = epoch;
    // A fresh generation makes a late completion of an earlier send stale, so it cannot clear
    // inFlight_ for this epoch.
    generation_ = UUID::random();
    sequence_ = 0;
    inFlight_ = false;
    cipher_ = cipher;
    // With port 0 the epoch is active but has no flow, and send() returns false.
    if (port == 0) co_return;
    outgoing_ = UDPConnection::make(std::move(peerHost), port, parametersFor(localHost));
    outgoing_->start(strand());
}

asio::awaitable<bool> SpeakerProgressChannel::send(std::uint64_t epoch, std::uint64_t playedFrames) {
    auto self = shared_from_this();
    auto body = [self, epoch, playedFrames]() -> asio::awaitable<bool> { co_return self->sendOnStrand(epoch, playedFrames); };
    // A lambda coroutine reads its captures from the closure, so body has to stay a local variable
    // until the await is over.
    co_return co_await onStrand(body());
}

// True means the datagram was handed to the flow, not that it arrived. A report that cannot go out
// at once is dropped rather than queued.
bool SpeakerProgressChannel::sendOnStrand(std::uint64_t epoch, std::uint64_t playedFrames) {
    assertOnStrand("SpeakerProgressChannel::send");
    // The test against the largest 64-bit value stops the increment below from wrapping to 0 and
    // repeating sequence numbers under the same key.
    if (!epoch_ || *epoch_ != epoch || !outgoing_ || outgoing_->state().state != UDPConnection::State::ready ||
        inFlight_ || sequence_ == std::numeric_limits<std::uint64_t>::max() || !cipher_) {
        trace("send.ignored", StateTraceOutcome::ignored, "notReadyOrInFlight", {}, StateTraceFrequency::frequent, epoch);
        return false;
    }
    trace("send", StateTraceOutcome::accepted, "", {{"played", std::to_string(playedFrames)}},
          StateTraceFrequency::frequent, epoch);
    // Counted before sealing, so a number is not used twice even when sealing fails: the first
    // report carries 1, and if its sealing throws, the next carries 2. inFlight_ is still false
    // then, so that next report is not blocked.
    ++sequence_;
    std::vector<std::uint8_t> datagram;
    try {
        datagram = cipher_->seal(SpeakerProgressSnapshot{epoch, sequence_, playedFrames});
    } catch (const MicError&) {
        return false;
    }
    inFlight_ = true;
    const UUID token = generation_;
    std::weak_ptr<SpeakerProgressChannel> weak = weak_from_this();
    outgoing_->send(std::move(datagram), [weak, token](std::optional<platform::NetworkError>) {
        auto self = weak.lock();
        if (!self) return;
        // The flag belongs to the strand, so the completion posts back to it instead of writing
        // directly. Errors are ignored; a failed send merely frees the slot for the next report.
        self->post([self, token] {
            if (self->generation_ == token) self->inFlight_ = false;
        });
    });
    return true;
}

// ---- Both roles ----

asio::awaitable<void> SpeakerProgressChannel::stop(std::optional<std::uint64_t> expectedEpoch) {
    co_return co_await onStrand(stopBody(expectedEpoch));
}

// Works in two steps: everything up to the spawn runs without suspending, so other work on the
// strand sees the epoch either open or closed, and the spawned task then waits for delivery to
// end.
asio::awaitable<void> SpeakerProgressChannel::stopBody(std::optional<std::uint64_t> expectedEpoch) {
    assertOnStrand("SpeakerProgressChannel::stop");
    if (stopTask_.isValid() && !stopTask_.isFinished()) {
        // A copy of the handle, because stopTask_ may be replaced while this caller waits.
        // expectedEpoch is not looked at on this path.
        platform::Task<void> running = stopTask_;
        co_await running.value();
        co_return;
    }
    if (expectedEpoch && (!epoch_ || *epoch_ != *expectedEpoch)) {
        trace("stop.ignored", StateTraceOutcome::ignored, "staleEpoch", {}, StateTraceFrequency::control, expectedEpoch);
        co_return;
    }
    const std::optional<std::uint64_t> named = expectedEpoch ? expectedEpoch : epoch_;
    trace("stop.begin", StateTraceOutcome::begin, "", {}, StateTraceFrequency::control, named);
    // Changed before anything is cancelled, so callbacks set off by the cancellations below
    // already count as stale.
    generation_ = UUID::random();
    // After epoch 7 is stopped, receive() for 7 throws and prepareSender() for 7 stays idle, since
    // a fresh replay window would accept old reports again.
    if (epoch_) retired_.insert(*epoch_);
    epoch_.reset();
    if (listener_) {
        listener_->setNewConnectionHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    if (values_) {
        values_->close();
        values_.reset();
    }
    if (outgoing_) outgoing_->cancel();
    outgoing_.reset();
    if (incoming_) incoming_->cancel();
    incoming_.reset();
    for (auto& flow : candidates_) flow->cancel();
    candidates_.clear();
    platform::Task<void> delivery = deliveryTask_;
    deliveryTask_ = {};
    delivery.cancel();
    auto self = shared_from_this();
    stopTask_ = spawn([self, delivery, named]() -> asio::awaitable<void> {
        if (delivery.isValid()) {
            try {
                // Once this returns the consumer is no longer running, so stop() promises that no
                // onValue call follows it. An exception from the delivery task is swallowed so
                // that the resets below still happen.
                co_await delivery.value();
            } catch (...) {
            }
        }
        // These late resets cannot wipe a newer epoch's state, because every set-up first goes
        // through stopBody() and waits for this task.
        self->cipher_.reset();
        self->replay_.reset();
        self->sequence_ = 0;
        self->inFlight_ = false;
        self->trace("stop.end", StateTraceOutcome::end, "", {}, StateTraceFrequency::control, named);
        co_return;
    });
    platform::Task<void> stopping = stopTask_;
    co_await stopping.value();
}

// Empty from the moment a stop begins, even while its clean-up is still running.
asio::awaitable<std::optional<std::uint64_t>> SpeakerProgressChannel::epoch() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<std::optional<std::uint64_t>> { co_return self->epoch_; };
    co_return co_await onStrand(body());
}

// Lets a caller poll for the readiness that prepareSender() does not wait for. It ignores
// inFlight_, so send() may still return false after a true answer.
asio::awaitable<bool> SpeakerProgressChannel::senderReady() {
    auto self = shared_from_this();
    auto body = [self]() -> asio::awaitable<bool> {
        co_return self->outgoing_ && self->outgoing_->state().state == UDPConnection::State::ready;
    };
    co_return co_await onStrand(body());
}

} // namespace jorvale
