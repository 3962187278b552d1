#pragma once
// The application's side of the widget system: asking the widget host to reload the timelines of a
// widget kind.
//
// 1. The host of the logged-in user listens on one Unix datagram socket, socketPath(), inside the user's
//    private temporary folder (0700, see Locations::temporaryDirectory), so only this user's processes can
//    reach it.
// 2. reloadTimelines() sends one datagram "reload <kind>" without waiting for an answer. With no host
//    running it does nothing, as a reload request for a widget nobody shows would. Any thread; never throws.
// 3. WidgetReloadListener is the host's end: it owns the socket file while it lives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jorvale::platform {

namespace WidgetCenter {

inline constexpr std::string_view socketName = "widget-host.socket";
// The longest kind a request carries.
inline constexpr std::size_t maximumKindBytes = 255;

std::filesystem::path socketPath();

// True when a host took the request; false when none listens (or the kind is empty, too long or holds a
// NUL, which no widget's kind does).
bool reloadTimelines(std::string_view kind);

// The kind of a request datagram, or nothing for anything that is not one.
std::optional<std::string> parseReloadRequest(std::string_view datagram);

} // namespace WidgetCenter

class WidgetReloadListener {
public:
    // Binds socketPath() (or `path`). A socket file left by a host that has gone is replaced; throws
    // std::runtime_error when another host still listens there or the socket cannot be made.
    explicit WidgetReloadListener(std::optional<std::filesystem::path> path = std::nullopt);
    ~WidgetReloadListener();
    WidgetReloadListener(const WidgetReloadListener&) = delete;
    WidgetReloadListener& operator=(const WidgetReloadListener&) = delete;

    // Non-blocking descriptor to watch for readability.
    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The kind of the next waiting request; nothing when none waits. Malformed datagrams are dropped.
    std::optional<std::string> receive();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace jorvale::platform
