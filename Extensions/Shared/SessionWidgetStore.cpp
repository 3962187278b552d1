/*
 * Reads and publishes the snapshot file that carries the connection state to the widget.
 * Publishing finds the previous snapshot, lets decide compare it with the new values, and writes
 * only if told to. The result tells the caller whether to reload the widget, which is not the same
 * as whether a write took place. Both read and publish pass through the strand, which protects the
 * remembered snapshot.
 */
#include "Extensions/Shared/SessionWidgetStore.h"

#include <system_error>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"

namespace jorvale {

SessionWidgetStore::SessionWidgetStore(const asio::any_io_executor& executor, std::filesystem::path url)
    : Actor(executor), url_(std::move(url)) {}

std::shared_ptr<SessionWidgetStore> SessionWidgetStore::appGroup(const asio::any_io_executor& executor) {
    std::optional<std::filesystem::path> container;
    try {
        container = platform::Locations::appGroupContainer(groupIdentifier);
    } catch (const std::exception&) {
        return nullptr; // no home folder: no container either
    }
    // The overload with an error code reports a failed check as false instead of throwing.
    std::error_code error;
    if (!container || !std::filesystem::is_directory(*container, error)) return nullptr;
    return std::make_shared<SessionWidgetStore>(executor, *container / std::string(fileName));
}

std::optional<SessionWidgetSnapshot> SessionWidgetStore::readFile(const std::filesystem::path& url) {
    try {
        // A missing file gives nothing here, while read failures that throw end in the catch
        // below; callers see the same empty result.
        std::optional<std::string> bytes = platform::FileIO::readIfExists(url, maximumFileBytes);
        if (!bytes) return std::nullopt;
        return SessionWidgetSnapshot::decodeJSON(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<std::optional<SessionWidgetSnapshot>> SessionWidgetStore::read() {
    // The path is a by-value parameter, so the coroutine holds its own copy for as long as it
    // runs.
    auto body = [](std::filesystem::path url) -> asio::awaitable<std::optional<SessionWidgetSnapshot>> {
        co_return readFile(url);
    };
    co_return co_await onStrand(body(url_));
}

SessionWidgetPublication SessionWidgetStore::decide(const std::optional<SessionWidgetSnapshot>& previous,
                                                    const std::optional<SessionWidgetPeer>& peer,
                                                    SessionWidgetSnapshot::State state, AudioUseMode mode,
                                                    double at) {
    using State = SessionWidgetSnapshot::State;
    std::optional<SessionWidgetPeer> effectivePeer = peer;
    if (!effectivePeer && previous) effectivePeer = previous->peer;
    // Set before the comparison, so a mode switch outside active is not taken for a change.
    AudioUseMode effectiveMode = state == State::active ? mode : AudioUseMode::duplex;
    SessionWidgetSnapshot next{effectivePeer, state, effectiveMode, at};
    if (!previous) return SessionWidgetPublication{true, true, next};

    bool changed = effectivePeer != previous->peer || state != previous->state || effectiveMode != previous->mode;
    double elapsed = at - previous->updatedAt;
    bool stale = at >= previous->expiresAt();
    // With an unchanged active snapshot dated 1000, a call at 1059 writes nothing, one at 1060
    // writes without a reload, and one at 1300 writes and reloads, because by then the widget's
    // timeline has turned to disconnected. An unchanged disconnected snapshot is not rewritten at
    // any age.
    bool refresh = state != State::disconnected && elapsed >= refreshSeconds;
    if (!changed && !refresh) return SessionWidgetPublication{false, false, next};
    return SessionWidgetPublication{true, changed || stale, next};
}

asio::awaitable<bool> SessionWidgetStore::publish(std::optional<SessionWidgetPeer> peer,
                                                  SessionWidgetSnapshot::State state, AudioUseMode mode, double at) {
    co_return co_await onStrand(publishBody(std::move(peer), state, mode, at));
}

asio::awaitable<bool> SessionWidgetStore::publishBody(std::optional<SessionWidgetPeer> peer,
                                                      SessionWidgetSnapshot::State state, AudioUseMode mode,
                                                      double at) {
    assertOnStrand("SessionWidgetStore::publish");
    std::optional<SessionWidgetSnapshot> previous = last_ ? last_ : readFile(url_);
    SessionWidgetPublication publication = decide(previous, peer, state, mode, at);
    // Leaves last_ alone, so its age keeps counting from the last write; moving its date forward
    // on skipped calls would put off the refresh for as long as calls came often.
    if (!publication.write) co_return false;
    // Encoding comes first, so a snapshot that can't be encoded throws before the folder or file
    // is touched.
    std::string bytes = publication.snapshot.encodedJSON();
    platform::FileIO::createPrivateDirectory(url_.parent_path());
    platform::FileIO::writeAtomically(url_, bytes, 0600);
    // Set only after the write succeeds. If it were set earlier, a failed write would make the
    // next identical call look unchanged and the file would keep the old state.
    last_ = publication.snapshot;
    co_return publication.reload;
}

} // namespace jorvale
