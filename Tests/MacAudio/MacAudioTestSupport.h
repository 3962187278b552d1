#pragma once
// Helpers of the virtual microphone tests: private temporary folders, an io_context on a thread of its
// own, and awaiting a coroutine from the test thread.

#include "Tests/Support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale::testing {

using TempFolder = TemporaryFolder;

// An io_context run by one background thread until the object goes away.
class IOThread {
public:
    IOThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IOThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine on the context and waits for its result (or rethrows its exception).
    template <typename T>
    T await(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        return future.get();
    }
    // Runs the coroutine and returns how it ended: "ok", "cancelled", or the description of its error.
    // The ending is decided on the context's thread, so no exception object crosses threads (its
    // reference count lives in an uninstrumented library, which ThreadSanitizer cannot follow).
    std::string outcome(asio::awaitable<void> work) { return start(std::move(work)).get(); }
    // The same without waiting.
    std::future<std::string> start(asio::awaitable<void> work) {
        return asio::co_spawn(io_, describe(std::move(work)), asio::use_future);
    }

private:
    static asio::awaitable<std::string> describe(asio::awaitable<void> work) {
        try {
            co_await std::move(work);
        } catch (const platform::CancellationError&) {
            co_return "cancelled";
        } catch (const std::exception& e) {
            co_return e.what();
        }
        co_return "ok";
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

} // namespace jorvale::testing
