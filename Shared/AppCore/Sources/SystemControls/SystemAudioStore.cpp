/*
 * Keeps paired peers, a queue of audio commands and one runtime snapshot in a SQLite file, through
 * which a requester and an executor in different processes talk. Operations pack their SQL into a
 * lambda that run() plays on the actor's strand. A command passes through enqueue(), claimNext(),
 * prepareForExecution() and finish(), while its requester reads the answer with result() or
 * waitForResult(). The columns claimed, result, cancelled and expires_at carry its state, and a
 * stored result is never replaced. Peers are keyed by a hash of their public key, so pairing,
 * migration and lookup arrive at the same id.
 */
#include "Shared/AppCore/Sources/SystemControls/SystemAudioStore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Shared/Protocol/DisplayText.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Notify/DarwinNotifyCenter.h"
#include "Platform/Security/P256PublicKey.h"
#include "Platform/Security/SHA256.h"

namespace jorvale {

namespace {

using Database = SystemAudioDatabase;
using Value = SystemAudioDatabase::Value;

constexpr const char* kCancelledText = "操作已取消。";
// Not written to the table: resultNow() produces this answer when it reads an unanswered command
// whose time has passed.
constexpr const char* kExpiredText = "操作已过期，请重试。";

// The column order must match the positions read by readRecord(). Callers append their own WHERE
// clause.
constexpr const char* kRecordColumns = "SELECT id, public_key, name, service_name FROM paired_mac";

// Priority class of a command: 0 stop-like (claimed first, the only ones without foreground work),
// 1 start-like, 2 connect, 3 show peers.
std::int32_t category(const SystemAudioCommand& command) {
    using Kind = SystemAudioCommand::Kind;
    // The number is stored with the row at enqueue and compared with literals in the SQL of
    // claimNext() and supersedePending(), so renumbering means changing those too. An activity
    // command counts as stop-like for any operation other than start.
    switch (command.kind()) {
    case Kind::connect: return 2;
    case Kind::switchPeer:
    case Kind::start: return 1;
    case Kind::stopAudio:
    case Kind::stopPeerAudio:
    case Kind::disconnect: return 0;
    case Kind::showPeers: return 3;
    case Kind::activity: return command.operation() == SessionActivityOperation::start ? 1 : 0;
    }
    return 3;
}

// The key by which a later stop finds the waiting start it replaces. Activity commands use their
// session id here, so stopping a session matches only a start stored under that same id. Kinds
// without a target store NULL, which no peer comparison matches.
std::optional<std::string> categoryPeer(const SystemAudioCommand& command) {
    using Kind = SystemAudioCommand::Kind;
    switch (command.kind()) {
    case Kind::connect:
    case Kind::switchPeer:
    case Kind::start:
    case Kind::stopPeerAudio: return command.peer();
    case Kind::activity: return command.sessionID().uuidString();
    case Kind::stopAudio:
    case Kind::disconnect:
    case Kind::showPeers: return std::nullopt;
    }
    return std::nullopt;
}

// Uses the same encoding as finish(), so resultNow() decodes a cancelled command like any other
// failure.
Value cancelledResult() { return Database::blob(SystemAudioResult::failure(kCancelledText).encodedJSON()); }

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Name and service name may be absent, but a row without an id or with a NULL or empty key throws.
// The exception leaves the whole query, so one such row fails a complete listing.
PairedMacRecord readRecord(const Database::Row& row) {
    std::optional<std::string> id = row.text(0);
    std::optional<std::vector<std::uint8_t>> key = row.bytes(1);
    if (!id || !key) throw SystemAudioStoreError::invalidRecord();
    return PairedMacRecord{std::move(*id), std::move(*key), row.text(2), row.text(3)};
}

} // namespace

asio::awaitable<bool> SystemAudioRequest::prepareForExecution(std::optional<platform::Task<void>> pendingTask,
                                                              std::optional<std::string> pendingPeer,
                                                              std::optional<std::string> connectedPeer,
                                                              SystemAudioStore& store) const {
    if (command.kind() == SystemAudioCommand::Kind::stopPeerAudio) {
        // The pending peer hides the connected one. With A pending and B connected, a stop for B
        // does not match: it is answered as success and A's pending task is left running.
        std::optional<std::string> current = pendingPeer ? pendingPeer : connectedPeer;
        if (!current || *current != *command.peer()) {
            SystemAudioResult success = SystemAudioResult::success();
            // The returned flag is not needed: if the command was cancelled or has expired
            // meanwhile, finish() stores nothing, and the request is still not to be performed.
            co_await store.finish(id, std::move(success));
            co_return false;
        }
    }
    if (pendingTask) {
        pendingTask->cancel();
        try {
            // Cancelling only asks the task to end. Waiting for it keeps the old work from
            // overlapping with the command about to be performed.
            co_await pendingTask->value();
        } catch (const std::exception&) {
            // It ended; how does not matter here.
        }
    }
    co_return true;
}

SystemAudioStore::SystemAudioStore(const asio::any_io_executor& executor, const std::filesystem::path& url,
                                   bool announcesCommands, Dependencies dependencies)
    : Actor(executor), database_(std::make_unique<SystemAudioDatabase>(url)), announcesCommands_(announcesCommands),
      dependencies_(dependencies) {}

std::shared_ptr<SystemAudioStore> SystemAudioStore::appGroup(const asio::any_io_executor& executor) {
    std::optional<std::filesystem::path> container;
    try {
        container = platform::Locations::appGroupContainer(groupIdentifier);
    } catch (const std::exception&) {
        throw SystemAudioStoreError::groupUnavailable();
    }
    // With an error code, is_directory() reports a file system error as false instead of throwing,
    // so a missing or unreadable container ends as groupUnavailable too.
    std::error_code error;
    if (!container || !std::filesystem::is_directory(*container, error)) throw SystemAudioStoreError::groupUnavailable();
    std::filesystem::path folder = *container / std::string(folderName);
    platform::FileIO::createPrivateDirectory(folder);
    return std::make_shared<SystemAudioStore>(executor, folder / std::string(fileName), true);
}

// The result is the id of a peer's row, so a change to the hash or its spelling would leave
// existing rows unreachable by key.
std::string SystemAudioStore::peerID(std::span<const std::uint8_t> publicKey) {
    platform::SHA256::Digest digest = platform::SHA256::hash(publicKey);
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : digest) {
        // Two digits and the terminating NUL. The zero padding keeps each byte at two characters:
        // 0x0a gives "0a", and 32 bytes give 64 characters.
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// Runs a synchronous job on the strand and hands back its result or exception. The job has no
// suspension point, so no other operation of this store can interleave with it.
template <typename F>
auto SystemAudioStore::run(F work) -> asio::awaitable<decltype(work())> {
    using Result = decltype(work());
    // The job is passed as a parameter because a coroutine keeps its parameters in its own frame,
    // while captures would stay in the lambda object. The awaitable starts lazily, so nothing
    // touches the database until onStrand() runs it.
    auto body = [](F job) -> asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
            job();
            co_return;
        } else {
            co_return job();
        }
    };
    auto onItsStrand = body(std::move(work));
    if constexpr (std::is_void_v<Result>) {
        co_await onStrand(std::move(onItsStrand));
    } else {
        co_return co_await onStrand(std::move(onItsStrand));
    }
}

double SystemAudioStore::now() const { return dependencies_.wallClock->secondsSince1970(); }

std::vector<PairedMacRecord> SystemAudioStore::records(std::string_view sql, const std::vector<Value>& values) {
    return database_->query<PairedMacRecord>(sql, values, readRecord);
}

asio::awaitable<std::vector<PairedMacRecord>> SystemAudioStore::devices() {
    auto work = [this] {
        // The id settles the order of equal names, which keeps the list stable between calls.
        // SQLite sorts NULL first, so peers without a name lead the list.
        return records(std::string(kRecordColumns) + " WHERE platform = 'mac' ORDER BY name COLLATE NOCASE, id", {});
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::optional<PairedMacRecord>> SystemAudioStore::device(std::string id) {
    auto work = [this, id = std::move(id)]() -> std::optional<PairedMacRecord> {
        // A peer stored under another platform is reported as missing here, although isTrusted()
        // would still find its key.
        auto found = records(std::string(kRecordColumns) + " WHERE id = ? AND platform = 'mac'", {Database::text(id)});
        if (found.empty()) return std::nullopt;
        return found.front();
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::optional<PairedMacRecord>> SystemAudioStore::defaultDevice() {
    auto work = [this]() -> std::optional<PairedMacRecord> {
        // The join yields nothing when no peer was selected, when the selected row is gone, or
        // when it is not a Mac. Each of these falls through to the next step.
        auto selected = records("SELECT p.id, p.public_key, p.name, p.service_name FROM paired_mac p JOIN preferences s ON "
                                "p.id = s.last_peer\nWHERE p.platform = 'mac'",
                                {});
        if (!selected.empty()) return selected.front();
        // Two rows are enough to tell a single Mac from several. Only a single one is taken as the
        // default; with none or more than one the caller gets nothing.
        auto some = records(std::string(kRecordColumns) + " WHERE platform = 'mac' LIMIT 2", {});
        if (some.size() == 1) return some.front();
        return std::nullopt;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<bool> SystemAudioStore::isTrusted(std::vector<std::uint8_t> publicKey) {
    auto work = [this, key = std::move(publicKey)] {
        // The id narrows the search to one row and the full stored key is then compared, so the
        // answer does not rest on the hash alone. An unknown id or a NULL key gives false.
        // Platform plays no part.
        auto stored = database_->query<std::optional<std::vector<std::uint8_t>>>(
            "SELECT public_key FROM paired_mac WHERE id = ?", {Database::text(peerID(key))},
            [](const Database::Row& row) { return row.bytes(0); });
        return !stored.empty() && stored.front() && *stored.front() == key;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<bool> SystemAudioStore::migrateLegacyKeys(std::vector<std::vector<std::uint8_t>> keys) {
    auto work = [this, keys = std::move(keys)] {
        // The keys are added in one transaction: a database failure part way through removes those
        // already inserted.
        return database_->inTransaction([&] {
            bool added = false;
            for (const auto& key : keys) {
                // A key that does not parse is skipped, so it does not stop the others from being
                // migrated.
                if (!platform::P256PublicKey::parseX963(key)) continue;
                // A peer already present keeps its name and service name, and repeating the
                // migration returns false. The compound assignment does not short-circuit, so the
                // insert still runs after an earlier key was added.
                added |= database_->execute("INSERT OR IGNORE INTO paired_mac (id, public_key) VALUES (?, ?)",
                                            {Database::text(peerID(key)), Database::blob(key)}) > 0;
            }
            return added;
        });
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<bool> SystemAudioStore::rememberVerified(std::vector<std::uint8_t> publicKey, std::string name,
                                                         std::optional<std::string> serviceName, bool select,
                                                         AudioPeerPlatform platform) {
    auto work = [this, key = std::move(publicKey), name = std::move(name), serviceName = std::move(serviceName),
                            select, peerPlatform = platform] {
        // The parsed key is discarded. The call is there to throw on a malformed key before
        // anything is written.
        platform::P256PublicKey::fromX963(key);
        std::string cleaned = DisplayText::cleanedName(name);
        std::optional<std::string> storedName;
        // A name that is empty after cleaning is bound as NULL, which the upsert treats as "no new
        // name" and not as a request to erase the stored one.
        if (!cleaned.empty()) storedName = cleaned;
        std::string id = peerID(key);
        return database_->inTransaction([&] {
            // COALESCE keeps the stored value where the new one is NULL, and the WHERE clause
            // turns an update without news into zero changed rows. With "Studio" stored, an empty
            // name and a new service name keep "Studio" and give true; the same call again gives
            // false. IS NOT is needed because a plain inequality with a stored NULL is never true.
            bool changed =
                database_->execute(
                    "INSERT INTO paired_mac (id, public_key, name, service_name, platform) VALUES (?, ?, ?, ?, ?)\n"
                    "ON CONFLICT (id) DO UPDATE SET name = COALESCE(excluded.name, paired_mac.name),\n"
                    "service_name = COALESCE(excluded.service_name, paired_mac.service_name),\n"
                    "platform = excluded.platform\n"
                    "WHERE (excluded.name IS NOT NULL AND excluded.name IS NOT paired_mac.name) OR\n"
                    "      (excluded.service_name IS NOT NULL AND excluded.service_name IS NOT paired_mac.service_name) OR\n"
                    "      (excluded.platform IS NOT paired_mac.platform)",
                    {Database::text(id), Database::blob(key), Database::optionalText(storedName),
                     Database::optionalText(serviceName), Database::text(peerPlatform.rawValue())}) > 0;
            // Only a Mac can become the selection, in line with defaultDevice(). For another
            // platform the select flag is ignored and the earlier selection stays.
            if (select && peerPlatform == AudioPeerPlatform::mac) {
                // The table is used as a single row with id 1. Selecting the same peer again
                // changes no row, so it does not make the result true.
                changed |= database_->execute("INSERT INTO preferences (id, last_peer) VALUES (1, ?)\n"
                                              "ON CONFLICT (id) DO UPDATE SET last_peer = excluded.last_peer\n"
                                              "WHERE excluded.last_peer IS NOT preferences.last_peer",
                                              {Database::text(id)}) > 0;
            }
            return changed;
        });
    };
    co_return co_await run(std::move(work));
}

// Answers waiting commands that a new stop makes pointless. Only unclaimed, unanswered rows are
// touched; a command already claimed is left to the executor. The new row is not hit by its own
// update, since stop-like commands have category 0. Must run inside enqueue()'s transaction, so
// that the stop and its cancellations appear together.
void SystemAudioStore::supersedePending(const SystemAudioCommand& command) {
    using Kind = SystemAudioCommand::Kind;
    // Category 1 alone is matched, so a waiting connect to the same peer survives a stop for that
    // peer.
    constexpr const char* byPeer =
        "UPDATE commands SET result = ?, cancelled = 1 WHERE claimed = 0 AND result IS NULL AND category = 1 AND peer_id = ?";
    switch (command.kind()) {
    case Kind::stopPeerAudio: database_->execute(byPeer, {cancelledResult(), Database::text(*command.peer())}); break;
    case Kind::activity:
        if (command.operation() != SessionActivityOperation::start) {
            database_->execute(byPeer, {cancelledResult(), Database::text(command.sessionID().uuidString())});
        }
        break;
    case Kind::stopAudio:
        database_->execute("UPDATE commands SET result = ?, cancelled = 1 WHERE claimed = 0 AND result IS NULL AND category = 1",
                           {cancelledResult()});
        break;
    // A disconnect also clears waiting connects (category 2). Requests to show peers (category 3)
    // remain.
    case Kind::disconnect:
        database_->execute(
            "UPDATE commands SET result = ?, cancelled = 1 WHERE claimed = 0 AND result IS NULL AND category IN (1, 2)",
            {cancelledResult()});
        break;
    default: break;
    }
}

asio::awaitable<UUID> SystemAudioStore::enqueue(SystemAudioCommand command, UUID id, double ttlSeconds) {
    auto work = [this, command = std::move(command), id, ttlSeconds] {
        // NaN fails every comparison, so clamping could not bring it into range. Infinity is
        // refused as well instead of being cut to the maximum.
        if (!std::isfinite(ttlSeconds)) throw SystemAudioStoreError::invalidRecord();
        std::string payload = command.encodedJSON();
        bool inserted = database_->inTransaction([&] {
            double at = now();
            // Expired rows stay for a day so that a late requester can still read the answer. The
            // purge rides on enqueue, so an idle queue keeps its old rows.
            database_->execute("DELETE FROM commands WHERE expires_at < ?", {Database::real(at - purgeAfterSeconds)});
            // A lifetime of 300 seconds becomes 120, and -5 becomes 0. A command with lifetime 0
            // is stored already expired: it is never claimed, and its requester reads the expiry
            // failure.
            double expiresAt = at + std::clamp(ttlSeconds, 0.0, maximumLifetimeSeconds);
            // When the insert is ignored as a duplicate, the first row stays as it was, nothing is
            // superseded or announced, and the caller still gets the id back.
            bool added = database_->execute("INSERT OR IGNORE INTO commands (id, payload, expires_at, category, peer_id)\n"
                                            "VALUES (?, ?, ?, ?, ?)",
                                            {Database::text(id.uuidString()), Database::blob(payload),
                                             Database::real(expiresAt), Database::integer(category(command)),
                                             Database::optionalText(categoryPeer(command))}) > 0;
            // A command that is expired from the start will never run, so it must not cancel
            // others on its behalf.
            if (added && expiresAt > at) supersedePending(command);
            return added;
        });
        // Posting before the commit could wake an executor that looks for the row too early and
        // finds nothing.
        if (inserted && announcesCommands_) platform::DarwinNotifyCenter::post(commandDidEnqueue);
        return id;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::optional<SystemAudioRequest>> SystemAudioStore::claimNext(bool includeForeground, bool priorityOnly) {
    auto work = [this, includeForeground, priorityOnly] {
        return database_->inTransaction([&]() -> std::optional<SystemAudioRequest> {
            struct Candidate {
                std::int64_t rowid;
                std::optional<SystemAudioRequest> request;
            };
            // Read once, so each pass of the loop judges expiry against the same moment.
            const double at = now();
            // Becomes the SQL switch that admits every category. Without foreground work, or with
            // priority only, it is 0 and just stop-like commands qualify.
            const std::int32_t anyCategory = includeForeground && !priorityOnly ? 1 : 0;
            while (true) {
                // Stop-like commands come first, then the rest in rowid order, whatever their
                // category. With a start in row 5, a connect in row 6 and a stop in row 7,
                // successive claims give 7, 5, 6; restricted to priority they give 7 and then
                // nothing.
                auto rows = database_->query<Candidate>(
                    "SELECT id, payload, expires_at, rowid FROM commands\n"
                    "WHERE claimed = 0 AND result IS NULL AND expires_at > ? AND (? OR category = 0)\n"
                    "ORDER BY category = 0 DESC, rowid LIMIT 1",
                    {Database::real(at), Database::integer(anyCategory)}, [](const Database::Row& row) {
                        // The rowid travels as a double because a bound integer has only 32 bits.
                        // A double holds whole numbers exactly up to 2^53.
                        auto rowid = static_cast<std::int64_t>(row.real(3));
                        std::optional<std::string> idText = row.text(0);
                        std::optional<UUID> id = idText ? UUID::parse(*idText) : std::nullopt;
                        std::optional<std::vector<std::uint8_t>> payload = row.bytes(1);
                        // The rowid is kept even when the id cannot be parsed, since it is then
                        // the only way to address the row.
                        if (!id || !payload) return Candidate{rowid, std::nullopt};
                        try {
                            return Candidate{rowid, SystemAudioRequest{*id, SystemAudioCommand::decodeJSON(asText(*payload)),
                                                                       row.real(2)}};
                        } catch (const SystemAudioDecodingError&) {
                            return Candidate{rowid, std::nullopt};
                        }
                    });
                if (rows.empty()) return std::optional<SystemAudioRequest>();
                Candidate& candidate = rows.front();
                if (!candidate.request) {
                    // A row no executor can read: answer it as failed so its requester learns at once, and
                    // look at the next one.
                    database_->execute(
                        "UPDATE commands SET claimed = 1, result = ? WHERE rowid = ?",
                        {Database::blob(SystemAudioResult::failure(SystemAudioStoreError::invalidRecord().what()).encodedJSON()),
                         Database::real(static_cast<double>(candidate.rowid))});
                    // The row is now claimed and answered, so the query no longer matches it. This
                    // is what makes the loop end.
                    continue;
                }
                // The read and this mark share one immediate transaction, so another process
                // cannot pick the same row in between.
                database_->execute("UPDATE commands SET claimed = 1 WHERE id = ?",
                                   {Database::text(candidate.request->id.uuidString())});
                return candidate.request;
            }
        });
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<bool> SystemAudioStore::finish(UUID id, SystemAudioResult result) {
    auto work = [this, id, result = std::move(result)] {
        // The conditions let the first answer win: a result arriving after a cancel or at the
        // expiry time is dropped and gives false. A command that was never claimed cannot be
        // finished either.
        return database_->execute("UPDATE commands SET result = ? WHERE id = ? AND claimed = 1 AND result IS NULL AND expires_at > ?",
                                  {Database::blob(result.encodedJSON()), Database::text(id.uuidString()),
                                   Database::real(now())}) > 0;
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<void> SystemAudioStore::cancel(UUID id) {
    auto work = [this, id] {
        // Applies to waiting and claimed commands alike, without regard to expiry. An unknown or
        // already answered id changes nothing and is not announced.
        bool changed = database_->execute("UPDATE commands SET result = ?, cancelled = 1 WHERE id = ? AND result IS NULL",
                                          {cancelledResult(), Database::text(id.uuidString())}) > 0;
        // Uses the same notification as a new command, so a listener should be ready to find a
        // cancellation instead of new work.
        if (changed && announcesCommands_) platform::DarwinNotifyCenter::post(commandDidEnqueue);
    };
    co_await run(std::move(work));
}

asio::awaitable<bool> SystemAudioStore::isCancelled(UUID id) {
    auto work = [this, id] {
        // Lets the executor notice that a claimed command was withdrawn. An id that is not in the
        // table counts as not cancelled.
        return !database_->query<int>("SELECT 1 FROM commands WHERE id = ? AND cancelled = 1", {Database::text(id.uuidString())},
                                      [](const Database::Row&) { return 1; })
                    .empty();
    };
    co_return co_await run(std::move(work));
}

// Must be called on the strand, as it uses the database directly. Nothing is returned both for a
// command still open and for an unknown id, so callers cannot tell the two apart.
std::optional<SystemAudioResult> SystemAudioStore::resultNow(const UUID& id) {
    const double at = now();
    auto rows = database_->query<std::optional<SystemAudioResult>>(
        "SELECT result, expires_at FROM commands WHERE id = ?", {Database::text(id.uuidString())},
        [at](const Database::Row& row) -> std::optional<SystemAudioResult> {
            // The stored answer is looked at before the expiry time, so a command finished in time
            // still reports its result afterwards.
            if (auto stored = row.bytes(0)) return SystemAudioResult::decodeJSON(asText(*stored));
            // At the exact expiry moment the command counts as expired, which fits claimNext() and
            // finish(), where the expiry must lie strictly ahead.
            if (at >= row.real(1)) return SystemAudioResult::failure(kExpiredText);
            return std::nullopt;
        });
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

asio::awaitable<std::optional<SystemAudioResult>> SystemAudioStore::result(UUID id) {
    auto work = [this, id] { return resultNow(id); };
    co_return co_await run(std::move(work));
}

asio::awaitable<std::optional<SystemAudioResult>> SystemAudioStore::waitForResult(UUID id, Duration timeout) {
    auto body = [](SystemAudioStore& store, UUID id, Duration timeout) -> asio::awaitable<std::optional<SystemAudioResult>> {
        platform::Clock& clock = *store.dependencies_.continuousClock;
        const Instant deadline = clock.now() + timeout;
        while (true) {
            co_await platform::checkCancellation();
            // Calls resultNow() directly because this coroutine already runs on the strand.
            // Reading before the first sleep returns an existing answer at once.
            if (auto found = store.resultNow(id)) co_return found;
            co_await clock.sleepFor(resultPollInterval);
            // One last read after the deadline catches an answer stored during the final sleep.
            // The wait can overrun by about one interval: with a 400 ms timeout the sleeps end
            // near 160, 320 and 480 ms, and the last read comes at 480.
            if (clock.now() >= deadline) co_return store.resultNow(id);
        }
    };
    auto waiting = body(*this, id, timeout);
    co_return co_await onStrand(std::move(waiting));
}

asio::awaitable<std::optional<SystemAudioSnapshot>> SystemAudioStore::snapshot() {
    auto work = [this]() -> std::optional<SystemAudioSnapshot> {
        auto rows = database_->query<SystemAudioSnapshot>(
            "SELECT payload FROM runtime_snapshot WHERE id = 1", {}, [](const Database::Row& row) {
                std::optional<std::vector<std::uint8_t>> payload = row.bytes(0);
                // A missing row means no snapshot was written yet and gives nothing, whereas a row
                // with a NULL or empty payload is an error.
                if (!payload) throw SystemAudioStoreError::invalidRecord();
                return SystemAudioSnapshot::decodeJSON(asText(*payload));
            });
        if (rows.empty()) return std::nullopt;
        return rows.front();
    };
    co_return co_await run(std::move(work));
}

asio::awaitable<void> SystemAudioStore::writeSnapshot(SystemAudioSnapshot snapshot) {
    auto work = [this, snapshot = std::move(snapshot)] {
        // A single statement replaces the whole payload of row 1, so a reader in another process
        // sees either the old snapshot or the new one, never a mixture.
        database_->execute(
            "INSERT INTO runtime_snapshot (id, payload) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET payload = excluded.payload",
            {Database::blob(snapshot.encodedJSON())});
    };
    co_await run(std::move(work));
}

} // namespace jorvale
