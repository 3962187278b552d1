#pragma once
// SystemAudioStore: trusted peers, the queue of audio commands and the executing side's state, shared by
// the processes of the controls group through one SQLite file.
//
// 1. An actor on its own strand over the executor it is given; every operation runs there, one at a time,
//    and callers co_await it. The synchronous operations run to their end without interleaving;
//    waitForResult() suspends during its 160 ms sleeps, when other operations may run.
// 2. Between processes SQLite's locking applies: every read-modify-write is one immediate transaction, so
//    two processes never claim the same command. A Darwin notification is posted only after the commit
//    of an enqueue or cancel that changed a row, when `announcesCommands` is set.
// 3. Command times are Unix seconds from the injected wall clock; waiting uses the injected continuous
//    clock. Every failure is SystemAudioStoreError, a decoding error of stored JSON, or a key error.
// 4. A stored command whose payload does not decode is closed with a failure result inside the claim that
//    meets it, and the claim goes on with the next command, so one bad row never blocks the queue.
// 5. Lifetime: the owner keeps the store alive while an operation runs; releasing it closes the database.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Actor.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Duration.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/WallClock.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/SystemControls/SystemAudioCommand.h"
#include "Shared/AppCore/Sources/SystemControls/SystemAudioDatabase.h"

namespace jorvale {

class SystemAudioStore;

// The clocks of a store: the wall clock for command times, the continuous clock for waits.
struct SystemAudioStoreDependencies {
    platform::WallClock* wallClock = &platform::WallClock::system();
    platform::Clock* continuousClock = &platform::SystemContinuousClock::shared();
};

struct SystemAudioRequest {
    UUID id;
    SystemAudioCommand command;
    double expiresAt = 0; // seconds since 1970

    // Before performing a claimed request: a stopPeerAudio for a peer other than the current one (the
    // pending peer, else the connected one) is finished as success and gives false; otherwise the pending
    // task is cancelled and awaited, and the result is true.
    asio::awaitable<bool> prepareForExecution(std::optional<platform::Task<void>> pendingTask,
                                              std::optional<std::string> pendingPeer,
                                              std::optional<std::string> connectedPeer, SystemAudioStore& store) const;

    bool operator==(const SystemAudioRequest&) const = default;
};

class SystemAudioStore final : public platform::Actor {
public:
    static constexpr std::string_view groupIdentifier = "group.com.tallowby.jorvale";
    static constexpr std::string_view commandDidEnqueue = "com.tallowby.jorvale.system-command";
    static constexpr std::string_view folderName = "SystemControls";
    static constexpr std::string_view fileName = "KelvaneControls.sqlite";
    // Commands live at most this long; rows expired for a day are purged by the next enqueue.
    static constexpr double maximumLifetimeSeconds = 120.0;
    static constexpr double purgeAfterSeconds = 86'400.0;
    static constexpr Duration resultPollInterval = Duration::milliseconds(160);

    using Dependencies = SystemAudioStoreDependencies;

    // Opens (creating) the database; throws SystemAudioStoreError.
    SystemAudioStore(const asio::any_io_executor& executor, const std::filesystem::path& url, bool announcesCommands,
                     Dependencies dependencies = {});

    // The store of the group container, announcing its commands. Throws groupUnavailable without the
    // container, the file system's error when its folder cannot be made.
    static std::shared_ptr<SystemAudioStore> appGroup(const asio::any_io_executor& executor);

    // SHA-256 of the key as 64 lower-case hexadecimal digits.
    static std::string peerID(std::span<const std::uint8_t> publicKey);

    // Trust store.
    asio::awaitable<std::vector<PairedMacRecord>> devices();
    asio::awaitable<std::optional<PairedMacRecord>> device(std::string id);
    asio::awaitable<std::optional<PairedMacRecord>> defaultDevice();
    asio::awaitable<bool> isTrusted(std::vector<std::uint8_t> publicKey);
    asio::awaitable<bool> migrateLegacyKeys(std::vector<std::vector<std::uint8_t>> keys);
    asio::awaitable<bool> rememberVerified(std::vector<std::uint8_t> publicKey, std::string name,
                                           std::optional<std::string> serviceName, bool select, AudioPeerPlatform platform);

    // Command queue.
    asio::awaitable<UUID> enqueue(SystemAudioCommand command, UUID id, double ttlSeconds);
    asio::awaitable<std::optional<SystemAudioRequest>> claimNext(bool includeForeground, bool priorityOnly);
    // True when the result was stored: the command was claimed, unanswered and live.
    asio::awaitable<bool> finish(UUID id, SystemAudioResult result);
    asio::awaitable<void> cancel(UUID id);
    asio::awaitable<bool> isCancelled(UUID id);
    asio::awaitable<std::optional<SystemAudioResult>> result(UUID id);
    asio::awaitable<std::optional<SystemAudioResult>> waitForResult(UUID id, Duration timeout);

    // The executing side's state.
    asio::awaitable<std::optional<SystemAudioSnapshot>> snapshot();
    asio::awaitable<void> writeSnapshot(SystemAudioSnapshot snapshot);

private:
    template <typename F>
    auto run(F work) -> asio::awaitable<decltype(work())>;

    double now() const;
    std::optional<SystemAudioResult> resultNow(const UUID& id);
    void supersedePending(const SystemAudioCommand& command);
    std::vector<PairedMacRecord> records(std::string_view sql, const std::vector<SystemAudioDatabase::Value>& values);

    std::unique_ptr<SystemAudioDatabase> database_;
    const bool announcesCommands_;
    Dependencies dependencies_;
};

} // namespace jorvale
