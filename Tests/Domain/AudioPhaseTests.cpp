/*
 * Checks which audio phases count as busy and which speaker warnings ask for attention.
 */
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"

#include <gtest/gtest.h>

#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"

namespace jorvale {
namespace {

TEST(AudioPhase, BusyWhilePreparingRunningOrStopping) {
    // Stopping is still busy, while interrupted and failed are not, so audio that ended badly does
    // not read as busy.
    const std::pair<AudioPhase, bool> cases[] = {
        {AudioPhase::idle, false},     {AudioPhase::preparing, true},    {AudioPhase::running, true},
        {AudioPhase::stopping, true},  {AudioPhase::interrupted, false}, {AudioPhase::failed, false}};
    for (const auto& [phase, busy] : cases) EXPECT_EQ(phase.isBusy(), busy) << phase;
}

TEST(AudioPhase, SpeakerWarningsNeedAttentionUnlessWaiting) {
    EXPECT_TRUE(SpeakerPlaybackWarning(SpeakerPlaybackWarning::muted).requiresAttention());
    EXPECT_TRUE(SpeakerPlaybackWarning(SpeakerPlaybackWarning::unstable).requiresAttention());
    // Having a warning does not by itself mean that attention is needed.
    EXPECT_FALSE(SpeakerPlaybackWarning(SpeakerPlaybackWarning::waitingForPlayback).requiresAttention());
}

} // namespace
} // namespace jorvale
