#pragma once
// The receiving-service runtime for end-to-end tests, and a scripted peer paired through it.
//
// 1. RuntimeHarness::start() fills in the main executor (a loop on a thread of its own), a trace sink that keeps
//    every record and a recovery clock the test can move forward, then creates the runtime on that loop and
//    subscribes to its snapshots there. The destructor stops the service and drops the runtime on the loop;
//    declare the harness after everything the runtime's dependencies point at.
// 2. The other members are called from the test thread.
// 3. RecordingPublisher keeps the last advertisement a runtime made; pairPeer() pairs a peer as a phone does,
//    through the harness or another owner of a runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/Network/ServicePublisher.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/Eventually.h"

namespace jorvale::testing {

// The last advertisement: its port and record until it is withdrawn; the availability it last offered even after.
class RecordingPublisher final : public platform::ServicePublisher {
public:
    void advertise(const platform::ServiceAdvertisement& service, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        last_ = service;
        port_ = port;
        const auto found = service.txtRecord.find("availability");
        availability_ = found == service.txtRecord.end() ? std::string() : found->second;
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    std::optional<std::uint16_t> port() const {
        std::lock_guard lock(mutex_);
        if (!last_) return std::nullopt;
        return port_;
    }
    std::optional<platform::ServiceAdvertisement> advertised() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::string availability() const {
        std::lock_guard lock(mutex_);
        return availability_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<platform::ServiceAdvertisement> last_;
    std::uint16_t port_ = 0;
    std::string availability_;
};

// The runtime's own operations as awaitables, for IOThread::await() and outcome() on its main loop.
inline asio::awaitable<std::shared_ptr<MacAudioRuntime>> makeRuntime(MacAudioRuntime::Dependencies d) {
    co_return MacAudioRuntime::create(std::move(d));
}
// Runs the command as the features do.
inline asio::awaitable<void> performCommand(std::shared_ptr<MacAudioRuntime> runtime, AudioCommand command) {
    AudioUseCases useCases(runtime->port());
    AudioOperation operation{UUID::random(), std::move(command)};
    auto performing = useCases.perform(std::move(operation));
    co_await std::move(performing);
}
inline asio::awaitable<void> stopRuntimeService(std::shared_ptr<MacAudioRuntime> runtime) {
    auto stopping = runtime->stopService();
    co_await std::move(stopping);
}

class RuntimeHarness {
public:
    RuntimeHarness() = default;
    ~RuntimeHarness() {
        if (!runtime_) return;
        io_.outcome(stopRuntimeService(runtime_));
        subscriber_.cancel();
        io_.outcome(release());
    }
    RuntimeHarness(const RuntimeHarness&) = delete;
    RuntimeHarness& operator=(const RuntimeHarness&) = delete;

    void start(MacAudioRuntime::Dependencies d) {
        d.main = io_.executor();
        d.trace = [this](const StateTraceRecord& record) {
            std::lock_guard lock(mutex_);
            traces_.push_back(record);
        };
        d.recoveryClock = ConnectionRecoveryClock(
            [this] { return platform::SystemContinuousClock::shared().now() + Duration::nanoseconds(skew_.load()); },
            [this](Instant deadline) {
                return platform::SystemContinuousClock::shared().sleepUntil(deadline -
                                                                            Duration::nanoseconds(skew_.load()));
            });
        runtime_ = io_.await(makeRuntime(d));
        io_.outcome(subscribe());
    }

    IOThread& io() { return io_; }
    const std::shared_ptr<MacAudioRuntime>& runtime() const { return runtime_; }

    // Runs the command as the features do; "ok" or how it failed.
    std::string execute(AudioCommand command) { return io_.outcome(performCommand(runtime_, std::move(command))); }
    // Starts the command on the loop without waiting for it.
    std::optional<platform::Task<void>> executeLater(AudioCommand command) {
        std::optional<platform::Task<void>> task;
        io_.outcome(startLater(std::move(command), task));
        return task;
    }

    RuntimeSnapshot latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    bool waitFor(const std::function<bool(const RuntimeSnapshot&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return condition(latest()); }, limit);
    }
    std::vector<StateTraceRecord> traces() {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    VirtualMicOutput::Snapshot outputCounters() { return io_.await(counters()); }
    std::optional<std::uint64_t> lastDuplexID() { return io_.await(readLastDuplexID()); }
    // Moves the recovery clock forward, as if that much time had passed.
    void skipRecoveryTime(Duration duration) { skew_.fetch_add(duration.toNanoseconds()); }

private:
    asio::awaitable<void> subscribe() {
        auto port = runtime_->port();
        auto stream = std::make_shared<RuntimeSnapshotStream>(port.snapshots());
        subscriber_ = platform::Task<void>::start(io_.executor(), [this, stream]() -> asio::awaitable<void> {
            for (;;) {
                auto next = stream->next();
                auto snapshot = co_await std::move(next);
                if (!snapshot) co_return;
                std::lock_guard lock(mutex_);
                latest_ = *snapshot;
            }
        });
        co_return;
    }
    asio::awaitable<void> startLater(AudioCommand command, std::optional<platform::Task<void>>& task) {
        auto runtime = runtime_;
        task = platform::Task<void>::start(io_.executor(), [runtime, command]() -> asio::awaitable<void> {
            auto executing = runtime->execute(command, UUID::random());
            co_await std::move(executing);
        });
        co_return;
    }
    asio::awaitable<void> release() {
        runtime_.reset();
        co_return;
    }
    asio::awaitable<VirtualMicOutput::Snapshot> counters() {
        auto reading = runtime_->output()->snapshot();
        co_return co_await std::move(reading);
    }
    asio::awaitable<std::optional<std::uint64_t>> readLastDuplexID() { co_return runtime_->lastDuplexID(); }

    std::atomic<std::int64_t> skew_{0};
    IOThread io_;
    std::shared_ptr<MacAudioRuntime> runtime_;
    platform::Task<void> subscriber_;
    std::mutex mutex_;
    RuntimeSnapshot latest_;
    std::vector<StateTraceRecord> traces_;
};

// What the peer's hello says beyond its signature.
struct PeerHello {
    std::optional<std::vector<std::string>> capabilities = ScriptedMicPeer::fullCapabilities();
    // A logical session the peer can later resume (its hello does not resume it).
    std::optional<UUID> logicalSession;
};

// Pairs `peer` through the runtime: its hello, the code shown in a snapshot while pairing, confirmation on
// both ends, the link ready. False at the first step that does not happen. `Runtime` is a RuntimeHarness or
// anything else with its execute(command) and waitFor(condition on a snapshot).
template <typename Runtime>
bool pairPeer(Runtime& runtime, ScriptedMicPeer& peer, const PeerHello& options = {}) {
    if (!eventually([&] { return peer.count(ControlMessage::Kind::hello) == 1; })) return false;
    ControlMessage hello = peer.hello(options.capabilities);
    if (options.logicalSession) {
        hello.logicalSessionID = *options.logicalSession;
        hello.resumingSession = false;
    }
    peer.send(hello);
    if (!runtime.waitFor([](const RuntimeSnapshot& s) {
            return s.connection == ConnectionPhase::pairing && s.pairingCode.has_value();
        })) {
        return false;
    }
    if (runtime.execute(AudioCommand::confirmPairing()) != "ok") return false;
    ControlMessage approve;
    approve.kind = ControlMessage::Kind::approve;
    peer.send(approve);
    return runtime.waitFor([](const RuntimeSnapshot& s) { return s.connection == ConnectionPhase::ready; });
}

} // namespace jorvale::testing
