/*
 * Checks the three audio use modes: their order, raw texts, titles and symbol names, and how a raw
 * text is read back, both directly and through JSON.
 */
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

TEST(AudioUseMode, RawTextsTitlesAndSymbolsInDeclarationOrder) {
    struct Case {
        AudioUseMode mode;
        const char* raw;
        const char* title;
        const char* symbol;
    };
    const Case cases[] = {{AudioUseMode::microphone, "microphone", "麦克风", "mic.fill"},
                          {AudioUseMode::speaker, "speaker", "扬声器", "speaker.wave.2.fill"},
                          {AudioUseMode::duplex, "duplex", "无线音频", "headphones"}};
    ASSERT_EQ(AudioUseMode::allCases().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(AudioUseMode::allCases()[i], c.mode);
        EXPECT_EQ(c.mode.rawValue(), c.raw);
        EXPECT_EQ(c.mode.title(), c.title);
        EXPECT_EQ(c.mode.symbol(), c.symbol);
        EXPECT_EQ(AudioUseMode::fromRawValue(c.raw), c.mode);
    }
}

TEST(AudioUseMode, RawTextIsCaseSensitive) {
    EXPECT_EQ(AudioUseMode::fromRawValue("duplex"), AudioUseMode::duplex);
    // Unknown text, the empty one included, yields an empty optional here, while the JSON path
    // below throws for it.
    EXPECT_EQ(AudioUseMode::fromRawValue("Duplex"), std::nullopt);
    EXPECT_EQ(AudioUseMode::fromRawValue(""), std::nullopt);
}

TEST(AudioUseMode, CodedAsItsRawTextInJSON) {
    EXPECT_EQ(nlohmann::json(AudioUseMode(AudioUseMode::speaker)).dump(), "\"speaker\"");
    EXPECT_EQ(nlohmann::json("duplex").get<AudioUseMode>(), AudioUseMode::duplex);
    // An unknown text and a JSON value of the wrong type, here the number 1, raise the same
    // DataCorruptedError, so a caller can handle both in one place.
    EXPECT_THROW(nlohmann::json("stereo").get<AudioUseMode>(), DataCorruptedError);
    EXPECT_THROW(nlohmann::json(1).get<AudioUseMode>(), DataCorruptedError);
}

} // namespace
} // namespace jorvale
