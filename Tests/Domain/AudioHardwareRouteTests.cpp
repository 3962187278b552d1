/*
 * Checks how an audio route, made of port names, a sample rate and channel counts, is compared
 * with an earlier one. Port lists are sorted on construction, so equality and `portsDiffer` do not
 * depend on the order in which ports arrive. `portsDiffer` and `formatDiffers` look at separate
 * parts of the route, and the mode selects whether the input side, the output side or both count.
 */
#include "Shared/AppCore/Sources/Domain/AudioHardwareRoute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace jorvale {
namespace {

// Leaves the optional output empty, so routes built here can differ only in ports and format.
AudioHardwareRoute route(std::vector<std::string> inputs, std::vector<std::string> outputs, double rate = 48000,
                         int inputChannels = 1, int outputChannels = 2) {
    return AudioHardwareRoute(std::move(inputs), std::move(outputs), rate, inputChannels, outputChannels,
                              std::nullopt);
}

TEST(AudioHardwareRouteTests, PortListsAreSortedSoReportOrderDoesNotMatter) {
    const AudioHardwareRoute a = route({"USB", "Built-in"}, {"Speaker", "HDMI"});
    const AudioHardwareRoute b = route({"Built-in", "USB"}, {"HDMI", "Speaker"});
    EXPECT_EQ(a.inputs(), (std::vector<std::string>{"Built-in", "USB"}));
    EXPECT_EQ(a.outputs(), (std::vector<std::string>{"HDMI", "Speaker"}));
    EXPECT_EQ(a, b);
    for (AudioUseMode mode : AudioUseMode::allCases()) {
        EXPECT_FALSE(a.portsDiffer(b, mode)) << mode;
    }
    const AudioHardwareRoute withOutput(
        {"Mic"}, {"Speaker"}, 48000, 1, 2, TevraAudioRoute("AirPods", true));
    // Ports, rate and channels are equal here, so the optional output alone makes the routes
    // unequal.
    EXPECT_NE(withOutput, route({"Mic"}, {"Speaker"}));
    EXPECT_EQ(withOutput.output(), TevraAudioRoute("AirPods", true));
}

TEST(AudioHardwareRouteTests, PortsDifferOnlyForTheSidesTheModeUses) {
    const AudioHardwareRoute base = route({"Mic"}, {"Speaker"});
    struct Case {
        const char* name;
        AudioHardwareRoute current;
        // Expected `portsDiffer` result for each mode; duplex is true whenever one of the other
        // two is.
        bool microphone, speaker, duplex;
    };
    // The last row changes the rate and both channel counts but keeps the ports, and no mode
    // reports a difference.
    const std::vector<Case> cases = {
        {"input renamed", route({"Headset Mic"}, {"Speaker"}), true, false, true},
        {"input added", route({"Mic", "USB"}, {"Speaker"}), true, false, true},
        {"output renamed", route({"Mic"}, {"Headphones"}), false, true, true},
        {"output removed", route({"Mic"}, {}), false, true, true},
        {"both changed", route({"USB"}, {"HDMI"}), true, true, true},
        {"nothing changed", route({"Mic"}, {"Speaker"}, 44100, 2, 6), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.current.portsDiffer(base, AudioUseMode::microphone), c.microphone);
        EXPECT_EQ(c.current.portsDiffer(base, AudioUseMode::speaker), c.speaker);
        EXPECT_EQ(c.current.portsDiffer(base, AudioUseMode::duplex), c.duplex);
    }
}

TEST(AudioHardwareRouteTests, FormatDiffersOnRateAndTheChannelsTheModeUses) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double previousRate;
        double rate;
        int inputChannels, outputChannels;
        bool microphone, speaker, duplex;
    };
    // The tolerance ends at 0.1 Hz: 48000.099 still matches 48000, while 48000.1 does not, in
    // either direction. Values that are not a number are not treated symmetrically: as the current
    // rate they differ in every mode, as the previous rate in none.
    const std::vector<Case> cases = {
        {"same format", 48000, 48000, 1, 2, false, false, false},
        {"rate within tolerance", 48000, 48000.05, 1, 2, false, false, false},
        {"rate off by 0.099 Hz", 48000, 48000.099, 1, 2, false, false, false},
        {"rate off by 0.1 Hz", 48000, 48000.1, 1, 2, true, true, true},
        {"rate lower by 0.1 Hz", 48000.1, 48000, 1, 2, true, true, true},
        {"rate not a number", 48000, nan, 1, 2, true, true, true},
        {"rate infinite", 48000, inf, 1, 2, true, true, true},
        {"previous rate not a number", nan, 48000, 1, 2, false, false, false},
        {"input channels changed", 48000, 48000, 2, 2, true, false, true},
        {"output channels changed", 48000, 48000, 1, 6, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioHardwareRoute previous = route({"Mic"}, {"Speaker"}, c.previousRate, 1, 2);
        // Both port names change in every row, so the rows expecting false also show that
        // `formatDiffers` ignores ports.
        const AudioHardwareRoute current = route({"Other"}, {"Other"}, c.rate, c.inputChannels, c.outputChannels);
        EXPECT_EQ(current.formatDiffers(previous, AudioUseMode::microphone), c.microphone);
        EXPECT_EQ(current.formatDiffers(previous, AudioUseMode::speaker), c.speaker);
        EXPECT_EQ(current.formatDiffers(previous, AudioUseMode::duplex), c.duplex);
    }
}

} // namespace
} // namespace jorvale
