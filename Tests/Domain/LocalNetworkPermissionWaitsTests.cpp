/*
 * Checks how the waits of several owners combine into one yes or no. Owners register through begin
 * or replace, report through observe, and leave through retire, replace or cancel. An update says
 * changed when the combined answer flips, unchanged when it does not, and stale when the reporting
 * owner is not registered.
 */
#include "Shared/AppCore/Sources/Domain/LocalNetworkPermissionWaits.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Update = LocalNetworkPermissionWaits::Update;

// parse yields an optional that is dereferenced unchecked, so these literals must stay valid
// UUIDs.
const UUID kA = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");
const UUID kB = *UUID::parse("BBBBBBBB-0000-4000-8000-000000000002");
const UUID kC = *UUID::parse("CCCCCCCC-0000-4000-8000-000000000003");

TEST(LocalNetworkPermissionWaitsTests, ReportsOnlyWhenWhetherAnyoneWaitsFlips) {
    LocalNetworkPermissionWaits waits;
    EXPECT_EQ(waits.observe(true, kA), Update::stale());
    EXPECT_FALSE(waits.isWaiting());

    waits.begin(kA);
    waits.begin(kB);
    EXPECT_EQ(waits.observe(true, kA), Update::changed(true));
    EXPECT_EQ(waits.observe(true, kA), Update::unchanged());
    // kB now waits as well, but the combined answer was already true, so there is no flip to
    // report.
    EXPECT_EQ(waits.observe(true, kB), Update::unchanged());
    EXPECT_TRUE(waits.isWaiting(kA));
    EXPECT_TRUE(waits.isWaiting(kB));
    EXPECT_FALSE(waits.isWaiting(kC));

    // kB is still waiting, so removing kA leaves the answer true; the flip comes with the last
    // waiter.
    EXPECT_EQ(waits.retire(kA), Update::unchanged());
    EXPECT_TRUE(waits.isWaiting());
    EXPECT_EQ(waits.retire(kB), Update::changed(false));
    EXPECT_FALSE(waits.isWaiting());
    // A retired owner's late report changes nothing.
    EXPECT_EQ(waits.observe(true, kB), Update::stale());
    EXPECT_FALSE(waits.isWaiting());
}

TEST(LocalNetworkPermissionWaitsTests, ReplacementCarriesTheWaitOnlyWhenAsked) {
    LocalNetworkPermissionWaits waits;
    waits.begin(kA);
    waits.observe(true, kA);

    // Both variants start from a copy of the same state, in which kA is registered and waiting.
    LocalNetworkPermissionWaits preserving = waits;
    EXPECT_EQ(preserving.replace(kA, kB, true), Update::unchanged());
    EXPECT_TRUE(preserving.isWaiting(kB));
    EXPECT_FALSE(preserving.isWaiting(kA));
    EXPECT_EQ(preserving.observe(false, kA), Update::stale());
    EXPECT_EQ(preserving.observe(false, kB), Update::changed(false));

    LocalNetworkPermissionWaits dropping = waits;
    EXPECT_EQ(dropping.replace(kA, kB, false), Update::changed(false));
    EXPECT_FALSE(dropping.isWaiting(kB));
    // The replacement registered kB even though the wait was dropped, so its report is accepted
    // without a begin.
    EXPECT_EQ(dropping.observe(true, kB), Update::changed(true));

    // Replacing an owner that did not wait carries nothing.
    LocalNetworkPermissionWaits idle;
    idle.begin(kA);
    EXPECT_EQ(idle.replace(kA, kB, true), Update::unchanged());
    EXPECT_FALSE(idle.isWaiting(kB));
}

TEST(LocalNetworkPermissionWaitsTests, CancelForgetsEveryOwner) {
    LocalNetworkPermissionWaits waits;
    EXPECT_EQ(waits.cancel(), Update::unchanged());
    waits.begin(kA);
    waits.begin(kB);
    // Both owners are registered but neither has reported a wait, so nothing flips. They are
    // forgotten all the same, which makes the next report stale.
    EXPECT_EQ(waits.cancel(), Update::unchanged());
    EXPECT_EQ(waits.observe(true, kA), Update::stale());
    waits.begin(kA);
    waits.observe(true, kA);
    EXPECT_EQ(waits.cancel(), Update::changed(false));
    EXPECT_EQ(waits, LocalNetworkPermissionWaits());
    EXPECT_EQ(Update::changed(true).description(), "changed(true)");
    EXPECT_EQ(Update::stale().description(), "stale");
}

} // namespace
} // namespace jorvale
