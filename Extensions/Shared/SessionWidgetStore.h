#pragma once
// SessionWidgetStore: the application's and the widget's view of one widget snapshot file.
//
// 1. An actor on its own strand over the executor it is given: read() and publish() run there one at a
//    time; callers co_await them from any executor. The owner keeps the store alive while a call runs.
// 2. `last` is the snapshot this instance itself wrote last; it is never filled from the file. Until the
//    first successful write, a publication compares against the file (absent or unreadable: nothing).
// 3. The file is replaced atomically (temporary file in the same folder, then rename), so a reader in
//    another process sees the old or the new snapshot whole. The folder is created owner-only (0700), the
//    file 0600.
// 4. publish() throws the file system's error (platform::FileIOError) or the encoder's error unchanged;
//    nothing is written then and `last` stays as it was. read() never throws.
// 5. No cancellation of its own: a publication runs to its end once it has begun.

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Extensions/Shared/SessionWidgetSnapshot.h"
#include "Platform/Foundation/Actor.h"

namespace jorvale {

// The outcome of one publication against the previous snapshot (pure; see SessionWidgetStore::decide).
struct SessionWidgetPublication {
    bool write = false;
    // The caller must ask the widget system to reload the widget's timelines.
    bool reload = false;
    // What is written when `write` holds.
    SessionWidgetSnapshot snapshot;

    bool operator==(const SessionWidgetPublication&) const = default;
};

class SessionWidgetStore final : public platform::Actor {
public:
    static constexpr std::string_view groupIdentifier = "JORVALE000.com.jorvale.widgets";
    static constexpr std::string_view fileName = "SessionWidget.json";
    // A snapshot is far smaller; a longer file is unreadable.
    static constexpr std::size_t maximumFileBytes = 65'536;
    // An unchanged snapshot that is not disconnected is rewritten once it is this old.
    static constexpr double refreshSeconds = 60.0;

    SessionWidgetStore(const asio::any_io_executor& executor, std::filesystem::path url);

    // A new store over the snapshot file of the shared container; nothing when this user has no such
    // container (the widget is not installed). Any thread.
    static std::shared_ptr<SessionWidgetStore> appGroup(const asio::any_io_executor& executor);

    const std::filesystem::path& url() const { return url_; }

    asio::awaitable<std::optional<SessionWidgetSnapshot>> read();
    // Writes when peer, state or mode changed (a missing peer keeps the previous one; the mode is kept only
    // while active), or as a refresh of an unchanged snapshot that is not disconnected and at least 60 s
    // old. True when the widget must reload: on a change, or when the previous snapshot was 300 s old.
    asio::awaitable<bool> publish(std::optional<SessionWidgetPeer> peer, SessionWidgetSnapshot::State state,
                                  AudioUseMode mode, double at);

    // The decision of one publication. `at` and the dates are seconds since 1970.
    static SessionWidgetPublication decide(const std::optional<SessionWidgetSnapshot>& previous,
                                           const std::optional<SessionWidgetPeer>& peer,
                                           SessionWidgetSnapshot::State state, AudioUseMode mode, double at);

    // The decoded file, or nothing for a missing, unreadable or malformed one. Any thread; no store needed.
    static std::optional<SessionWidgetSnapshot> readFile(const std::filesystem::path& url);

private:
    asio::awaitable<bool> publishBody(std::optional<SessionWidgetPeer> peer, SessionWidgetSnapshot::State state,
                                      AudioUseMode mode, double at);

    const std::filesystem::path url_;
    std::optional<SessionWidgetSnapshot> last_;
};

} // namespace jorvale
