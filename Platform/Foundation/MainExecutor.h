#pragma once
// The process's main executor: where the runtime, the stores and the views live.
//
// Tools and tests: a process-wide io_context (ioContext()) that the program's main thread runs.
// The application: at start, before anything asks for the main executor, its main calls install() with an
// executor that posts into the GUI event loop and a predicate telling whether the caller is on the GUI
// thread; from then on executor() returns that executor. The main executor runs one handler at a time, so
// Task and Actor accept it directly.
//
// executor(), isCurrent(), install() and uninstall() are thread-safe.

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace jorvale::platform {

class MainExecutor {
public:
    // The installed executor, or the io_context's executor when none was installed.
    static asio::any_io_executor executor();

    // True while the calling thread runs a handler of the main executor.
    static bool isCurrent();

    // The default main loop (created on first use).
    static asio::io_context& ioContext();

    static void install(asio::any_io_executor executor, std::function<bool()> isCurrent);

    // Back to the default io_context: what installed an executor calls this when its loop goes.
    static void uninstall();
};

} // namespace jorvale::platform
