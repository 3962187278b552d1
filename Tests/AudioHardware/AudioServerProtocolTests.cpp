/*
 * Exercises the message format in memory, with no server involved. A MessageWriter builds a packet
 * from a type, a request ID and chained fields, and a MessageReader takes the fields back in the
 * order they were written. The tests of bad input run the reads first and ask ok() only
 * afterwards. The last test covers the text helpers for statuses and four-character codes.
 */
#include "Platform/AudioHardware/AudioServerProtocol.h"

#include <gtest/gtest.h>

namespace jorvale::platform::audioserver {
namespace {

TEST(AudioServerProtocol, RoundTripsEveryFieldKind) {
    Fault fault;
    fault.kind = Fault::Kind::defaultOutputRedirected;
    fault.target = "system";
    fault.selector = kAudioHardwarePropertyDefaultOutputDevice;
    fault.scope = kAudioObjectPropertyScopeOutput;
    fault.operation = Fault::Operation::set;
    fault.status = kAudioHardwareBadObjectError;
    fault.lagMS = 120;
    fault.redirectUID = "BuiltInSpeakerDevice";

    // The reads below follow the order of these writes, so a field added here needs its read at
    // the same place there.
    MessageWriter w(MessageType::setData, 77);
    w.u8(0xAB).u32(0xDEADBEEF).i32(-50).u64(0x0102030405060708ull).bytes("uid");
    w.address({kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 3});
    w.value(WireValue::ofText("com.jorvale.device")).value(WireValue::of(48000.0)).fault(fault);

    MessageReader r(w.data());
    EXPECT_EQ(r.type(), MessageType::setData);
    EXPECT_EQ(r.requestID(), 77u);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.i32(), -50);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.bytes(), "uid");
    auto a = r.address();
    EXPECT_EQ(a.mSelector, kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(a.mElement, 3u);
    EXPECT_EQ(r.value(), WireValue::ofText("com.jorvale.device"));
    EXPECT_EQ(r.value(), WireValue::of(48000.0));
    Fault back = r.fault();
    // Reaching the end exactly shows that both sides agree on the size of every field; a mismatch
    // would leave bytes over or shift later fields.
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(back.kind, fault.kind);
    EXPECT_EQ(back.target, fault.target);
    EXPECT_EQ(back.scope, fault.scope);
    EXPECT_EQ(back.operation, fault.operation);
    EXPECT_EQ(back.status, fault.status);
    EXPECT_EQ(back.lagMS, 120u);
    EXPECT_EQ(back.redirectUID, fault.redirectUID);
}

TEST(AudioServerProtocol, RefusesEveryTruncationOfAMessage) {
    MessageWriter w(MessageType::getData, 1);
    w.u32(6).address({kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0});
    w.value(WireValue::ofText("com.jorvale.device")).u32(4);
    const std::string& full = w.data();
    // The cuts run from an empty view up to one byte short of the whole packet. Reads go on after
    // the first failure, so a later one must not clear it.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        MessageReader r(std::string_view(full).substr(0, cut));
        r.u32();
        r.address();
        r.value();
        r.u32();
        EXPECT_FALSE(r.ok()) << "cut at " << cut;
    }
}

TEST(AudioServerProtocol, RefusesLengthsBeyondThePacketAndUnknownKinds) {
    struct Case {
        const char* name;
        std::string body;
    };
    // The explicit length matters for the second body: a plain literal would end at its first zero
    // byte and give one byte instead of five.
    const Case cases[] = {
        {"length past the end", std::string("\xFF\xFF\xFF\x7F", 4) + "abc"},
        {"value kind 9", std::string("\x09\x00\x00\x00\x00", 5)},
    };
    for (const auto& c : cases) {
        std::string packet(8, '\0');
        packet += c.body;
        MessageReader r(packet);
        if (std::string(c.name) == "value kind 9") {
            r.value();
        } else {
            r.bytes();
        }
        EXPECT_FALSE(r.ok()) << c.name;
    }
    MessageWriter w(MessageType::injectFault, 1);
    w.u8(42); // no such fault kind
    w.bytes("x").u32(0).u32(0).u8(0).i32(0).u32(0).bytes("");
    MessageReader r(w.data());
    r.fault();
    EXPECT_FALSE(r.ok());
}

TEST(AudioServerProtocol, NamesStatusesAndCodesForPeople) {
    struct Case {
        OSStatus status;
        const char* text;
    };
    // The last two are expected as decimal numbers: -50, for one, is 0xFFFFFFCE, which is not four
    // printable characters.
    const Case cases[] = {
        {kAudioHardwareBadObjectError, "'!obj'"},
        {kAudioHardwareUnknownPropertyError, "'who?'"},
        {kAudioHardwareBadPropertySizeError, "'!siz'"},
        {kAudioHardwareIllegalOperationError, "'nope'"},
        {0, "0"},
        {-50, "-50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusText(c.status), c.text);
    }
    // The first character lands in the top byte: 'd' 0x64, 'O' 0x4F, 'u' 0x75, 't' 0x74. Three or
    // five characters give an empty optional, not a padded or cut code.
    EXPECT_EQ(fourCharCode("dOut"), 0x644F7574u);
    EXPECT_EQ(fourCharText(0x644F7574u), "dOut");
    EXPECT_FALSE(fourCharCode("dOu").has_value());
    EXPECT_FALSE(fourCharCode("dOutt").has_value());
}

} // namespace
} // namespace jorvale::platform::audioserver
