/*
 * Checks that the main executor is the process's own io_context until another is installed, and
 * again after uninstall().
 */
#include "Platform/Foundation/MainExecutor.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

namespace jorvale::platform {
namespace {

TEST(MainExecutorTest, DefaultsToTheProcessIoContext) {
    // The installed executor is state shared by the process, so the test first returns to the
    // default.
    MainExecutor::uninstall();
    EXPECT_TRUE(MainExecutor::executor() == asio::any_io_executor(MainExecutor::ioContext().get_executor()));
    EXPECT_FALSE(MainExecutor::isCurrent());
    bool current = false;
    asio::post(MainExecutor::executor(), [&] { current = MainExecutor::isCurrent(); });
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this.
    MainExecutor::ioContext().restart();
    MainExecutor::ioContext().run();
    EXPECT_TRUE(current);
}

TEST(MainExecutorTest, AnInstalledExecutorReplacesTheDefault) {
    asio::io_context gui;
    bool onGuiThread = false;
    MainExecutor::install(gui.get_executor(), [&] { return onGuiThread; });
    bool ran = false;
    asio::post(MainExecutor::executor(), [&] { ran = true; });
    EXPECT_FALSE(MainExecutor::isCurrent());
    onGuiThread = true;
    EXPECT_TRUE(MainExecutor::isCurrent());
    gui.run();
    EXPECT_TRUE(ran);
    // The installed predicate refers to locals of this test, so it must be removed before they go
    // out of scope.
    MainExecutor::uninstall();
    EXPECT_TRUE(MainExecutor::executor() == asio::any_io_executor(MainExecutor::ioContext().get_executor()));
}

} // namespace
} // namespace jorvale::platform
