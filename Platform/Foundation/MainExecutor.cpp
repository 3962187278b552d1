/*
 * Chooses between an installed executor and a built-in io_context. The installed pair sits behind
 * one mutex and is replaced as a unit; an empty executor means the io_context applies.
 */
#include "Platform/Foundation/MainExecutor.h"

#include <mutex>

namespace jorvale::platform {

namespace {

struct Installed {
    std::mutex mutex;
    asio::any_io_executor executor;
    std::function<bool()> isCurrent;
};

Installed& installed() {
    static Installed value;
    return value;
}

} // namespace

asio::io_context& MainExecutor::ioContext() {
    // The hint of 1 tells asio that a single thread will run this context.
    static asio::io_context context(1);
    return context;
}

asio::any_io_executor MainExecutor::executor() {
    auto& state = installed();
    {
        std::lock_guard lock(state.mutex);
        if (state.executor) return state.executor;
    }
    return ioContext().get_executor();
}

bool MainExecutor::isCurrent() {
    std::function<bool()> predicate;
    {
        auto& state = installed();
        std::lock_guard lock(state.mutex);
        if (state.executor) predicate = state.isCurrent;
    }
    // Called on a copy after the lock is released, so the predicate may itself use MainExecutor
    // without deadlocking. Without a predicate, the io_context answers.
    if (predicate) return predicate();
    return ioContext().get_executor().running_in_this_thread();
}

void MainExecutor::install(asio::any_io_executor executor, std::function<bool()> isCurrent) {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    state.executor = std::move(executor);
    state.isCurrent = std::move(isCurrent);
}

void MainExecutor::uninstall() { install({}, {}); }

} // namespace jorvale::platform
