/*
 * Checks that isCancellation recognises cancellation in its several forms, and that asCancellation
 * turns those into CancellationError while handing back anything else as it came.
 */
#include "Platform/Foundation/CancellationError.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>

namespace jorvale::platform {
namespace {

TEST(CancellationErrorTest, TellsCancellationFromFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    };
    // The aborted, cancelled and reset rows all carry std::system_error, so the error code must
    // decide and not the exception type. A null pointer counts as no cancellation.
    const Case cases[] = {
        {"CancellationError", std::make_exception_ptr(CancellationError()), true},
        {"operation_aborted", std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), true},
        {"channel_cancelled",
         std::make_exception_ptr(std::system_error(asio::experimental::error::channel_cancelled)), true},
        {"connection_reset", std::make_exception_ptr(std::system_error(asio::error::connection_reset)), false},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCancellation(c.error), c.cancellation) << c.name;
        std::exception_ptr mapped = asCancellation(c.error);
        if (c.cancellation) {
            EXPECT_THROW(std::rethrow_exception(mapped), CancellationError) << c.name;
        } else {
            // Comparing exception_ptr values compares identity, so a failure must come back as the
            // same exception object, and null must stay null.
            EXPECT_EQ(mapped, c.error) << c.name;
        }
    }
}

TEST(CancellationErrorTest, HasItsOwnDescription) {
    EXPECT_STREQ(CancellationError().what(), "The operation was cancelled.");
}

} // namespace
} // namespace jorvale::platform
