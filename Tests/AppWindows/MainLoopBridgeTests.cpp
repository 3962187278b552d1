// The application's main executor inside the Qt loop: handlers posted from any thread and timer completions run
// on the GUI thread, and the GUI thread is not woken while nothing is due (no polling).

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include "Apps/macOS/Features/MainLoopBridge.h"
#include "Platform/Foundation/MainExecutor.h"

namespace jorvale::app {
namespace {

using namespace std::chrono_literals;

class MainLoopBridgeTest : public ::testing::Test {
protected:
    // Runs the Qt loop until `done` quits it; a generous guard ends a hung test instead of blocking the suite.
    void runUntilQuit(QEventLoop& loop) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        guard.start(20'000);
        loop.exec();
    }
    bool timedOut = false;
};

TEST_F(MainLoopBridgeTest, HandlersPostedFromAnotherThreadAndTimerCompletionsRunOnTheGuiThread) {
    MainLoopBridge bridge;
    const auto executor = platform::MainExecutor::executor();
    QEventLoop loop;
    std::atomic<bool> postedOnGui{false};
    bool timerOnGui = false;
    bool currentInHandler = false;
    int finished = 0;
    auto finish = [&] {
        if (++finished == 2) loop.quit();
    };
    std::thread other([&] {
        asio::post(executor, [&] {
            postedOnGui = QThread::currentThread() == QCoreApplication::instance()->thread();
            currentInHandler = platform::MainExecutor::isCurrent();
            finish();
        });
    });
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(executor, 30ms);
            co_await timer.async_wait(asio::use_awaitable);
            timerOnGui = QThread::currentThread() == QCoreApplication::instance()->thread();
            finish();
        },
        asio::detached);
    runUntilQuit(loop);
    other.join();
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(postedOnGui.load());
    EXPECT_TRUE(currentInHandler);
    EXPECT_TRUE(timerOnGui);
}

// The GUI thread sleeps through a 400 ms wait for a main-executor timer: a loop that polled the executor every
// few milliseconds would wake it a hundred times or more.
TEST_F(MainLoopBridgeTest, TheGuiThreadSleepsWhileOnlyATimerIsPending) {
    MainLoopBridge bridge;
    const auto executor = platform::MainExecutor::executor();
    QEventLoop loop;
    // Let whatever the bridge's start queued run first.
    QCoreApplication::processEvents();
    MainLoopBridge::pump();
    int wakes = 0;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    ASSERT_NE(dispatcher, nullptr);
    const auto connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakes; });
    asio::steady_timer timer(executor, 400ms);
    timer.async_wait([&](const asio::error_code&) { loop.quit(); });
    runUntilQuit(loop);
    QObject::disconnect(connection);
    ASSERT_FALSE(timedOut);
    EXPECT_LT(wakes, 40);
}

TEST_F(MainLoopBridgeTest, AfterTheBridgeTheDefaultLoopIsTheMainExecutorAgain) {
    {
        MainLoopBridge bridge;
    }
    bool ran = false;
    asio::post(platform::MainExecutor::executor(), [&] { ran = true; });
    MainLoopBridge::pump();
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace jorvale::app
