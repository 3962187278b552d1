// The audio hardware client's pure decisions: which cycles a late IO proc thread still runs, the
// properties the server is told about after a reconnection, and the kinds of custom properties.

#include "Platform/AudioHardware/AudioHardwareClientValues.h"

#include <vector>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/SharedIOBuffer.h"

namespace jorvale::platform::audioclient {
namespace {

using audioserver::kClientSlackCycles;
using audioserver::WireValue;

// The expected value is the later of last + 1 and posted - kClientSlackCycles, reckoned modulo
// 2^32. A thread that is barely late runs what it missed, and one that is far behind drops the
// older cycles and starts at the slack's edge.
TEST(AudioHardwareClientValues, ALateProcThreadRunsOnlyTheCyclesWhoseOutputCanStillBeMixed) {
    struct Case {
        const char* name;
        std::uint32_t last;
        std::uint32_t posted;
        std::uint32_t first;
    };
    // The second and third rows sit on either side of the boundary and both give 11: first because
    // 11 is last + 1, then because 11 + slack - slack is 11. In the wrap row, last is 0xFFFFFFFF,
    // so the next cycle is 0, which a plain signed or unsigned "greater than" would get wrong.
    const Case cases[] = {
        {"the next cycle", 10, 11, 11},
        {"behind within the slack", 10, 10 + kClientSlackCycles, 11},
        {"one past the slack", 10, 11 + kClientSlackCycles, 11},
        {"far behind: only the slack's cycles", 10, 50, 50 - kClientSlackCycles},
        {"across the wrap of the sequence", 0xFFFFFFFFu, 1, 0},
        {"far behind across the wrap", 0xFFFFFFF0u, 5, 5 - kClientSlackCycles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstCycleToRun(c.last, c.posted), c.first);
    }
}

TEST(AudioHardwareClientValues, EachListenedPropertyIsToldTheServerOnceInFirstRegistrationOrder) {
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress output{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                            0};
    const AudioObjectPropertyAddress rateOfOutputScope{kAudioDevicePropertyNominalSampleRate,
                                                       kAudioObjectPropertyScopeOutput, 0};
    // Six registrations shrink to four: (2, rate), (1, output), (3, rate) and (2,
    // rateOfOutputScope). The object and the scope both belong to the key, so the same selector on
    // another object or scope stays a separate entry.
    const auto distinct = distinctProperties({{2, rate}, {1, output}, {2, rate}, {3, rate}, {2, rateOfOutputScope},
                                              {1, output}});
    ASSERT_EQ(distinct.size(), 4u);
    EXPECT_EQ(distinct[0].first, 2u);
    EXPECT_TRUE(sameAddress(distinct[0].second, rate));
    EXPECT_EQ(distinct[1].first, 1u);
    EXPECT_EQ(distinct[2].first, 3u);
    EXPECT_TRUE(sameAddress(distinct[3].second, rateOfOutputScope));
    // A wildcard selector in the first argument matches the rate, but a differing scope alone is
    // enough to refuse a match.
    EXPECT_TRUE(addressMatches({kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeGlobal, 0}, rate));
    EXPECT_FALSE(addressMatches(rateOfOutputScope, rate));
}

TEST(AudioHardwareClientValues, ACustomPropertyIsTextOnlyWhereItsDescriptionSaysSo) {
    const AudioObjectPropertySelector build = JV_FOURCC('j', 'v', 'v', 'b');
    const AudioObjectPropertySelector list = JV_FOURCC('j', 'v', 'l', 's');
    const std::vector<AudioServerPlugInCustomPropertyInfo> infos{
        {build, kAudioServerPlugInCustomPropertyDataTypeCFString, kAudioServerPlugInCustomPropertyDataTypeNone},
        {list, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
         kAudioServerPlugInCustomPropertyDataTypeCFString},
    };
    // The flag picks which declared type decides: false takes the value's type, true the
    // qualifier's. A property list counts as text like a string, while a type of none or an
    // undescribed selector falls back to bytes.
    EXPECT_EQ(customPropertyKind(infos, build, false), WireValue::Kind::text);
    EXPECT_EQ(customPropertyKind(infos, build, true), WireValue::Kind::bytes);
    EXPECT_EQ(customPropertyKind(infos, list, false), WireValue::Kind::text);
    EXPECT_EQ(customPropertyKind(infos, list, true), WireValue::Kind::text);
    EXPECT_EQ(customPropertyKind(infos, JV_FOURCC('n', 'o', 'p', 'e'), false), WireValue::Kind::bytes);
}

} // namespace
} // namespace jorvale::platform::audioclient
