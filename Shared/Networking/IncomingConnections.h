#pragma once
// The connection tasks of one listener run: at most `limit` alive at once, each running the handler for one
// accepted connection on the main executor. Used on the main executor only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Shared/Networking/SessionTransport.h"

namespace jorvale {

class IncomingConnections : public std::enable_shared_from_this<IncomingConnections> {
public:
    using Handler = std::function<asio::awaitable<void>(std::shared_ptr<SessionTransport>)>;

    IncomingConnections(asio::any_io_executor mainExecutor, std::int64_t limit = 8)
        : executor_(std::move(mainExecutor)), limit_(limit) {}

    std::int64_t limit() const { return limit_; }
    std::size_t taskCount() const { return tasks_.size(); }

    // Starts a connection task, or cancels the connection when `limit` tasks are alive. True when started.
    bool accept(std::shared_ptr<SessionTransport> connection, Handler handler);

    // Cancels every task alive now and waits until each has ended.
    asio::awaitable<void> stop();

private:
    struct Entry {
        platform::Task<void> task;
        std::shared_ptr<SessionTransport> connection;
        // Set by stop() at once; the task's own cancellation reaches it only through its executor.
        std::shared_ptr<bool> stopping;
    };

    asio::any_io_executor executor_;
    std::int64_t limit_;
    std::map<UUID, Entry> tasks_;
};

} // namespace jorvale
