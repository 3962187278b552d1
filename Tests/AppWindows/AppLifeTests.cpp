// The application's life in the shell: a quit asked from each of its places ends the event loop whatever
// windows are open, and the single-instance lock and socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>

#include "Apps/macOS/App/AppShell.h"
#include "Apps/macOS/App/MacAppDelegate.h"
#include "Apps/macOS/App/SingleInstance.h"
#include "Apps/macOS/Features/MainLoopBridge.h"
#include "Tests/AppWindows/QtTestSupport.h"
#include "Tests/Features/FeatureTestSupport.h"

namespace jorvale::app {
namespace {

using testing::eventually;
using testing::settle;

// The launch's set-up (what main() does before any window) gives Qt's own dialogs and standard buttons
// their Chinese texts: the save panel, the confirmations and every standard button.
TEST(AppLaunchTest, QtsOwnDialogsAndButtonsAreChineseAfterTheLaunchSetUp) {
    // An application without Qt's translations, whatever an earlier test installed.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
        // findChildren returns a list of its own, so deleting a translator inside the loop does
        // not disturb the iteration.
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    QDialogButtonBox english(QDialogButtonBox::Save);
    ASSERT_EQ(english.button(QDialogButtonBox::Save)->text(), "Save") << "the case must start without translations";
    // The application name and the quit-on-last-window flag belong to the whole process and the
    // set-up changes them, so both are kept here and put back at the end for later tests.
    const QString name = QCoreApplication::applicationName();
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();

    ASSERT_TRUE(AppShell::prepareApplication(*qApp));
    EXPECT_EQ(QCoreApplication::applicationName(), "Jorvale");
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    // Without the mnemonic ("保存(&S)" reads "保存").
    const auto shown = [](QAbstractButton* button) { return button->text().remove(QRegularExpression("\\(&.\\)|&")); };
    QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel | QDialogButtonBox::Discard);
    EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Save)), "保存");
    EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Cancel)), "取消");
    QMessageBox confirm(QMessageBox::Question, "删除", "删除所选记录？", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(shown(confirm.button(QMessageBox::Yes)), "是");
    EXPECT_EQ(shown(confirm.button(QMessageBox::No)), "否");
    QFileDialog save;
    // Qt's own widget dialog has a button box among its children for findChild to reach; a native
    // panel would not offer one. AcceptSave then makes its accept button Save instead of Open.
    save.setOption(QFileDialog::DontUseNativeDialog);
    save.setAcceptMode(QFileDialog::AcceptSave);
    auto* accept = save.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(shown(accept), "保存");

    QCoreApplication::setApplicationName(name);
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
}

// Each row builds a whole application, queues one way of quitting and runs the real event loop.
// The exit status tells the outcomes apart: 0 when the quit ended the loop, 1 when the guard timer
// did.
TEST(AppQuitTest, EachWayOfQuittingEndsTheLoopWhateverWindowsAreOpen) {
    struct Row {
        const char* name;
        bool mainShown;
        // Asks for the quit the way the user does.
        std::function<void(AppShell&)> quit;
    };
    // The action is found by its visible text. If none matches, nothing is triggered and the row
    // fails through the ten-second guard.
    const auto mainMenuQuit = [](AppShell& shell) {
        for (QAction* action : shell.mainWindow()->findChildren<QAction*>()) {
            if (action->text() == "退出 Jorvale") action->trigger();
        }
    };
    const auto menuBarQuit = [](AppShell& shell) {
        auto* quit = shell.menuContent()->findChild<QAction*>("menuQuit");
        // A failed ASSERT returns from this lambda only, so the test itself goes on in the loop
        // until the guard ends it.
        ASSERT_NE(quit, nullptr);
        quit->trigger();
    };
    const std::vector<Row> rows = {
        {"ctrlQWithTheMainWindow", true, mainMenuQuit},
        {"menuBarWindowWithTheMainWindow", true, menuBarQuit},
        {"menuBarWindowAlone", false, menuBarQuit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made first, as the application makes it: everything below takes the main executor it installs.
        MainLoopBridge bridge;
        features::testing::ScriptedRuntime runtime;
        MacAppDelegate::Parts parts;
        parts.runtime = runtime.port();
        // The driver query answers at once with an empty list, so the launch does not depend on
        // the machine's audio drivers.
        parts.drivers = DriverStatusPort([]() -> asio::awaitable<std::vector<AudioDriverStatus>> {
            co_return std::vector<AudioDriverStatus>{};
        });
        parts.reply = &AppShell::replyToQuit;
        auto delegate = std::make_unique<MacAppDelegate>(std::move(parts));
        // The shell is built on a reference to the delegate, which is why the teardown below
        // resets the shell first.
        auto shell = std::make_unique<AppShell>(*delegate, true);
        if (row.mainShown) shell->showMainWindow();
        shell->showMenuWindow();
        delegate->applicationDidFinishLaunching();
        // The quit is asked only once the launch has nothing pending, so each row starts from the
        // same settled state.
        ASSERT_TRUE(eventually([&] { return !delegate->store().state().pending; }));

        bool timedOut = false;
        // A zero timer fires only once exec is running. Quitting before that would be lost,
        // because exit has no effect on a loop that has not started.
        QTimer::singleShot(0, [&] { row.quit(*shell); });
        QTimer::singleShot(10000, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        const int status = QCoreApplication::exec();
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(timedOut) << "the event loop went on after the quit's reply";
        EXPECT_EQ(delegate->store().state().lifecycle, AppLifecycle::terminated);
        shell.reset();
        delegate.reset();
        settle();
    }
}

// Opens a bare client connection that sends nothing. The caller owns the returned descriptor and
// closes it; a failure gives -1.
int connectTo(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    // The copy stops one byte short of the array, and the zeroed struct supplies the terminator.
    // With Linux's 108-byte sun_path, at most 107 bytes of the path are used.
    std::memcpy(address.sun_path, bytes.constData(), std::min<std::size_t>(bytes.size(), sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server closed its end: a read sees the end of the stream.
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a snapshot: nothing to read yet counts as still open, so callers
    // repeat the check.
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    // Only a result of 0 is the end of the stream; a waiting byte gives 1 and an error -1. The end
    // stays readable, so asking again about a closed connection still answers true.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// lstat reports a symbolic link itself, not its target. The mask drops the file type, so a
// socket's 0140600 becomes 0600; a missing path gives 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(path.toLocal8Bit().constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(SingleInstanceTest, OneHolderListensAndALaterListenLeavesTheLiveSocket) {
    InstanceLock first;
    ASSERT_TRUE(first.claim());
    // Both locks live in one process, so the claim has to conflict between objects and not just
    // between processes.
    InstanceLock second;
    EXPECT_FALSE(second.claim()) << "two launches both claimed the instance";

    std::vector<QString> received;
    SingleInstance live;
    ASSERT_TRUE(live.listen(first));
    live.setHandler([&](const QString& message) { received.push_back(message); });
    // A launch without the lock cannot listen, and leaves the running instance's socket alone.
    SingleInstance other;
    EXPECT_FALSE(other.listen(second));
    bool handed = false;
    // The hand-off is queued so that it starts from within the loop that eventually turns while
    // waiting for the message.
    QTimer::singleShot(0, [&] { handed = SingleInstance::handOff("activate"); });
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    EXPECT_TRUE(handed);
    EXPECT_EQ(received, std::vector<QString>{"activate"});

    // Socket and lock are open to their owner alone, and so is the folder that holds them.
    EXPECT_EQ(modeOf(SingleInstance::socketPath()), 0600u);
    EXPECT_EQ(modeOf(SingleInstance::lockPath()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(SingleInstance::socketPath()).absolutePath()), 0700u);
}

TEST(SingleInstanceTest, AClosedInstanceTakesNoHandOffUntilItListensAgain) {
    InstanceLock lock;
    ASSERT_TRUE(lock.claim());
    std::vector<QString> received;
    SingleInstance instance;
    ASSERT_TRUE(instance.listen(lock));
    instance.setHandler([&](const QString& message) { received.push_back(message); });
    instance.close();
    EXPECT_FALSE(SingleInstance::handOff("activate", 200)) << "a quitting instance took a hand-off";
    InstanceLock later;
    EXPECT_FALSE(later.claim()) << "the lock stays with the quitting instance";
    // The same lock serves again without a new claim. The handler is not set again either, so the
    // message below arrives only if the handler outlived close.
    ASSERT_TRUE(instance.listen(lock));
    bool handed = false;
    QTimer::singleShot(0, [&] { handed = SingleInstance::handOff("activate"); });
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    EXPECT_TRUE(handed);
}

TEST(SingleInstanceTest, IdleConnectionsAreCappedAndTimedOut) {
    InstanceLock lock;
    ASSERT_TRUE(lock.claim());
    // A short idle limit of 300 ms lets the test see the timeout without a long wait.
    SingleInstance instance(std::chrono::milliseconds(300));
    ASSERT_TRUE(instance.listen(lock));
    std::vector<int> clients;
    for (int i = 0; i < 3 * SingleInstance::kConnectionLimit; ++i) {
        const int fd = connectTo(SingleInstance::socketPath());
        // A Unix stream connect succeeds once it is queued on the listener, before it is accepted,
        // so connections past the limit get a valid descriptor too.
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // Beyond the limit a connection is closed at once; the rest when they have been idle too long.
    settle();
    // At most, not exactly: some of the accepted connections may already have timed out by now.
    EXPECT_LE(instance.connections(), SingleInstance::kConnectionLimit);
    ASSERT_TRUE(eventually([&] {
        for (int fd : clients) {
            if (!closedByServer(fd)) return false;
        }
        return true;
    }));
    ASSERT_TRUE(eventually([&] { return instance.connections() == 0; }));
    // The clients close their ends only here, so the closures counted above came from the server
    // and not from clients hanging up.
    for (int fd : clients) ::close(fd);
}

} // namespace
} // namespace jorvale::app
