/*
 * Checks how probe round trips turn into samples, a score and a quality class. Each recorded probe
 * becomes one sample between 0 and 100, the newest five are kept, and both score and quality are
 * read from those.
 */
#include "Shared/Protocol/LinkQualityMonitor.h"

#include <gtest/gtest.h>

namespace jorvale {
namespace {

// Returns an optional so that timed probes and missing replies fit in the same list. Arithmetic on
// a bound has to dereference it first.
std::optional<Duration> ms(std::int64_t value) { return Duration::milliseconds(value); }
constexpr std::optional<Duration> kNoReply = std::nullopt;

TEST(LinkQualityMonitorTests, ScoresRoundTripsWithInclusiveBounds) {
    // The smallest step used here shows that each bound belongs to the better band: exactly 45 ms
    // scores 100, one attosecond more scores 75.
    const Duration attosecond = Duration::attoseconds(1);
    struct Case { std::optional<Duration> roundTrip; int sample; };
    const Case cases[] = {
        {kNoReply, 0},
        {Duration::zero(), 100},
        {ms(45), 100},
        {*ms(45) + attosecond, 75},
        {ms(120), 75},
        {*ms(120) + attosecond, 45},
        {ms(250), 45},
        {*ms(250) + attosecond, 15},
        {Duration::seconds(30), 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinkQualityMonitor::sampleValue(c.roundTrip), c.sample)
            << (c.roundTrip ? c.roundTrip->description() : "none");
    }
}

TEST(LinkQualityMonitorTests, ClassifiesTheWorkedExamples) {
    struct Case { std::vector<std::optional<Duration>> probes; std::optional<int> score; LinkQuality quality; };
    // The score is the mean with its fraction dropped: 100, 100 and 0 give 200 / 3 = 66. With one
    // or two samples the quality stays typical even at 100; the third lets it become good.
    const Case cases[] = {
        {{}, std::nullopt, LinkQuality::typical},
        {{ms(10)}, 100, LinkQuality::typical},
        {{ms(10), ms(10)}, 100, LinkQuality::typical},
        {{ms(10), ms(10), kNoReply}, 66, LinkQuality::typical},
        {{ms(10), ms(10), ms(10), ms(10), kNoReply}, 80, LinkQuality::good},
        {{ms(10), ms(10), ms(10), kNoReply, kNoReply}, 60, LinkQuality::typical},
        {{ms(200), ms(200), ms(200)}, 45, LinkQuality::typical},
        {{ms(10), ms(100), ms(200)}, 73, LinkQuality::typical},
        {{ms(300), ms(300), ms(300)}, 15, LinkQuality::constrained},
        {{ms(10), ms(10), ms(10)}, 100, LinkQuality::good},
    };
    for (const auto& c : cases) {
        LinkQualityMonitor monitor;
        for (const auto& probe : c.probes) monitor.record(probe);
        EXPECT_EQ(monitor.score(), c.score) << c.probes.size();
        EXPECT_EQ(monitor.quality(), c.quality) << c.probes.size();
    }
}

TEST(LinkQualityMonitorTests, KeepsTheNewestFiveSamples) {
    LinkQualityMonitor monitor;
    for (int i = 0; i < 5; ++i) monitor.record(ms(1));
    monitor.record(kNoReply);
    EXPECT_EQ(monitor.samples, (std::vector<int>{100, 100, 100, 100, 0}));
    // The oldest 100 leaves from the front and 130 ms enters at the back as 45.
    monitor.record(ms(130));
    EXPECT_EQ(monitor.samples, (std::vector<int>{100, 100, 100, 0, 45}));
}

} // namespace
} // namespace jorvale
