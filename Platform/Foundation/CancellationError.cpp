/*
 * Recognises cancellation in its two forms, the CancellationError type and Asio's error codes, and
 * turns the second into the first. An exception_ptr cannot be inspected directly, so the functions
 * rethrow it and sort by catch clause.
 */
#include "Platform/Foundation/CancellationError.h"

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>

namespace jorvale::platform {

bool isCancellationCode(const std::error_code& code) noexcept {
    return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

bool isCancellation(const std::exception_ptr& error) noexcept {
    // Rethrowing a null pointer is undefined, so null is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const std::system_error& e) {
        return isCancellationCode(e.code());
    } catch (...) {
        return false;
    }
}

std::exception_ptr asCancellation(const std::exception_ptr& error) {
    if (error && isCancellation(error)) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            // Keeps the original exception object.
            return error;
        } catch (...) {
            return std::make_exception_ptr(CancellationError());
        }
    }
    return error;
}

} // namespace jorvale::platform
