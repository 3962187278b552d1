#include "Shared/Protocol/AdmissionEnded.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(AdmissionEndedTests, ARefusedAdmissionCarriesTheStatusAtRefusal) {
    PeerAdmission status{*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), 3, AudioPeerAvailability::occupied};
    try {
        throw AdmissionEnded(status);
    } catch (const std::exception& error) {
        // Callers tell it apart from user-facing failures by its type, never by a text.
        const auto* ended = dynamic_cast<const AdmissionEnded*>(&error);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->status(), status);
    }
}

} // namespace
} // namespace jorvale
