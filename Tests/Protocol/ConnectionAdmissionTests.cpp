/*
 * Checks how ConnectionAdmission grants a single place to one owner at a time. A join claims the
 * place, occupy confirms it, and beginRelease followed by finish or transfer gives it up or passes
 * it on; setIdle opens or closes it while nobody owns it. A call from a peer that is not the
 * owner, or in the wrong state, leaves everything as it was. Each change of availability raises
 * the revision by one and is reported through onChange, which the tests record and compare with
 * the status.
 */
#include "Shared/Protocol/ConnectionAdmission.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using A = AudioPeerAvailability;

struct Observed {
    std::vector<PeerAdmission> changes;
    // The callback keeps the address of this object, so it must not be moved or destroyed while
    // the admission can still report a change. Attaching replaces any earlier observer.
    void attach(ConnectionAdmission& admission) {
        admission.onChange = [this](const PeerAdmission& status) { changes.push_back(status); };
    }
};

TEST(ConnectionAdmissionTests, StartsAtRevisionZeroWithItsTXTRecord) {
    ConnectionAdmission open(true);
    ConnectionAdmission closed(false);
    EXPECT_EQ(open.status().revision, 0u);
    EXPECT_EQ(open.status().availability, A::available);
    EXPECT_EQ(closed.status().availability, A::unavailable);
    EXPECT_NE(open.status().instance, closed.status().instance);
    EXPECT_FALSE(open.owner());
    auto txt = open.status().txtRecord();
    EXPECT_EQ(txt.size(), 3u);
    EXPECT_EQ(txt.at("revision"), "0");
    EXPECT_EQ(txt.at("availability"), "available");
    EXPECT_EQ(txt.at("instance"), open.status().instance.uuidString());
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(txt.at("instance").size(), 36u);
    // The largest 64-bit unsigned value has to come out in full. Converted through a signed type
    // it would read −1, and a double would round it.
    EXPECT_EQ(PeerAdmission({UUID(), 18'446'744'073'709'551'615ull, A::releasing}).txtRecord().at("revision"),
              "18446744073709551615");
}

TEST(ConnectionAdmissionTests, OneJoinWinsAndStatusRequestsChangeNothing) {
    ConnectionAdmission admission(true);
    Observed observed;
    observed.attach(admission);
    // Asking for the status is answered with accepted = false even when the place is free, and
    // does not make the caller the owner.
    auto status = admission.respond(AdmissionRequest::status, "a");
    EXPECT_FALSE(status.accepted);
    EXPECT_EQ(status.status.revision, 0u);
    EXPECT_FALSE(admission.owner());

    auto first = admission.respond(AdmissionRequest::join, "a");
    EXPECT_TRUE(first.accepted);
    EXPECT_EQ(first.status.revision, 1u);
    EXPECT_EQ(first.status.availability, A::connecting);
    EXPECT_EQ(first.resumeAudioAllowed, std::nullopt);
    EXPECT_EQ(admission.owner(), "a");

    auto second = admission.respond(AdmissionRequest::join, "b");
    EXPECT_FALSE(second.accepted);
    // The refused peer is told the current state, connecting at revision 1, which the refusal
    // itself does not change.
    EXPECT_EQ(second.status, first.status);
    auto whileConnecting = admission.respond(AdmissionRequest::status, "b");
    EXPECT_FALSE(whileConnecting.accepted);
    EXPECT_EQ(whileConnecting.status, first.status);
    EXPECT_EQ(admission.owner(), "a");
    // Four requests, but only the winning join changed anything.
    ASSERT_EQ(observed.changes.size(), 1u);
    EXPECT_EQ(observed.changes[0], first.status);
}

TEST(ConnectionAdmissionTests, FollowsTheOwnersLifecycleWithConsecutiveRevisions) {
    // Each step: the call, then the availability and owner expected afterwards.
    struct Step { std::function<void(ConnectionAdmission&)> call; A availability; std::optional<std::string> owner; };
    // All rows act on one admission, each on the state the row before left, so none can be moved
    // or dropped alone. A transfer goes from releasing directly to connecting for the new owner,
    // so the place is not available in between. The flag given to finish decides whether it ends
    // available or unavailable.
    const Step steps[] = {
        {[](auto& a) { a.respond(AdmissionRequest::join, "a"); }, A::connecting, "a"},
        {[](auto& a) { a.occupy("b"); }, A::connecting, "a"},                    // not the owner
        {[](auto& a) { EXPECT_FALSE(a.transfer("a", "b").accepted); }, A::connecting, "a"},  // not releasing
        {[](auto& a) { a.occupy("a"); }, A::occupied, "a"},
        {[](auto& a) { a.occupy("a"); }, A::occupied, "a"},                      // not connecting any more
        {[](auto& a) { EXPECT_FALSE(a.transfer("a", "b").accepted); }, A::occupied, "a"},
        {[](auto& a) { a.setIdle(false); }, A::occupied, "a"},                   // an owner exists
        {[](auto& a) { a.beginRelease("x"); }, A::occupied, "a"},
        {[](auto& a) { a.beginRelease("a"); }, A::releasing, "a"},
        {[](auto& a) { a.beginRelease("a"); }, A::releasing, "a"},
        {[](auto& a) { EXPECT_FALSE(a.transfer("x", "b").accepted); }, A::releasing, "a"},
        {[](auto& a) { EXPECT_TRUE(a.transfer("a", "b").accepted); }, A::connecting, "b"},
        {[](auto& a) { a.finish("a", true); }, A::connecting, "b"},              // the old owner is gone
        {[](auto& a) { a.beginRelease("b"); }, A::releasing, "b"},
        {[](auto& a) { a.finish("b", true); }, A::available, std::nullopt},
        {[](auto& a) { a.setIdle(true); }, A::available, std::nullopt},
        {[](auto& a) { a.setIdle(false); }, A::unavailable, std::nullopt},
        {[](auto& a) { EXPECT_FALSE(a.respond(AdmissionRequest::join, "c").accepted); }, A::unavailable, std::nullopt},
        {[](auto& a) { a.setIdle(true); }, A::available, std::nullopt},
        {[](auto& a) { a.respond(AdmissionRequest::join, "c"); }, A::connecting, "c"},
        {[](auto& a) { a.finish("c", false); }, A::unavailable, std::nullopt},
    };
    ConnectionAdmission admission(true);
    Observed observed;
    observed.attach(admission);
    std::uint64_t expectedRevision = 0;
    A previous = A::available;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        std::size_t before = observed.changes.size();
        steps[i].call(admission);
        EXPECT_EQ(admission.status().availability, steps[i].availability) << "step " << i;
        EXPECT_EQ(admission.owner(), steps[i].owner) << "step " << i;
        // A change is worked out from the table itself: the availability differs from the row
        // before. Rows that expect a refused or repeated call therefore also prove that no
        // revision is used up and no report is sent. Of the 21 steps, 10 change it, ending at
        // revision 10.
        bool changed = steps[i].availability != previous;
        expectedRevision += changed ? 1 : 0;
        EXPECT_EQ(admission.status().revision, expectedRevision) << "step " << i;
        EXPECT_EQ(observed.changes.size(), before + (changed ? 1 : 0)) << "step " << i;
        previous = steps[i].availability;
    }
    for (std::size_t i = 0; i < observed.changes.size(); ++i) {
        // Reports start at 1 because revision 0 is the initial state, which is not reported. No
        // number is skipped or repeated.
        EXPECT_EQ(observed.changes[i].revision, i + 1);
        // The instance stays the same for the life of the admission, even when the owner changes.
        EXPECT_EQ(observed.changes[i].instance, admission.status().instance);
    }
}

TEST(ConnectionAdmissionTests, AnObserverMayReplaceItselfWhileBeingCalled) {
    ConnectionAdmission admission(true);
    int calls = 0;
    admission.onChange = [&](const PeerAdmission&) {
        ++calls;
        // Assigning here replaces the function that is still running, so the admission has to keep
        // the called one alive until it returns. Nothing captured is used after this line.
        admission.onChange = [&](const PeerAdmission&) { calls += 10; };
    };
    admission.respond(AdmissionRequest::join, "a");
    admission.occupy("a");
    // The join calls the first observer, adding 1, and the occupy calls its replacement, adding
    // 10. Had the replacement been lost, the result would be 2.
    EXPECT_EQ(calls, 11);
}

} // namespace
} // namespace jorvale
