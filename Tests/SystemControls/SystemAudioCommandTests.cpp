/*
 * Pins the JSON that audio commands, results, snapshots and paired-computer records are exchanged
 * as, together with the rules that hang on a command or snapshot value. Expected encodings are
 * compared as text, so key order and omitted optionals count, and most values are also decoded
 * again and compared with the original. Decoding is tested with malformed input too, where the
 * kind of error matters as well as the refusal. The tests share only two constants and need no
 * order among themselves.
 */
#include "Shared/AppCore/Sources/SystemControls/SystemAudioCommand.h"

#include <cmath>

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Kind = SystemAudioDecodingError::Kind;

// Upper case, because the activity rows compare encoder output as text and expect the identifier
// in this spelling.
const UUID kSession = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Offset between the in-memory `updatedAt` and its JSON form: k2001 + 10.5 is written as 10.5.
constexpr double k2001 = 978'307'200.0;

// Puts each row through encoding, decoding, the foreground rule and the choice of target peer. A
// new command case needs its row here, as nothing makes the table complete by itself.
TEST(SystemAudioCommand, JSONFormsAndRulesOfEveryCase) {
    struct Row {
        SystemAudioCommand command;
        const char* json;
        bool foreground;
        std::optional<std::string> target; // with default "D" and connected "C"
    };
    // An absent optional leaves its key out and is never written as null, so a start without peer
    // and mode gives an empty object. For the target, a peer named in the command wins; connect
    // and start without one take the default "D", while commands without a peer field take the
    // connected "C". An activity needs the foreground only when it starts.
    const Row rows[] = {
        {SystemAudioCommand::connect("P"), R"({"connect":{"_0":"P"}})", true, "P"},
        {SystemAudioCommand::connect(std::nullopt), R"({"connect":{}})", true, "D"},
        {SystemAudioCommand::switchPeer("P"), R"({"switchPeer":{"_0":"P"}})", true, "P"},
        {SystemAudioCommand::start("P", AudioUseMode::speaker), R"({"start":{"peerID":"P","mode":"speaker"}})", true, "P"},
        {SystemAudioCommand::start(std::nullopt, std::nullopt), R"({"start":{}})", true, "D"},
        {SystemAudioCommand::start(std::nullopt, AudioUseMode::duplex), R"({"start":{"mode":"duplex"}})", true, "D"},
        {SystemAudioCommand::stopAudio(), R"({"stopAudio":{}})", false, "C"},
        {SystemAudioCommand::stopPeerAudio("P"), R"({"stopPeerAudio":{"_0":"P"}})", false, "P"},
        {SystemAudioCommand::disconnect(), R"({"disconnect":{}})", false, "C"},
        {SystemAudioCommand::showPeers(), R"({"showPeers":{}})", true, "C"},
        {SystemAudioCommand::activity(kSession, SessionActivityOperation::start),
         R"({"activity":{"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","operation":"start"}})", true, "C"},
        {SystemAudioCommand::activity(kSession, SessionActivityOperation::stop),
         R"({"activity":{"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","operation":"stop"}})", false, "C"},
        {SystemAudioCommand::activity(kSession, SessionActivityOperation::disconnect),
         R"({"activity":{"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","operation":"disconnect"}})", false, "C"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.command.encodedJSON(), row.json);
        EXPECT_EQ(SystemAudioCommand::decodeJSON(row.json), row.command) << row.json;
        EXPECT_EQ(row.command.requiresForeground(), row.foreground) << row.json;
        EXPECT_EQ(row.command.targetPeer("D", "C"), row.target) << row.json;
    }
    // Without a default, a connect that names no peer has no target: it does not fall back to the
    // connected "C".
    EXPECT_EQ(SystemAudioCommand::connect(std::nullopt).targetPeer(std::nullopt, "C"), std::nullopt);
}

// Separates the kinds of decoding error and shows which irregular inputs are still accepted.
TEST(SystemAudioCommand, DecodingFailures) {
    struct Row {
        const char* json;
        std::optional<Kind> failure; // nothing: decodes
        const char* description = nullptr;
    };
    // Exactly one known case name must be present: two, or none as in the empty object, give the
    // key-count error, while an unknown key beside a known one is ignored. Inside a case, a
    // missing required field is keyNotFound, and a value of the wrong JSON type is typeMismatch. A
    // string that is no valid UUID, operation or mode is dataCorrupted, as is truncated JSON. Null
    // counts as absent for optional fields, and a lower-case UUID is accepted.
    const Row rows[] = {
        {R"({"stopAudio":{},"disconnect":{}})", Kind::typeMismatch, kInvalidNumberOfKeys},
        {R"({"stop":{},"other":1})", Kind::typeMismatch, kInvalidNumberOfKeys},
        {R"({})", Kind::typeMismatch, kInvalidNumberOfKeys},
        {R"({"showPeers":{},"extra":{"a":1}})", std::nullopt},
        {R"({"connect":{"_0":null}})", std::nullopt},
        {R"({"start":{"peerID":null,"mode":null,"x":2}})", std::nullopt},
        {R"({"activity":{"sessionID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","operation":"stop"}})", std::nullopt},
        {R"({"switchPeer":{}})", Kind::keyNotFound},
        {R"({"stopPeerAudio":{"peer":"x"}})", Kind::keyNotFound},
        {R"({"activity":{"operation":"stop"}})", Kind::keyNotFound},
        {R"({"activity":{"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})", Kind::keyNotFound},
        {R"({"activity":{"sessionID":"not-a-uuid","operation":"stop"}})", Kind::dataCorrupted},
        {R"({"activity":{"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","operation":"pause"}})", Kind::dataCorrupted},
        {R"({"start":{"mode":"stereo"}})", Kind::dataCorrupted},
        {R"({"switchPeer":{"_0":5}})", Kind::typeMismatch},
        {R"({"stopAudio":[]})", Kind::typeMismatch},
        {R"(["stopAudio"])", Kind::typeMismatch},
        {R"({"stopAudio":)", Kind::dataCorrupted},
    };
    for (const Row& row : rows) {
        // These rows only have to decode without throwing; the value is not looked at here.
        if (!row.failure) {
            EXPECT_NO_THROW(SystemAudioCommand::decodeJSON(row.json)) << row.json;
            continue;
        }
        // Caught by hand instead of with EXPECT_THROW, since the kind and sometimes the message
        // have to be inspected.
        try {
            SystemAudioCommand::decodeJSON(row.json);
            // Not fatal, so the remaining rows still run after one that decodes unexpectedly.
            ADD_FAILURE() << "decoded: " << row.json;
        } catch (const SystemAudioDecodingError& error) {
            EXPECT_EQ(error.kind(), *row.failure) << row.json;
            if (row.description) {
                EXPECT_STREQ(error.what(), row.description) << row.json;
            }
        }
    }
    // Confirms that the ignored extra key does not change which command comes out.
    EXPECT_EQ(SystemAudioCommand::decodeJSON(R"({"showPeers":{},"extra":{"a":1}})"), SystemAudioCommand::showPeers());
}

// Results follow the same key rule as commands: unknown keys are ignored, but two known cases
// together are refused, and so is a failure without its message. Non-ASCII text is written as it
// is, not as escapes.
TEST(SystemAudioResult, JSONForms) {
    EXPECT_EQ(SystemAudioResult::success().encodedJSON(), R"({"success":{}})");
    EXPECT_EQ(SystemAudioResult::failure("出错了").encodedJSON(), R"({"failure":{"_0":"出错了"}})");
    EXPECT_EQ(SystemAudioResult::decodeJSON(SystemAudioResult::failure("").encodedJSON()), SystemAudioResult::failure(""));
    EXPECT_EQ(SystemAudioResult::decodeJSON(R"({"success":{"x":1},"y":2})"), SystemAudioResult::success());
    EXPECT_THROW(SystemAudioResult::decodeJSON(R"({"failure":{}})"), SystemAudioDecodingError);
    EXPECT_THROW(SystemAudioResult::decodeJSON(R"({"success":{},"failure":{"_0":"a"}})"), SystemAudioDecodingError);
}

TEST(SystemAudioSnapshot, JSONAndFreshness) {
    // The fraction .5 is exact in binary, so subtracting the offset gives exactly 10.5 and the
    // text comparison is stable.
    SystemAudioSnapshot snapshot{"peer", AudioUseMode::duplex, true, true, SystemAudioPhase::reconnecting, k2001 + 10.5};
    EXPECT_EQ(snapshot.encodedJSON(),
              R"({"peerID":"peer","mode":"duplex","audioOn":true,"isConnected":true,"phase":"reconnecting","updatedAt":10.5})");
    EXPECT_EQ(SystemAudioSnapshot::decodeJSON(snapshot.encodedJSON()), snapshot);
    SystemAudioSnapshot noPeer = snapshot;
    // The peer is the optional field here: a snapshot without one survives the round trip.
    noPeer.peerID.reset();
    EXPECT_EQ(SystemAudioSnapshot::decodeJSON(noPeer.encodedJSON()), noPeer);
    // Leaves out `isConnected`, which is required; the next input has all the required fields but
    // an unknown phase.
    EXPECT_THROW(SystemAudioSnapshot::decodeJSON(R"({"mode":"duplex","audioOn":true,"phase":"idle","updatedAt":1})"),
                 SystemAudioDecodingError);
    EXPECT_THROW(SystemAudioSnapshot::decodeJSON(R"({"mode":"duplex","audioOn":true,"isConnected":false,"phase":"busy","updatedAt":1})"),
                 SystemAudioDecodingError);
    SystemAudioSnapshot infinite = snapshot;
    // JSON has no infinity, so encoding throws, and with std::invalid_argument, not the decoding
    // error.
    infinite.updatedAt = INFINITY;
    EXPECT_THROW(infinite.encodedJSON(), std::invalid_argument);

    struct Row {
        double age;
        bool fresh;
    };
    // Fresh means an age from 0 to 20 inclusive. A negative age, a snapshot dated after the time
    // asked about, is not fresh.
    const Row rows[] = {{-0.5, false}, {0, true}, {19.999, true}, {20, true}, {20.001, false}};
    for (const Row& row : rows) {
        SystemAudioSnapshot at{std::nullopt, AudioUseMode::microphone, false, false, SystemAudioPhase::idle, 1000};
        EXPECT_EQ(at.isFresh(1000 + row.age), row.fresh) << row.age;
    }
}

TEST(PairedMacRecord, JSONForm) {
    // Four key bytes become six base64 characters and two of padding. The last byte, 250, yields
    // "+g", which also fixes the standard alphabet with plus instead of the URL variant. The empty
    // last field is left out of the JSON.
    PairedMacRecord record{"ab", {1, 2, 3, 250}, "名字", std::nullopt};
    EXPECT_EQ(record.encodedJSON(), R"({"id":"ab","publicKey":"AQID+g==","name":"名字"})");
    EXPECT_EQ(PairedMacRecord::decodeJSON(record.encodedJSON()), record);
    EXPECT_THROW(PairedMacRecord::decodeJSON(R"({"id":"ab","publicKey":"AQID+g"})"), SystemAudioDecodingError);
}

} // namespace
} // namespace jorvale
