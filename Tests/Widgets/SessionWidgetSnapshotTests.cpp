/*
 * Checks the snapshot that is shared through a JSON file: how a peer's name is cleaned, how
 * connection and audio phases become one state, how the value is encoded, and what the decoder
 * accepts. Most cases sit in tables whose rows carry the expected result, with nullopt standing
 * for input that must be refused. Encoding and decoding are compared against literal text and then
 * against each other, so a change made to both sides at once still shows up. Tidying of names
 * belongs to `make`; the decoder keeps a stored name as it is.
 */
#include "Extensions/Shared/SessionWidgetSnapshot.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jorvale {
namespace {

using State = SessionWidgetSnapshot::State;

// Times are held in memory as seconds since 1970 but stored as seconds since 2001. Adding this
// offset to the number in the JSON gives the value expected in memory.
constexpr double k2001 = kSecondsFrom1970To2001;

TEST(SessionWidgetPeer, TrimsAndCutsNames) {
    struct Row {
        const char* label;
        std::string name;
        std::optional<std::string> expected;
    };
    // These 18 bytes must count as a single character, so a cut by bytes or by code points would
    // fail the row that uses them.
    std::string emoji = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one family
    // The limit is 120 characters, and trimming comes before the cut. In the last row 119 letters,
    // a space and "f" make 121 characters; the cut drops the "f" and leaves the space at the end,
    // because the result is not trimmed a second time.
    const Row rows[] = {
        {"only white space", " \n\t \r\n ", std::nullopt},
        {"empty", "", std::nullopt},
        {"ideographic space only", "\xE3\x80\x80", std::nullopt},
        {"white space around", "  \n 我的 iPad \t\n", std::string("我的 iPad")},
        {"200 characters", std::string(200, 'a'), std::string(120, 'a')},
        {"exactly 120", std::string(120, 'b'), std::string(120, 'b')},
        {"emoji counts as one", std::string(119, 'c') + emoji + "d", std::string(119, 'c') + emoji},
        {"kept text not trimmed again", std::string(119, 'e') + " f", std::string(119, 'e') + " "},
    };
    for (const Row& row : rows) {
        auto peer = SessionWidgetPeer::make(row.name, SessionPeerKind::iPad);
        // A name with nothing left after trimming gives no peer at all, rather than a peer with an
        // empty name.
        if (!row.expected) {
            EXPECT_FALSE(peer) << row.label;
            continue;
        }
        ASSERT_TRUE(peer) << row.label;
        EXPECT_EQ(peer->name, *row.expected) << row.label;
        EXPECT_EQ(peer->kind, SessionPeerKind::iPad) << row.label;
    }
}

TEST(SessionWidgetSnapshot, StateOfRuntimeSnapshot) {
    struct Row {
        ConnectionPhase connection;
        AudioPhase audio;
        State expected;
    };
    // Audio matters only while the connection is ready, where running audio means active and the
    // other phases mean ready. Reconnecting wins over any audio phase, and the remaining
    // connection phases give disconnected even with audio running, as the pairing and releasing
    // rows show.
    const Row rows[] = {
        {ConnectionPhase::reconnecting, AudioPhase::running, State::reconnecting},
        {ConnectionPhase::reconnecting, AudioPhase::idle, State::reconnecting},
        {ConnectionPhase::ready, AudioPhase::running, State::active},
        {ConnectionPhase::ready, AudioPhase::preparing, State::ready},
        {ConnectionPhase::ready, AudioPhase::idle, State::ready},
        {ConnectionPhase::ready, AudioPhase::failed, State::ready},
        {ConnectionPhase::pairing, AudioPhase::running, State::disconnected},
        {ConnectionPhase::idle, AudioPhase::idle, State::disconnected},
        {ConnectionPhase::discovering, AudioPhase::idle, State::disconnected},
        {ConnectionPhase::connecting, AudioPhase::idle, State::disconnected},
        {ConnectionPhase::waitingForPeer, AudioPhase::idle, State::disconnected},
        {ConnectionPhase::releasing, AudioPhase::running, State::disconnected},
        {ConnectionPhase::disconnected, AudioPhase::idle, State::disconnected},
        {ConnectionPhase::failed, AudioPhase::idle, State::disconnected},
    };
    for (const Row& row : rows) {
        RuntimeSnapshot snapshot;
        snapshot.connection = row.connection;
        snapshot.audio = row.audio;
        EXPECT_EQ(SessionWidgetSnapshot::stateFor(snapshot), row.expected) << row.connection << "/" << row.audio;
    }
}

TEST(SessionWidgetSnapshot, EncodesTheFileFormat) {
    // The offset is taken off when writing, so k2001 + 12.5 appears as 12.5. The fractions .5 and
    // .25 have exact binary forms, which lets the text be compared literally.
    SessionWidgetSnapshot withPeer{SessionWidgetPeer{"我的 \"iPad\"", SessionPeerKind::iPad}, State::active,
                                   AudioUseMode::speaker, k2001 + 12.5};
    EXPECT_EQ(withPeer.encodedJSON(),
              R"({"peer":{"name":"我的 \"iPad\"","kind":"iPad"},"state":"active","mode":"speaker","updatedAt":12.5})");
    // Without a peer the key is left out, not written as null. The key order is part of the
    // comparison too.
    SessionWidgetSnapshot noPeer{std::nullopt, State::disconnected, AudioUseMode::duplex, k2001 + 800'000'000.25};
    EXPECT_EQ(noPeer.encodedJSON(), R"({"state":"disconnected","mode":"duplex","updatedAt":800000000.25})");
    EXPECT_EQ(SessionWidgetSnapshot::decodeJSON(withPeer.encodedJSON()), withPeer);
    EXPECT_EQ(SessionWidgetSnapshot::decodeJSON(noPeer.encodedJSON()), noPeer);

    // JSON has no notation for NaN and nlohmann::json would write null in its place, so the
    // encoder has to refuse the value itself.
    SessionWidgetSnapshot notFinite = noPeer;
    notFinite.updatedAt = NAN;
    EXPECT_THROW(notFinite.encodedJSON(), std::invalid_argument);
    // Filling the struct directly bypasses `make`. The byte 0xFF cannot occur in UTF-8, and the
    // JSON library's exception is expected to reach the caller unchanged.
    SessionWidgetSnapshot badText{SessionWidgetPeer{"\xFF", SessionPeerKind::mac}, State::ready, AudioUseMode::duplex, k2001};
    EXPECT_THROW(badText.encodedJSON(), nlohmann::json::exception);
}

TEST(SessionWidgetSnapshot, DecodesByTheFileRules) {
    struct Row {
        const char* label;
        const char* json;
        std::optional<SessionWidgetSnapshot> expected;
    };
    const SessionWidgetSnapshot readyNoPeer{std::nullopt, State::ready, AudioUseMode::duplex, k2001 + 5};
    // The outer spaces are deliberate: a decoder that passed the name through `make` would strip
    // them and fail the row.
    const SessionWidgetSnapshot readyMac{SessionWidgetPeer{"  kept as stored ", SessionPeerKind::mac}, State::ready,
                                         AudioUseMode::duplex, k2001 + 5};
    // A missing peer and a null peer both mean "no peer", but a peer that is present and
    // incomplete, or of an unknown kind, rejects the whole snapshot. Text and booleans are not
    // converted to a date. Bad input gives nullopt instead of an exception, down to malformed and
    // empty text.
    const Row rows[] = {
        {"no peer", R"({"state":"ready","mode":"duplex","updatedAt":5})", readyNoPeer},
        {"null peer", R"({"peer":null,"state":"ready","mode":"duplex","updatedAt":5})", readyNoPeer},
        {"unknown keys ignored", R"({"x":1,"state":"ready","mode":"duplex","updatedAt":5.0,"y":[]})", readyNoPeer},
        {"stored name kept", R"({"peer":{"name":"  kept as stored ","kind":"mac","z":1},"state":"ready","mode":"duplex","updatedAt":5})",
         readyMac},
        {"no mode", R"({"state":"ready","updatedAt":5})", std::nullopt},
        {"no state", R"({"mode":"duplex","updatedAt":5})", std::nullopt},
        {"no date", R"({"state":"ready","mode":"duplex"})", std::nullopt},
        {"date as text", R"({"state":"ready","mode":"duplex","updatedAt":"5"})", std::nullopt},
        {"date as bool", R"({"state":"ready","mode":"duplex","updatedAt":true})", std::nullopt},
        {"unknown state", R"({"state":"sleeping","mode":"duplex","updatedAt":5})", std::nullopt},
        {"unknown mode", R"({"state":"ready","mode":"stereo","updatedAt":5})", std::nullopt},
        {"unknown kind", R"({"peer":{"name":"a","kind":"watch"},"state":"ready","mode":"duplex","updatedAt":5})", std::nullopt},
        {"peer without name", R"({"peer":{"kind":"mac"},"state":"ready","mode":"duplex","updatedAt":5})", std::nullopt},
        {"peer without kind", R"({"peer":{"name":"a"},"state":"ready","mode":"duplex","updatedAt":5})", std::nullopt},
        {"peer not an object", R"({"peer":"a","state":"ready","mode":"duplex","updatedAt":5})", std::nullopt},
        {"not an object", R"(["ready"])", std::nullopt},
        {"malformed", R"({"state":"ready",)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SessionWidgetSnapshot::decodeJSON(row.json), row.expected) << row.label;
    }
}

TEST(SessionWidgetSnapshot, DisconnectedKeepsPeerAndDropsMode) {
    SessionWidgetSnapshot active{SessionWidgetPeer{"A", SessionPeerKind::iPhone}, State::active, AudioUseMode::speaker, 100};
    // A snapshot lives 300 seconds: updated at 100, it expires at 400.
    EXPECT_EQ(active.expiresAt(), 400);
    // The new time is the argument, 450, and not the expiry time of 400. The mode falls back from
    // speaker to duplex, while the peer stays so that its name can still be shown.
    EXPECT_EQ(active.disconnected(450),
              (SessionWidgetSnapshot{SessionWidgetPeer{"A", SessionPeerKind::iPhone}, State::disconnected, AudioUseMode::duplex, 450}));
}

TEST(SessionSurfaceRoute, Constants) {
    // The literals are repeated here on purpose: the widget host tests expect the same two strings
    // in the host's output, so a changed constant should fail close to its source.
    EXPECT_EQ(SessionSurfaceRoute::kind, "com.jorvale.mac.connection-status");
    EXPECT_EQ(SessionSurfaceRoute::home, "jorvale-mac://home");
}

} // namespace
} // namespace jorvale
