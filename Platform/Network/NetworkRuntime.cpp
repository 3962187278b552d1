#include "Platform/Network/NetworkRuntime.h"

#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <csignal>

namespace jorvale::platform {

namespace {

class Runtime {
public:
    // One thread runs the context, so it is told so: work a handler posts to it then waits in that thread's own
    // queue instead of interrupting the reactor's wait.
    Runtime() : context_(new asio::io_context(1)), work_(asio::make_work_guard(*context_)) {
        // A peer that vanishes must turn into a write error, never a process-killing signal.
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] { context_->run(); });
    }
    ~Runtime() {
        work_.reset();
        context_->stop();
        if (thread_.joinable()) thread_.join();
        // The context itself stays alive at exit on purpose: handlers still queued on it hold flows whose
        // completion strands belong to executors that may already be gone, and destroying those handlers
        // would release the strands into freed memory.
    }
    asio::any_io_executor executor() { return context_->get_executor(); }

private:
    asio::io_context* context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

} // namespace

asio::any_io_executor NetworkRuntime::executor() {
    static Runtime runtime;
    return runtime.executor();
}

} // namespace jorvale::platform
