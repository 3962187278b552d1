/*
 * Checks that a path reduces to a set of Wi-Fi interface names, leaving out awdl0 and ending up
 * empty when the path is not satisfied.
 */
#include "Shared/AppCore/Sources/Domain/InfrastructureWiFiPath.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(InfrastructureWiFiPathTests, KeepsWiFiInterfacesOfASatisfiedPathWithoutThePeerToPeerOne) {
    // Order and the repeated en1 do not matter, since the names end up in a set.
    const InfrastructureWiFiPath path(true, {"en1", "awdl0", "en0", "en1"});
    EXPECT_EQ(path.interfaces(), (std::set<std::string>{"en0", "en1"}));
    EXPECT_EQ(path, InfrastructureWiFiPath(true, {"en0", "en1"}));

    EXPECT_TRUE(InfrastructureWiFiPath(false, {"en0"}).interfaces().empty());
    EXPECT_TRUE(InfrastructureWiFiPath(true, {"awdl0"}).interfaces().empty());
    EXPECT_EQ(InfrastructureWiFiPath(false, {"en0"}), InfrastructureWiFiPath());
}

} // namespace
} // namespace jorvale
