/*
 * Fixes the JSON form of control messages in both directions. Encoding is compared with exact
 * text, so key order, escaping and the omission of absent fields are all part of the contract.
 * Decoding either yields a whole message or throws ControlMessageDecodingError, which the helper
 * functions turn into a value or a yes/no answer for the tables. Limits are probed at their edges,
 * and a message with many fields filled in must survive a round trip unchanged.
 */
#include "Shared/Protocol/ControlMessage.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

using Kind = ControlMessage::Kind;

ControlMessage decoded(std::string_view json) { return ControlMessage::decode(json); }

// Only the decoder's own error type counts as a refusal. Another exception type escapes from here
// and fails the calling test, so malformed input must be reported through that one type.
bool fails(std::string_view json) {
    try {
        ControlMessage::decode(json);
    } catch (const ControlMessageDecodingError&) {
        return true;
    }
    return false;
}

// Builds the round-trip sample from values that are easy to lose: integer maxima, text that needs
// escaping, and zeros and false values that must stay distinct from absent fields.
ControlMessage everyField() {
    ControlMessage m;
    m.kind = Kind::hello;
    // Quotes, a slash and non-ASCII characters each take a different route through JSON string
    // writing.
    m.name = "Ann's \"iPhone\" / 安妮";
    m.publicKey = std::vector<std::uint8_t>{0x04, 0xFF, 0xFE, 0x00};
    m.signature = std::vector<std::uint8_t>{0x30, 0x01};
    // This is 2^32 - 1 and the session below is 2^64 - 1, so a narrower or signed conversion on
    // either path would change them.
    m.rate = 4'294'967'295u;
    m.session = 18'446'744'073'709'551'615ull;
    m.capabilities = std::vector<std::string>{"audio-alac-s24-v1", "link-probe-v1"};
    m.channels = 255;
    // The value is 2^53 + 1. A decoder that went through double would bring back 9007199254740992
    // and break the equality check.
    m.playedFrames = 9'007'199'254'740'993ull;  // not representable as a double
    // A present zero must be written and read back as zero. Treating it as absent would make the
    // round trip unequal.
    m.receivedThrough = 0;
    m.reason = "line\nbreak\ttab\u0001";
    m.audioFailed = false;
    m.codec = AudioCodecConfiguration{"audio-alac-s24-t20", 48'000, 1, 24, 960, std::vector<std::uint8_t>(24, 7)};
    m.progressPort = 65'535;
    m.mediaPort = 0;
    m.duplex = 3;
    m.routeUsesHeadphones = true;
    // Parsed from lower case, yet the round-trip test expects upper case in the encoded text.
    m.logicalSessionID = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    m.resumingSession = true;
    m.resumeAudio = AudioUseMode::duplex;
    m.admissionRequest = AdmissionRequest::status;
    // The last false is a present resumeAudioAllowed, which is different from leaving it out as
    // the key-order test does.
    m.admissionDecision = AdmissionDecision{
        PeerAdmission{*UUID::parse("00000000-0000-4000-8000-000000000001"), 42, AudioPeerAvailability::occupied},
        true, false};
    m.platform = "watchOS";
    m.mobileFormFactor = "iPod";
    return m;
}

TEST(ControlMessageTests, KindsAreTheTwentyOneExactNames) {
    const char* names[] = {"hello", "approve", "format", "stop", "ping", "codecReady", "speakerStart", "speakerReady",
                           "speakerProgress", "speakerStop", "speakerReceipt", "duplexRequest", "duplexStart",
                           "duplexStop", "duplexMicrophoneReady", "duplexRoute", "admissionResult", "sessionEnd",
                           "sessionAudioStop", "sessionPathChange", "sessionAudioStopped"};
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(Kind::allCases().size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(Kind::allCases()[i].rawValue(), names[i]);
        EXPECT_EQ(Kind::fromRawValue(names[i]), Kind::allCases()[i]);
        // The numeric value is the position in the list, so hello is 0, ping is 4 and
        // sessionAudioStopped is 20. Inserting or reordering a name shifts the numbers after it.
        EXPECT_EQ(int(Kind::allCases()[i].value()), int(i));
    }
    // Matching is exact: a different case, a trailing space or an underscore spelling gives no
    // kind rather than a near match.
    for (const char* other : {"Hello", "PING", "ping ", "", "admission_result", "unknown"}) {
        EXPECT_EQ(Kind::fromRawValue(other), std::nullopt) << other;
    }
}

TEST(ControlMessageTests, APingWithNothingElseIsOneKey) {
    ControlMessage ping;
    ping.kind = Kind::ping;
    EXPECT_EQ(ping.encoded(), R"({"kind":"ping"})");
    EXPECT_EQ(decoded(R"({"kind":"ping"})"), ping);
}

// Comparing the complete text makes the order of keys matter. Moving a field in the encoder breaks
// these strings even though a JSON reader would see the same object.
TEST(ControlMessageTests, EncodesKindFirstThenFieldsInDeclarationOrder) {
    ControlMessage m;
    m.kind = Kind::admissionResult;
    m.admissionDecision = AdmissionDecision{
        PeerAdmission{*UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), 1, AudioPeerAvailability::connecting},
        true, std::nullopt};
    // The empty resumeAudioAllowed leaves no key inside the nested object either, and the
    // lower-case UUID comes out in upper case.
    EXPECT_EQ(m.encoded(),
              R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","revision":1,"availability":"connecting"},"accepted":true}})");

    ControlMessage hello;
    hello.kind = Kind::hello;
    hello.name = "Mac";
    hello.publicKey = std::vector<std::uint8_t>{0xFB, 0xFF};
    hello.session = 5;
    hello.resumeAudio = AudioUseMode::microphone;
    hello.admissionRequest = AdmissionRequest::join;
    // The bytes FB FF become the base64 text +/8=, and the slash is then escaped as \/ in the JSON
    // string.
    EXPECT_EQ(hello.encoded(),
              R"({"kind":"hello","name":"Mac","publicKey":"+\/8=","session":5,"resumeAudio":"microphone","admissionRequest":"join"})");
}

TEST(ControlMessageTests, EveryFieldRoundTripsAndAbsentFieldsWriteNoKey) {
    auto m = everyField();
    auto text = m.encoded();
    EXPECT_EQ(ControlMessage::decode(text), m);
    // The digits are searched for in the text itself, so a rounded or exponent form would be
    // caught even if the decoder could read it back.
    EXPECT_NE(text.find("\"session\":18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find("\"playedFrames\":9007199254740993"), std::string::npos);
    // Absent fields must vanish altogether, not appear as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find(R"("logicalSessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"), std::string::npos);

    ControlMessage sparse;
    sparse.kind = Kind::format;
    sparse.rate = 48'000;
    EXPECT_EQ(sparse.encoded(), R"({"kind":"format","rate":48000})");
    EXPECT_EQ(ControlMessage::decode(sparse.encoded()), sparse);
}

// The limits follow the field widths: 255 passes for channels and 256 does not, 4294967295 passes
// for rate and 4294967296 does not, 65535 passes for a port and 65536 does not. What counts is the
// numeric value, not the spelling, so 48000.0 and 4.8e4 are accepted while 48000.5 is refused.
// Negative numbers fail, but -0 is accepted as zero.
TEST(ControlMessageTests, DecodesNumbersWithinEachFieldsRange) {
    struct Case { std::string json; bool valid; };
    const Case cases[] = {
        {R"({"kind":"ping","session":0})", true},
        {R"({"kind":"ping","session":18446744073709551615})", true},
        {R"({"kind":"ping","session":18446744073709551616})", false},
        {R"({"kind":"ping","session":-1})", false},
        {R"({"kind":"ping","channels":255})", true},
        {R"({"kind":"ping","channels":256})", false},
        {R"({"kind":"ping","rate":4294967295})", true},
        {R"({"kind":"ping","rate":4294967296})", false},
        {R"({"kind":"ping","rate":-48000})", false},
        {R"({"kind":"ping","rate":48000.5})", false},
        {R"({"kind":"ping","rate":48000.0})", true},
        {R"({"kind":"ping","rate":4.8e4})", true},
        {R"({"kind":"ping","rate":1e400})", false},
        {R"({"kind":"ping","rate":"48000"})", false},
        {R"({"kind":"ping","rate":true})", false},
        {R"({"kind":"ping","mediaPort":65535,"progressPort":0})", true},
        {R"({"kind":"ping","progressPort":65536})", false},
        {R"({"kind":"ping","duplex":1.5})", false},
        {R"({"kind":"ping","playedFrames":-0})", true},
        {R"({"kind":"ping","receivedThrough":[1]})", false},
    };
    for (const auto& c : cases) {
        // The table states validity while the helper reports failure, hence the negation.
        EXPECT_EQ(!fails(c.json), c.valid) << c.json;
    }
    // Acceptance alone would not show that the exponent was applied: 4.8 times 10^4 must arrive as
    // the integer 48000.
    EXPECT_EQ(decoded(R"({"kind":"ping","rate":4.8e4})").rate, 48'000u);
    EXPECT_EQ(decoded(R"({"kind":"ping","session":18446744073709551615})").session, UINT64_MAX);
}

TEST(ControlMessageTests, RefusesMalformedMessagesAsAWhole) {
    // One bad part refuses the whole message, however deep it sits. The rows move from wrong
    // top-level values and kinds to trailing text, base64 padding, field types and nested objects.
    // Padding is strict: QUJD= has one sign too many, QQ lacks its two, and AA=A has one in the
    // middle. In the last row, C3 opens a two-byte UTF-8 sequence that 28 cannot continue.
    const char* cases[] = {
        "",
        "[]",
        "\"ping\"",
        "null",
        R"({})",
        R"({"kind":null})",
        R"({"kind":"Ping"})",
        R"({"kind":"nothing"})",
        R"({"kind":4})",
        R"({"kind":"ping"} trailing)",
        R"({"kind":"ping",})",
        R"({"kind":"hello","publicKey":"not base64!"})",
        R"({"kind":"hello","publicKey":"QUJD="})",
        R"({"kind":"hello","signature":"QQ"})",
        R"({"kind":"hello","signature":7})",
        R"({"kind":"hello","name":5})",
        R"({"kind":"hello","capabilities":"link-probe-v1"})",
        R"({"kind":"hello","capabilities":["a",1]})",
        R"({"kind":"hello","audioFailed":"true"})",
        R"({"kind":"hello","audioFailed":1})",
        R"({"kind":"hello","logicalSessionID":"not-a-uuid"})",
        R"({"kind":"hello","logicalSessionID":"E621E1F8C36C495A93FC0C247A3E6E5F"})",
        R"({"kind":"hello","resumeAudio":"Duplex"})",
        R"({"kind":"hello","admissionRequest":"leave"})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-v1"}})",
        R"({"kind":"format","codec":"x"})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-t20","rate":48000.5,"channels":1,"bitDepth":24,"packetFrames":960,"cookie":""}})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-t20","rate":48000,"channels":-1,"bitDepth":24,"packetFrames":960,"cookie":""}})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-t20","rate":48000,"channels":1,"bitDepth":24,"packetFrames":65536,"cookie":""}})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-t20","rate":48000,"channels":1,"bitDepth":24,"packetFrames":960,"cookie":"AA=A"}})",
        R"({"kind":"format","codec":{"codec":"audio-alac-s24-t20","rate":48000,"channels":1,"bitDepth":24,"packetFrames":960,"cookie":null}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","revision":1,"availability":"available"}}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","revision":1,"availability":"gone"},"accepted":true}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":{"revision":1,"availability":"available"},"accepted":true}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","revision":-1,"availability":"available"},"accepted":true}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":null,"accepted":true}})",
        R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","revision":1,"availability":"available"},"accepted":true,"resumeAudioAllowed":"yes"}})",
        "{\"kind\":\"hello\",\"name\":\"\xC3\x28\"}",  // not UTF-8
    };
    for (const char* json : cases) {
        EXPECT_TRUE(fails(json)) << json;
    }
}

// Null equals absence for these optional top-level fields, but the refusal table shows that a null
// kind, a null status or a null cookie inside a codec is still an error.
TEST(ControlMessageTests, NullAndUnknownKeysAreAbsentOrIgnored) {
    auto m = decoded(R"({"kind":"hello","publicKey":null,"name":null,"futureKey":{"x":[1,2]},"codec":null})");
    ControlMessage expected;
    expected.kind = Kind::hello;
    // Whole-message equality proves that neither the nulls nor the unknown key left a trace in
    // another field.
    EXPECT_EQ(m, expected);

    auto decision = decoded(
        R"({"kind":"admissionResult","admissionDecision":{"status":{"instance":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","revision":0,"availability":"checking"},"accepted":false}})");
    // Stops here if the decision is missing, since the lines below dereference it.
    ASSERT_TRUE(decision.admissionDecision);
    // Of the decision's parts, this one may be missing. The refusal table shows that leaving out
    // accepted or the status instance is an error.
    EXPECT_EQ(decision.admissionDecision->resumeAudioAllowed, std::nullopt);
    EXPECT_EQ(decision.admissionDecision->status.availability, AudioPeerAvailability::checking);
    EXPECT_EQ(decision.admissionDecision->status.instance.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(ControlMessageTests, DeeplyNestedUnknownValuesWithinTheFrameLimitAreIgnored) {
    // The deepest nesting a 16,384-byte control frame can hold.
    std::size_t depth = (16'384 - 24) / 2;
    // The text around the brackets takes 20 bytes, so 8,180 levels give 16,380 bytes, just under
    // the limit. Skipping an unknown value must cope with that depth, which is a risk for code
    // that recurses once per level.
    std::string json = R"({"kind":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    ASSERT_LE(json.size(), 16'384u);
    EXPECT_EQ(decoded(json).kind, Kind::ping);
    // An ignored value must still be well formed: brackets that never close are refused even under
    // an unknown key.
    std::string unclosed = R"({"kind":"ping","x":)" + std::string(depth, '[');
    EXPECT_TRUE(fails(unclosed));
}

// These two fields are free text, so an unfamiliar value is kept as it came. By contrast, an
// unknown word in resumeAudio or admissionRequest refuses the message.
TEST(ControlMessageTests, PlatformAndFormFactorKeepAnyText) {
    auto m = decoded(R"({"kind":"hello","platform":"linux","mobileFormFactor":"Vision Pro"})");
    EXPECT_EQ(m.platform, "linux");
    EXPECT_EQ(m.mobileFormFactor, "Vision Pro");
}

TEST(ControlMessageTests, DecodesBytesAndTheNestedCodec) {
    // The codec's keys come in a different order from the one its initialiser uses, because
    // decoding must go by key name and not by position.
    auto m = decoded(
        R"({"kind":"format","publicKey":"","signature":"AAEC","codec":{"cookie":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","packetFrames":960,"bitDepth":24,"channels":1,"rate":48000,"codec":"audio-alac-s24-t20"}})");
    EXPECT_EQ(m.publicKey, std::vector<std::uint8_t>{});
    // Four base64 characters without padding carry exactly three bytes.
    EXPECT_EQ(m.signature, (std::vector<std::uint8_t>{0, 1, 2}));
    ASSERT_TRUE(m.codec);
    EXPECT_EQ(m.codec->packetFrames, 960);
    EXPECT_EQ(m.codec->cookie, std::vector<std::uint8_t>(24, 0));
}

} // namespace
} // namespace jorvale
