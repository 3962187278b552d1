/*
 * Checks the life of one microphone request while permission is sought. It is asked for with
 * begin, answered by resolve, and, if granted, handed out by take; a detour through the system
 * settings can hold it until the user returns. One request is held at a time, and answers carrying
 * another id are ignored. The tests reach each starting state through the same transitions and
 * then check both the returned request and the state left behind.
 */
#include "Shared/AppCore/Sources/Domain/MicrophoneStartPermission.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace jorvale {
namespace {

using Permission = MicrophoneStartPermission;
using Request = Permission::Request;
using State = Permission::State;

const UUID kConnection = *UUID::parse("C0000000-0000-4000-8000-000000000001");
const UUID kOtherConnection = *UUID::parse("C0000000-0000-4000-8000-000000000002");
const UUID kOperation = *UUID::parse("0E000000-0000-4000-8000-000000000001");

// The number supplies the last digit of the id, so it must stay between 0 and 9 for the text to
// parse as a UUID. Equal arguments give equal requests, which lets the tests rebuild an expected
// request instead of keeping it.
Request request(int n, AudioUseMode mode = AudioUseMode::microphone, std::optional<std::uint64_t> duplex = {},
                UUID connection = kConnection) {
    const UUID id = *UUID::parse("A0000000-0000-4000-8000-00000000000" + std::to_string(n));
    return Request(id, kOperation, connection, mode, duplex);
}

// Brings a new permission into the wanted state through its public calls, since the state is not
// set directly. A granted or denied state needs begin first, because resolve answers a request
// that is already held. The closing check catches a setup that ended elsewhere before the test
// builds on it.
Permission in(State state) {
    Permission permission;
    switch (state.kind()) {
    case State::Kind::idle: break;
    case State::Kind::requesting: permission.begin(*state.request()); break;
    case State::Kind::granted:
    case State::Kind::denied:
        permission.begin(*state.request());
        permission.resolve(state.request()->id, state.kind() == State::Kind::granted);
        break;
    // Nothing is held at this point, so openSettings adopts the request it is given.
    case State::Kind::returningFromSettings: permission.openSettings(*state.request()); break;
    }
    EXPECT_EQ(permission.state(), state);
    return permission;
}

TEST(MicrophoneStartPermissionTests, WaitingFlagsByState) {
    struct Case {
        State state;
        bool waiting;
        std::optional<std::uint64_t> remote;
    };
    const Request duplex = request(1, AudioUseMode::duplex, 77);
    // The remote id 77 is reported while asking and after a grant. During the settings trip the
    // permission still counts as waiting but reports no remote id, so the two results cannot be
    // derived from each other.
    const std::vector<Case> cases = {
        {State::idle(), false, std::nullopt},
        {State::requesting(duplex), true, 77},
        {State::granted(duplex), true, 77},
        {State::denied(duplex), false, std::nullopt},
        {State::returningFromSettings(duplex), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const Permission permission = in(c.state);
        EXPECT_EQ(permission.isWaiting(), c.waiting) << c.state.description();
        EXPECT_EQ(permission.waitingRemoteRequestID(), c.remote) << c.state.description();
    }
}

TEST(MicrophoneStartPermissionTests, ResolveAnswersOnlyTheRequestAskedFor) {
    Permission permission = in(State::requesting(request(1)));
    // An answer for another id returns nothing and leaves the pending request open for its own
    // answer.
    EXPECT_FALSE(permission.resolve(request(2).id, true).has_value());
    EXPECT_EQ(permission.state(), State::requesting(request(1)));
    EXPECT_EQ(permission.resolve(request(1).id, false), request(1));
    EXPECT_EQ(permission.state(), State::denied(request(1)));
    // The request was already denied, so a late grant for the same id cannot overturn the
    // decision.
    EXPECT_FALSE(permission.resolve(request(1).id, true).has_value());
    EXPECT_EQ(permission.state(), State::denied(request(1)));

    // A new request replaces whatever was held.
    permission.begin(request(3));
    EXPECT_EQ(permission.resolve(request(3).id, true), request(3));
    EXPECT_EQ(permission.state(), State::granted(request(3)));
}

TEST(MicrophoneStartPermissionTests, OpenSettingsKeepsAMatchingRefusedRequest) {
    struct Case {
        const char* name;
        State before;
        Request fallback;
        Request chosen;
    };
    // The held request survives in the first row alone, where it was denied and agrees with the
    // fallback in connection and mode. The second row agrees in both as well, but the held request
    // carries the duplex id 9 and is replaced by the fallback. Pending and granted requests give
    // way to the fallback too.
    const std::vector<Case> cases = {
        {"refused, same connection and mode", State::denied(request(1)), request(2), request(1)},
        {"refused duplex answer", State::denied(request(1, AudioUseMode::duplex, 9)),
         request(2, AudioUseMode::duplex), request(2, AudioUseMode::duplex)},
        {"refused for another mode", State::denied(request(1, AudioUseMode::duplex)), request(2), request(2)},
        {"refused for another connection", State::denied(request(1, AudioUseMode::microphone, {}, kOtherConnection)),
         request(2), request(2)},
        {"still asking", State::requesting(request(1)), request(2), request(2)},
        {"granted", State::granted(request(1)), request(2), request(2)},
        {"idle", State::idle(), request(2), request(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Permission permission = in(c.before);
        EXPECT_EQ(permission.openSettings(c.fallback), c.chosen);
        EXPECT_EQ(permission.state(), State::returningFromSettings(c.chosen));
    }
}

TEST(MicrophoneStartPermissionTests, ReturnFromSettingsDecidesTheHeldRequest) {
    Permission permission = in(State::returningFromSettings(request(1)));
    // Request 2 is not the one being held, so its failure is ignored; the same call with the id of
    // request 1 ends the trip as a denial.
    permission.failedToOpenSettings(request(2).id);
    EXPECT_EQ(permission.state(), State::returningFromSettings(request(1)));
    permission.failedToOpenSettings(request(1).id);
    EXPECT_EQ(permission.state(), State::denied(request(1)));

    for (bool granted : {true, false}) {
        Permission back = in(State::returningFromSettings(request(1)));
        // No id is passed here: the answer applies to whichever request was held for the trip.
        back.returnedFromSettings(granted);
        EXPECT_EQ(back.state(), granted ? State::granted(request(1)) : State::denied(request(1)));
    }
    // Outside the settings round trip nothing changes.
    Permission requesting = in(State::requesting(request(1)));
    requesting.returnedFromSettings(true);
    requesting.failedToOpenSettings(request(1).id);
    EXPECT_EQ(requesting.state(), State::requesting(request(1)));
}

TEST(MicrophoneStartPermissionTests, TakeConsumesTheGrant) {
    struct Case {
        const char* name;
        std::optional<UUID> connection;
        AudioUseMode mode;
        bool returned;
    };
    const std::vector<Case> cases = {
        {"same connection and mode", kConnection, AudioUseMode::microphone, true},
        {"another connection", kOtherConnection, AudioUseMode::microphone, false},
        {"another mode", kConnection, AudioUseMode::duplex, false},
        {"no connection", std::nullopt, AudioUseMode::microphone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Permission permission = in(State::granted(request(1)));
        // With false as the last argument nothing is handed out and the grant stays, even where
        // connection and mode match.
        EXPECT_FALSE(permission.take(c.connection, c.mode, false).has_value());
        EXPECT_EQ(permission.state(), State::granted(request(1)));
        // With true the grant is used up whether or not it matches. A request for another
        // connection or mode returns nothing and still leaves the state idle, so the grant cannot
        // be picked up by a later call.
        const auto taken = permission.take(c.connection, c.mode, true);
        EXPECT_EQ(taken.has_value(), c.returned);
        if (taken) {
            EXPECT_EQ(*taken, request(1));
        }
        EXPECT_EQ(permission.state(), State::idle());
    }
    // Outside the granted state take neither returns nor discards the request, even with matching
    // arguments; cancel is what clears it.
    for (State state : {State::requesting(request(1)), State::denied(request(1)),
                        State::returningFromSettings(request(1))}) {
        Permission permission = in(state);
        EXPECT_FALSE(permission.take(kConnection, AudioUseMode::microphone, true).has_value());
        EXPECT_EQ(permission.state(), state);
        permission.cancel();
        EXPECT_EQ(permission.state(), State::idle());
    }
}

TEST(MicrophoneStartPermissionTests, RequestsCompareEveryField) {
    const Request base(request(1).id, kOperation, kConnection, AudioUseMode::microphone, std::nullopt);
    EXPECT_EQ(base, request(1));
    EXPECT_NE(base, Request(base.id, std::nullopt, kConnection, AudioUseMode::microphone, std::nullopt));
    // A duplex id of 0 is a value and differs from having none, so the two must not compare equal.
    EXPECT_NE(base, Request(base.id, kOperation, kConnection, AudioUseMode::microphone, 0));
    EXPECT_NE(base, Request(base.id, kOperation, kOtherConnection, AudioUseMode::microphone, std::nullopt));
    // States holding the same request still differ by their kind.
    EXPECT_NE(State::denied(base), State::granted(base));
}

} // namespace
} // namespace jorvale
