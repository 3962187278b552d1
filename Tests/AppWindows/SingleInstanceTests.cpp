/*
 * Drives the hand-over between two starts of the app inside one process: a listener holding a
 * claimed lock waits on a local socket, and a later start connects and leaves a text message. The
 * fixture builds the lock, then the listener, and its handler appends messages to received, which
 * tests check after waiting with eventually or settle. The tests share one socket path, so each
 * test gives up its listener and lock at the end.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QFileInfo>
#include <QLocalSocket>

#include "Apps/macOS/App/SingleInstance.h"
#include "Tests/AppWindows/QtTestSupport.h"

namespace jorvale::app {
namespace {

using testing::eventually;
using testing::settle;

struct SingleInstanceFixture : ::testing::Test {
    std::unique_ptr<InstanceLock> lock;
    std::unique_ptr<SingleInstance> first;
    std::vector<QString> received;

    // The lock has to be claimed first, because the listener takes it as an argument. The handler
    // is set last, so tests send only after this has returned true.
    bool listen() {
        lock = std::make_unique<InstanceLock>();
        if (!lock->claim()) return false;
        first = std::make_unique<SingleInstance>();
        if (!first->listen(*lock)) return false;
        first->setHandler([this](const QString& message) { received.push_back(message); });
        return true;
    }
    // The listener goes before the lock it was given, and events are settled while received, which
    // the handler writes to, still exists.
    void TearDown() override {
        first.reset();
        lock.reset();
        settle();
    }
    // Writes raw bytes on a connection of its own and closes it.
    static void sendRaw(const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::socketPath());
        // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
        // wait.
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(bytes);
        socket.flush();
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
    }
};

TEST_F(SingleInstanceFixture, ALaterStartHandsItsMessageToTheFirstThroughAnOwnerOnlySocket) {
    EXPECT_FALSE(SingleInstance::handOff("activate", 200)) << "nobody listens yet";
    ASSERT_TRUE(listen());
    const QString path = SingleInstance::socketPath();
    struct stat folder {};
    ASSERT_EQ(::stat(QFileInfo(path).absolutePath().toLocal8Bit().constData(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat socket {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    // The mask looks at group and others alone, so 0600 and 0700 both pass.
    EXPECT_EQ(socket.st_mode & 077, 0u) << "the socket is the owner's only";

    ASSERT_TRUE(SingleInstance::handOff("jorvale-mac://home"));
    ASSERT_TRUE(eventually([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<QString>{"jorvale-mac://home"});
}

TEST_F(SingleInstanceFixture, LinesAreMessagesAndAnOverlongOneIsDropped) {
    ASSERT_TRUE(listen());
    sendRaw("activate\njorvale-mac://home\n");
    ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<QString>{"activate", "jorvale-mac://home"}));
    received.clear();
    sendRaw(QByteArray(5000, 'a') + "\n");
    sendRaw(QByteArray(5000, 'b'));  // no line end at all
    const QString longest(4096, 'c');  // exactly the limit
    sendRaw(longest.toUtf8() + "\n");
    ASSERT_TRUE(eventually([&] { return !received.empty(); }));
    // The wait above ends at the first message. Settling gives a wrong fragment time to show up,
    // such as the 904 bytes left of 5000 after a cut at 4096.
    settle();
    EXPECT_EQ(received, std::vector<QString>{longest}) << "an overlong line is dropped whole, never split";
}

TEST_F(SingleInstanceFixture, AStaleSocketOfACrashedInstanceIsTakenOver) {
    const QByteArray path = SingleInstance::socketPath().toLocal8Bit();
    // A socket bound and left behind: nobody accepts on it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(stale, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less, so the zeroed address keeps a terminating zero after the copied path.
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ::unlink(path.constData());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    // Closing the descriptor leaves the file that bind made, so the path exists but refuses
    // connections.
    EXPECT_FALSE(SingleInstance::handOff("activate", 200));

    ASSERT_TRUE(listen());
    ASSERT_TRUE(SingleInstance::handOff("activate"));
    EXPECT_TRUE(eventually([&] { return received == std::vector<QString>{"activate"}; }));
}

} // namespace
} // namespace jorvale::app
