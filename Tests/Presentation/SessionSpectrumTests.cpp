/*
 * Feeds SessionSpectrum a monitor, an audio mode and a visibility flag, then reads what arrives in
 * its inner display view: the settings, the palette, the subscription and the frame count. The
 * harness stands in for the display link, the clock and the window check, so no real screen is
 * involved. Both tests size the widget and run its layout before calling set, since a view without
 * a size does not subscribe.
 */
#include "Shared/Presentation/SessionSpectrum.h"

#include <QPalette>
#include <gtest/gtest.h>

#include "Platform/Graphics/LayerRenderer.h"
#include "Shared/Presentation/TevraAssets.h"
#include "Tests/Presentation/SpectrumTestSupport.h"

namespace jorvale {
namespace {

using testing::SpectrumHarness;

TEST(SessionSpectrumTest, WithoutAMonitorShowsOneQuietFrameAndNoLink) {
    SpectrumHarness harness;
    SessionSpectrum spectrum(harness.dependencies());
    spectrum.resize(104, 104);
    // The widget is never shown and Qt holds back its resize event until then, so the layout is
    // run by hand.
    spectrum.layoutView();
    // Visibility is true here, so the null monitor alone keeps a link from being made.
    spectrum.set(nullptr, AudioUseMode::duplex, true);
    EXPECT_EQ(harness.linksMade, 0);
    EXPECT_EQ(spectrum.displayView().drawCount(), 1u);
    EXPECT_EQ(spectrum.displayView().source(), AudioSpectrumSource::quiet);
    EXPECT_TRUE(spectrum.testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks reach the control";
}

TEST(SessionSpectrumTest, SettingsComeFromTheInputsAndTheAppearance) {
    SpectrumHarness harness;
    AudioWaveformMonitor monitor;
    SessionSpectrum spectrum(harness.dependencies());
    spectrum.resize(104, 104);
    spectrum.layoutView();
    spectrum.set(&monitor, AudioUseMode::speaker, true);
    auto settings = spectrum.settings();
    EXPECT_TRUE(settings.visible);
    EXPECT_EQ(settings.mode, AudioUseMode::speaker);
    EXPECT_FALSE(settings.reduceMotion);
    // The expected colours follow the scheme found at run time, so the test holds on a light or a
    // dark desktop.
    const bool dark = tevraIsDark(spectrum.palette());
    EXPECT_EQ(settings.microphone, graphics::fromQColor(*tevraColorAsset("TevraWaveMicrophone", dark)));
    EXPECT_EQ(settings.lilac, graphics::fromQColor(*tevraColorAsset("TevraWaveLilac", dark)));
    // Every setting from its own asset, and the palette in the order quiet, microphone, speaker, mint, lilac.
    const std::pair<const graphics::Color*, const char*> colours[] = {
        {&settings.quiet, "TevraWaveQuiet"}, {&settings.microphone, "TevraWaveMicrophone"},
        {&settings.speaker, "TevraWaveSpeaker"}, {&settings.mint, "TevraWaveMint"},
        {&settings.lilac, "TevraWaveLilac"},
    };
    ASSERT_EQ(spectrum.displayView().palette().size(), std::size(colours));
    for (std::size_t i = 0; i < std::size(colours); ++i) {
        SCOPED_TRACE(colours[i].second);
        const graphics::Color asset = graphics::fromQColor(*tevraColorAsset(colours[i].second, dark));
        EXPECT_EQ(*colours[i].first, asset);
        EXPECT_EQ(spectrum.displayView().palette()[i], graphics::srgbComponents(asset));
    }
    ASSERT_EQ(harness.linksMade, 1);
    // Kept to show that the palette change below does not replace the feed for the same monitor.
    const SpectrumFeed* feed = spectrum.displayView().monitor();

    // The other appearance: a new palette, the same subscription and link.
    QPalette other = spectrum.palette();
    // The window colour decides the scheme, so it flips to near white (250) or near black (20),
    // whichever is the opposite of now.
    other.setColor(QPalette::Window, dark ? QColor(250, 250, 250) : QColor(20, 20, 20));
    spectrum.setPalette(other);
    ASSERT_NE(tevraIsDark(spectrum.palette()), dark);
    EXPECT_EQ(spectrum.displayView().settings()->microphone,
              graphics::fromQColor(*tevraColorAsset("TevraWaveMicrophone", !dark)));
    EXPECT_EQ(spectrum.displayView().palette()[1],
              graphics::srgbComponents(graphics::fromQColor(*tevraColorAsset("TevraWaveMicrophone", !dark))));
    EXPECT_EQ(spectrum.displayView().monitor(), feed);
    EXPECT_EQ(harness.linksMade, 1) << "no restart";
    EXPECT_TRUE(spectrum.displayView().subscribed());

    // The environment flag reaches the display view without another call to set.
    spectrum.setEnvironment({true});
    EXPECT_TRUE(spectrum.displayView().settings()->reduceMotion);
    // Monitor and mode are unchanged, so the lost subscription comes from the visibility flag.
    spectrum.set(&monitor, AudioUseMode::speaker, false);
    EXPECT_FALSE(spectrum.displayView().subscribed()) << "not visible: stopped";
}

} // namespace
} // namespace jorvale
