/*
 * Checks the events that report changes around audio, such as interruptions, route changes,
 * application activity, permissions and the loss of media services. Factory functions build an
 * event from a case and, for some cases, a payload. The event then yields a trace name and a small
 * map of text fields. Equality compares case and payload, including the parts that the trace
 * leaves out.
 */
#include "Shared/AppCore/Sources/Domain/AudioSystemEvent.h"

#include <gtest/gtest.h>

#include <vector>

namespace jorvale {
namespace {

// Only the rate varies, which is enough to make two route payloads unequal.
AudioHardwareRoute route(double rate = 48000) {
    return AudioHardwareRoute({"Mic"}, {"Speaker"}, rate, 1, 2, std::nullopt);
}

TEST(AudioSystemEventTests, TraceNamesAndFields) {
    struct Case {
        AudioSystemEvent event;
        std::string_view name;
        StateTraceFields fields;
    };
    // The trace carries less than the event: a route change gives its reason but not the route,
    // and `interruptionEnded(true)` gives no field for its flag. Flags that are traced become the
    // texts "true" and "false".
    const std::vector<Case> cases = {
        {AudioSystemEvent::interruptionEnded(true), "interruption.ended", {}},
        {AudioSystemEvent::routeChanged(AudioRouteChange::deviceDisconnected, route()), "route.changed",
         {{"routeReason", "deviceDisconnected"}}},
        {AudioSystemEvent::routeChanged(AudioRouteChange::reconciled, route()), "route.changed",
         {{"routeReason", "reconciled"}}},
        {AudioSystemEvent::applicationActivity(AudioApplicationActivity::background), "application.activity",
         {{"activity", "background"}}},
        {AudioSystemEvent::protectedDataAvailable(false), "application.protectedData",
         {{"protectedDataAvailable", "false"}}},
        {AudioSystemEvent::microphonePermission(MicrophonePermission::granted), "permission.microphone",
         {{"permission", "granted"}}},
        {AudioSystemEvent::localNetworkWaiting(true), "permission.localNetwork", {{"waiting", "true"}}},
        {AudioSystemEvent::interruptionBegan(), "interruption.began", {}},
        {AudioSystemEvent::mediaServicesLost(), "mediaServices.lost", {}},
        {AudioSystemEvent::mediaServicesReset(), "mediaServices.reset", {}},
        {AudioSystemEvent::invalidInterruption(), "interruption.invalid", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.traceName(), c.name);
        EXPECT_EQ(c.event.traceFields(), c.fields) << c.name;
    }
}

TEST(AudioSystemEventTests, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(AudioSystemEvent::interruptionEnded(true), AudioSystemEvent::interruptionEnded(true));
    EXPECT_NE(AudioSystemEvent::interruptionEnded(true), AudioSystemEvent::interruptionEnded(false));
    // Both payloads are `true`, so the case alone has to separate them.
    EXPECT_NE(AudioSystemEvent::interruptionEnded(true), AudioSystemEvent::localNetworkWaiting(true));
    EXPECT_EQ(AudioSystemEvent::routeChanged(AudioRouteChange::other, route()),
              AudioSystemEvent::routeChanged(AudioRouteChange::other, route()));
    // The reason is the same and the routes differ in rate, 48000 against 44100, a difference the
    // trace fields would not show.
    EXPECT_NE(AudioSystemEvent::routeChanged(AudioRouteChange::other, route()),
              AudioSystemEvent::routeChanged(AudioRouteChange::other, route(44100)));
    EXPECT_NE(AudioSystemEvent::routeChanged(AudioRouteChange::other, route()),
              AudioSystemEvent::routeChanged(AudioRouteChange::configuration, route()));
    EXPECT_EQ(AudioSystemEvent::mediaServicesLost(), AudioSystemEvent::mediaServicesLost());
    // Neither event has a payload, so again only the case can differ.
    EXPECT_NE(AudioSystemEvent::mediaServicesLost(), AudioSystemEvent::mediaServicesReset());
}

TEST(AudioSystemEventTests, RouteEnumerationsHaveCaseNameTexts) {
    const std::vector<std::string_view> changes = {"deviceConnected", "deviceDisconnected", "configuration", "other",
                                                   "reconciled"};
    // Stops the test before the loop can index past the end. The texts are matched by position, so
    // their order must follow `allCases()`.
    ASSERT_EQ(AudioRouteChange::allCases().size(), changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(AudioRouteChange::allCases()[i].rawValue(), changes[i]);
        EXPECT_EQ(AudioRouteChange::fromRawValue(changes[i]), AudioRouteChange::allCases()[i]);
    }
    const std::vector<std::string_view> activities = {"active", "inactive", "background"};
    ASSERT_EQ(AudioApplicationActivity::allCases().size(), activities.size());
    for (std::size_t i = 0; i < activities.size(); ++i) {
        EXPECT_EQ(AudioApplicationActivity::allCases()[i].rawValue(), activities[i]);
        EXPECT_EQ(AudioApplicationActivity::fromRawValue(activities[i]), AudioApplicationActivity::allCases()[i]);
    }
    // The lookup is case-sensitive: "other" is known, "Other" is not.
    EXPECT_FALSE(AudioRouteChange::fromRawValue("Other").has_value());
    EXPECT_FALSE(AudioApplicationActivity::fromRawValue("").has_value());
}

} // namespace
} // namespace jorvale
