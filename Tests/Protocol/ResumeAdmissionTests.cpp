/*
 * Checks that a resume request counts as the peer's only when the session key is known, not empty,
 * and equal to the request's key in length and in every byte.
 */
#include "Shared/Protocol/ResumeAdmission.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(ResumeAdmissionTests, ComesFromThePeerOnlyWithAByteEqualKey) {
    std::vector<std::uint8_t> key = {0x04, 1, 2, 3, 4};
    ResumeAdmission request{UUID::random(), key, true, AudioUseMode::microphone};
    struct Case { const char* what; std::optional<std::vector<std::uint8_t>> session; bool matches; };
    const Case cases[] = {
        {"same bytes", key, true},
        {"no key known", std::nullopt, false},
        {"one byte differs", std::vector<std::uint8_t>{0x04, 1, 2, 3, 5}, false},
        {"prefix of the key", std::vector<std::uint8_t>{0x04, 1, 2, 3}, false},
        {"key with a byte more", std::vector<std::uint8_t>{0x04, 1, 2, 3, 4, 0}, false},
        {"empty key", std::vector<std::uint8_t>{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request.isFromPeer(c.session), c.matches) << c.what;
    }
    // Both keys are empty here and so byte-equal, yet the answer is still no. The table's empty
    // row can't show this, since it already differs from the request's key.
    ResumeAdmission empty{UUID::random(), {}, true, std::nullopt};
    EXPECT_FALSE(empty.isFromPeer(std::vector<std::uint8_t>{}));
}

} // namespace
} // namespace jorvale
