#pragma once
// Helpers of the widget tests: running one awaitable to its end on a private io_context.

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace jorvale::testing {

template <typename T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T result) {
        if (error) {
            failure = error;
        } else {
            value.emplace(std::move(result));
        }
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!value) throw std::logic_error("awaitable did not finish");
    return std::move(*value);
}

} // namespace jorvale::testing
