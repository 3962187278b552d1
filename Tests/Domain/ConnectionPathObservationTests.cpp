/*
 * Checks when a newly observed value counts as a change. The first value merely sets the baseline
 * at revision 0; a later change stores the new signature and raises the revision by one. When a
 * connection machine is passed along, the verdict also depends on its state: a session that is
 * ready on the LAN tolerates added interfaces, while other sessions compare old and new signatures
 * directly.
 */
#include "Shared/AppCore/Sources/Domain/ConnectionPathObservation.h"

#include <gtest/gtest.h>

#include <string>

namespace jorvale {
namespace {

InfrastructureWiFiPath wifi(std::vector<std::string> names) { return InfrastructureWiFiPath(true, names); }

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A refused step is
// therefore reported, yet the machine is still returned and the calling test goes on.
ConnectionAttemptMachine readyOn(ConnectionAttemptMachine::Path path) {
    ConnectionAttemptMachine machine;
    EXPECT_TRUE(machine.begin(UUID::random()));
    EXPECT_TRUE(machine.becameReady(path));
    return machine;
}

TEST(ConnectionPathObservationTests, OnlyADifferentFollowingSignatureIsAChange) {
    ConnectionPathObservation<std::string> observation;
    EXPECT_FALSE(observation.observe("a"));
    EXPECT_EQ(observation.revision(), 0);
    EXPECT_EQ(observation.signature(), std::optional<std::string>("a"));
    EXPECT_FALSE(observation.observe("a"));
    EXPECT_TRUE(observation.observe("b"));
    EXPECT_EQ(observation.revision(), 1);
    EXPECT_EQ(observation.signature(), std::optional<std::string>("b"));
}

TEST(ConnectionPathObservationTests, ReadyLanSessionIgnoresInterfacesThatOnlyAppear) {
    const ConnectionAttemptMachine lan = readyOn(ConnectionAttemptMachine::Path::lan);
    ConnectionPathObservation<InfrastructureWiFiPath> observation;
    EXPECT_FALSE(observation.observe(wifi({"en0"}), lan));

    // The tolerated path is not stored either: the signature stays {en0}, so later paths are still
    // judged against the interface seen first. The next step drops en0, which counts as a change
    // even though en1 was already seen.
    EXPECT_FALSE(observation.observe(wifi({"en0", "en1"}), lan));
    EXPECT_EQ(observation.signature(), wifi({"en0"}));
    EXPECT_EQ(observation.revision(), 0);

    EXPECT_TRUE(observation.observe(wifi({"en1"}), lan));
    EXPECT_EQ(observation.revision(), 1);
    EXPECT_EQ(observation.signature(), wifi({"en1"}));
}

TEST(ConnectionPathObservationTests, OtherSessionsCompareSignaturesPlainly) {
    struct Case {
        const char* name;
        ConnectionAttemptMachine machine;
        InfrastructureWiFiPath first;
        InfrastructureWiFiPath second;
        bool changed;
    };
    ConnectionAttemptMachine connecting;
    ASSERT_TRUE(connecting.begin(UUID::random()));
    // The last three rows bound the LAN tolerance. Going from an empty path to {en0} is a change
    // although an interface only appeared. An unsatisfied path holds no interfaces whatever names
    // it is given, so the final row goes from {en0} to nothing.
    const std::vector<Case> cases = {
        {"ready on a nearby link", readyOn(ConnectionAttemptMachine::Path::nearby), wifi({"en0"}),
         wifi({"en0", "en1"}), true},
        {"still connecting", connecting, wifi({"en0"}), wifi({"en0", "en1"}), true},
        {"ready on the LAN after an empty path", readyOn(ConnectionAttemptMachine::Path::lan), wifi({}), wifi({"en0"}),
         true},
        {"ready on the LAN, same interfaces", readyOn(ConnectionAttemptMachine::Path::lan), wifi({"en0"}),
         wifi({"en0"}), false},
        {"ready on the LAN, all interfaces gone", readyOn(ConnectionAttemptMachine::Path::lan), wifi({"en0"}),
         InfrastructureWiFiPath(false, {"en0"}), true},
    };
    for (const auto& c : cases) {
        ConnectionPathObservation<InfrastructureWiFiPath> observation;
        EXPECT_FALSE(observation.observe(c.first, c.machine)) << c.name;
        EXPECT_EQ(observation.observe(c.second, c.machine), c.changed) << c.name;
        EXPECT_EQ(observation.revision(), c.changed ? 1 : 0) << c.name;
        EXPECT_EQ(observation.signature(), c.second) << c.name;
    }
}

} // namespace
} // namespace jorvale
