/*
 * Checks the binary contract between the audio server and its plug-ins: slot offsets of the two
 * function tables, sizes of shared structures, numeric codes, UUID parsing and reference-counted
 * text values. A plug-in calls through a table by offset, so moving or inserting a member would
 * make an already built plug-in call the wrong function without any compile error. The layout
 * tests therefore compare against literal numbers instead of deriving them from the types. The
 * tests share no state and can run in any order.
 */
#include "Platform/AudioHardware/AudioServerPlugIn.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

// Plug-ins are built apart from the server: these pin what both sides compile against.
TEST(AudioServerPlugInInterface, PinsTheDriverTableSlotOrder) {
    using T = AudioServerPlugInDriverInterface;
    // Offsets are counted in pointer-sized slots. The version takes slot 0 and padding carries it
    // to a full pointer, so the first function is at 1 * p.
    const std::size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(T, mVersion), 0u);
    EXPECT_EQ(offsetof(T, QueryInterface), 1 * p);
    EXPECT_EQ(offsetof(T, AddRef), 2 * p);
    EXPECT_EQ(offsetof(T, Release), 3 * p);
    EXPECT_EQ(offsetof(T, Initialize), 4 * p);
    EXPECT_EQ(offsetof(T, CreateDevice), 5 * p);
    EXPECT_EQ(offsetof(T, DestroyDevice), 6 * p);
    EXPECT_EQ(offsetof(T, AddDeviceClient), 7 * p);
    EXPECT_EQ(offsetof(T, RemoveDeviceClient), 8 * p);
    EXPECT_EQ(offsetof(T, PerformDeviceConfigurationChange), 9 * p);
    EXPECT_EQ(offsetof(T, AbortDeviceConfigurationChange), 10 * p);
    EXPECT_EQ(offsetof(T, HasProperty), 11 * p);
    EXPECT_EQ(offsetof(T, IsPropertySettable), 12 * p);
    EXPECT_EQ(offsetof(T, GetPropertyDataSize), 13 * p);
    EXPECT_EQ(offsetof(T, GetPropertyData), 14 * p);
    EXPECT_EQ(offsetof(T, SetPropertyData), 15 * p);
    EXPECT_EQ(offsetof(T, StartIO), 16 * p);
    EXPECT_EQ(offsetof(T, StopIO), 17 * p);
    EXPECT_EQ(offsetof(T, GetZeroTimeStamp), 18 * p);
    EXPECT_EQ(offsetof(T, WillDoIOOperation), 19 * p);
    EXPECT_EQ(offsetof(T, BeginIOOperation), 20 * p);
    EXPECT_EQ(offsetof(T, DoIOOperation), 21 * p);
    EXPECT_EQ(offsetof(T, EndIOOperation), 22 * p);
    // One version slot and 22 functions make 23. The total also catches a member appended at the
    // end, which no offset above would notice.
    EXPECT_EQ(sizeof(T), 23 * p);
}

TEST(AudioServerPlugInInterface, PinsTheHostTableAndValueLayouts) {
    using H = AudioServerPlugInHostInterface;
    // The host table follows the same rule: version slot first, then five functions, six slots in
    // all.
    const std::size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(H, PropertiesChanged), 1 * p);
    EXPECT_EQ(offsetof(H, CopyFromStorage), 2 * p);
    EXPECT_EQ(offsetof(H, WriteToStorage), 3 * p);
    EXPECT_EQ(offsetof(H, DeleteFromStorage), 4 * p);
    EXPECT_EQ(offsetof(H, RequestDeviceConfigurationChange), 5 * p);
    EXPECT_EQ(sizeof(H), 6 * p);
    EXPECT_EQ(sizeof(AudioObjectPropertyAddress), 12u);
    EXPECT_EQ(sizeof(AudioStreamBasicDescription), 40u);
    EXPECT_EQ(sizeof(AudioStreamRangedDescription), 56u);
    EXPECT_EQ(sizeof(AudioValueRange), 16u);
    EXPECT_EQ(sizeof(AudioServerPlugInCustomPropertyInfo), 12u);
    EXPECT_EQ(sizeof(AudioTimeStamp), 40u);
    EXPECT_EQ(offsetof(AudioTimeStamp, mHostTime), 8u);
    EXPECT_EQ(sizeof(AudioBuffer), 16u);
    EXPECT_EQ(offsetof(AudioBufferList, mBuffers), 8u);
    EXPECT_EQ(sizeof(JVStringRef), 8u);
}

// The codes are four characters packed with the first in the highest byte: the default output
// selector, dOut, is 0x644F7574.
TEST(AudioServerPlugInInterface, PinsCodesAndUUIDs) {
    struct Case {
        std::uint32_t value;
        std::uint32_t expected;
    };
    // The status codes are cast because they are signed, while the table compares unsigned values.
    const Case cases[] = {
        {static_cast<std::uint32_t>(kAudioHardwareBadObjectError), 0x216F626Au},
        {static_cast<std::uint32_t>(kAudioHardwareUnknownPropertyError), 0x77686F3Fu},
        {static_cast<std::uint32_t>(kAudioHardwareBadPropertySizeError), 0x2173697Au},
        {static_cast<std::uint32_t>(kAudioHardwareIllegalOperationError), 0x6E6F7065u},
        {kAudioObjectPropertyScopeGlobal, 0x676C6F62u},
        {kAudioHardwarePropertyDefaultOutputDevice, 0x644F7574u},
        {kAudioServerPlugInIOOperationWriteMix, 0x72697465u},
        {kAudioServerPlugInIOOperationReadInput, 0x72656164u},
        {kAudioDeviceTransportTypeBuiltIn, 0x626C746Eu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected);
    }
    JVUUIDBytes type{};
    ASSERT_TRUE(jv_uuid_bytes_parse(kAudioServerPlugInTypeUUIDString, &type));
    // Bytes are stored in the order of the text, so the first and last hex pairs of the string
    // land at index 0 and 15.
    EXPECT_EQ(type.bytes[0], 0x44);
    EXPECT_EQ(type.bytes[15], 0xDB);
    JVUUIDBytes lower{};
    ASSERT_TRUE(jv_uuid_bytes_parse("443abab8-e7b3-491a-b985-beb9187030db", &lower));
    EXPECT_TRUE(jv_uuid_bytes_equal(&type, &lower));
    // One row for each way to be malformed: empty, cut short, one byte too long, and a character
    // that is not hexadecimal.
    for (const char* bad : {"", "443ABAB8", "443ABAB8-E7B3-491A-B985-BEB9187030DBFF", "G43ABAB8-E7B3-491A-B985-BEB9187030DB"}) {
        JVUUIDBytes out{};
        EXPECT_FALSE(jv_uuid_bytes_parse(bad, &out)) << bad;
    }
}

TEST(AudioServerPlugInInterface, TextValuesCountReferencesAndConstantsAreNeverFreed) {
    JVStringRef s = jv_string_create("com.jorvale.device", 18);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(jv_string_equals_cstring(s, "com.jorvale.device"));
    // A prefix must not count as equal, so the comparison has to cover the whole length.
    EXPECT_FALSE(jv_string_equals_cstring(s, "com.jorvale"));
    EXPECT_EQ(jv_string_retain(s), s);
    EXPECT_EQ(s->refCount, 2);
    jv_string_release(s);
    EXPECT_EQ(s->refCount, 1);
    jv_string_release(s); // freed here; ASan reports a leak or double free otherwise

    // A count of -1 marks a constant. Retain and release leave it alone, so even the unbalanced
    // second release below changes nothing.
    static const JVString constant = JV_STRING_CONSTANT("33");
    jv_string_retain(&constant);
    jv_string_release(&constant);
    jv_string_release(&constant);
    EXPECT_EQ(constant.refCount, -1);
    EXPECT_EQ(constant.byteCount, 2u);

    // A null pointer with length 0 is valid input and gives a real, terminated empty string that
    // has to be released like others.
    JVStringRef empty = jv_string_create(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->utf8, "");
    jv_string_release(empty);
}

} // namespace
