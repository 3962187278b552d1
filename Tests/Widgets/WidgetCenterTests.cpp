/*
 * Checks the path of a reload request from the application to the widget host: the text of the
 * request, the datagram socket that carries it, and the listener that owns the socket file.
 * Sending reports false when nobody listens, so an absent host is an ordinary case. The listener
 * removes its file when it ends and takes over one left by a dead process, but refuses to start
 * beside a live one.
 */
#include "Platform/Widgets/WidgetCenter.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "Tests/Foundation/FoundationTestSupport.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::platform {
namespace {

TEST(WidgetCenter, ParsesOnlyReloadRequests) {
    EXPECT_EQ(WidgetCenter::parseReloadRequest("reload com.a.b"), "com.a.b");
    EXPECT_EQ(WidgetCenter::parseReloadRequest("reload "), std::nullopt);
    EXPECT_EQ(WidgetCenter::parseReloadRequest("reloadx"), std::nullopt);
    // The explicit length of 10 keeps the NUL and the "b". Without it the string would end at the
    // NUL and become the acceptable "reload a".
    EXPECT_EQ(WidgetCenter::parseReloadRequest(std::string("reload a\0b", 10)), std::nullopt);
    EXPECT_EQ(WidgetCenter::parseReloadRequest("reload " + std::string(256, 'k')), std::nullopt);
    EXPECT_EQ(WidgetCenter::parseReloadRequest("open x"), std::nullopt);
}

TEST(WidgetCenter, RequestsReachTheListenerOfThisUser) {
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.path().string());
    // With 022 a newly bound socket would get mode 0755, so finding 0600 below proves that the
    // listener restricts it itself.
    const mode_t umask = ::umask(022); // the usual one
    // No host: the request goes nowhere and nothing fails.
    EXPECT_FALSE(WidgetCenter::reloadTimelines("com.jorvale.mac.connection-status"));
    {
        WidgetReloadListener listener;
        EXPECT_EQ(listener.path(), folder.path() / "jorvale" / "widget-host.socket");
        struct stat info {};
        ASSERT_EQ(::stat(listener.path().parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(listener.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u); // not the umask's
        EXPECT_THROW(WidgetReloadListener second, std::runtime_error);
        // An empty kind is refused by the sender although a listener is there.
        EXPECT_FALSE(WidgetCenter::reloadTimelines(""));
        EXPECT_TRUE(WidgetCenter::reloadTimelines("com.jorvale.mac.connection-status"));
        std::optional<std::string> kind;
        EXPECT_TRUE(testing::eventually([&] { return (kind = listener.receive()).has_value(); }));
        EXPECT_EQ(kind, "com.jorvale.mac.connection-status");
        // One request gives one result; an empty queue gives nullopt.
        EXPECT_EQ(listener.receive(), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "jorvale" / "widget-host.socket"));
    // A socket file left behind by a host that died is taken over.
    {
        std::filesystem::path path = WidgetCenter::socketPath();
        int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale); // the host's process is gone; its socket file stays
        ASSERT_TRUE(std::filesystem::exists(path));
        // The path exists but nobody has it open. The constructor must tell this from the live
        // listener above, where it throws.
        WidgetReloadListener again;
        EXPECT_TRUE(WidgetCenter::reloadTimelines("k"));
        EXPECT_TRUE(testing::eventually([&] { return again.receive() == std::optional<std::string>("k"); }));
    }
    ::umask(umask);
}

} // namespace
} // namespace jorvale::platform
