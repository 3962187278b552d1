#include "Shared/Networking/IncomingConnections.h"

#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Platform/Foundation/CancellationError.h"

namespace jorvale {

bool IncomingConnections::accept(std::shared_ptr<SessionTransport> connection, Handler handler) {
    if (static_cast<std::int64_t>(tasks_.size()) >= limit_) {
        connection->cancel();
        return false;
    }
    UUID id = UUID::random();
    std::weak_ptr<IncomingConnections> weak = weak_from_this();
    auto stopping = std::make_shared<bool>(false);
    auto body = [weak, id, connection, stopping, executor = executor_, handler = std::move(handler)]() -> asio::awaitable<void> {
        // Task::start may begin the body inline; yield once so the task is stored before its first real step
        // (and a handler that ends at once removes an entry that exists).
        co_await asio::post(executor, asio::use_awaitable);
        if (*stopping || co_await platform::isCancelled()) {
            connection->cancel();
        } else {
            try {
                co_await handler(connection);
            } catch (...) {
                // A handler has no way to fail its task; whatever it threw ends only this connection's task.
            }
        }
        if (auto self = weak.lock()) self->tasks_.erase(id);
    };
    platform::Task<void> task = platform::Task<void>::start(executor_, std::move(body));
    tasks_.emplace(id, Entry{std::move(task), std::move(connection), std::move(stopping)});
    return true;
}

asio::awaitable<void> IncomingConnections::stop() {
    std::vector<std::pair<UUID, platform::Task<void>>> snapshot;
    for (const auto& [id, entry] : tasks_) {
        *entry.stopping = true;
        snapshot.emplace_back(id, entry.task);
    }
    for (const auto& [id, task] : snapshot) task.cancel();
    for (const auto& [id, task] : snapshot) {
        try {
            co_await task.value();
        } catch (...) {
        }
        // A task cancelled before its first step never ran its body: its connection is closed here and its
        // entry removed, as the task itself would have done.
        auto found = tasks_.find(id);
        if (found != tasks_.end()) {
            found->second.connection->cancel();
            tasks_.erase(found);
        }
    }
}

} // namespace jorvale
