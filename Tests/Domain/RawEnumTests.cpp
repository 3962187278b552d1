/*
 * Checks the shared behaviour of the domain's named enumerations by running one typed test over a
 * list of them, then checks the JSON error messages with AudioUseMode as the example. The typed
 * test walks allCases and takes each value through text, printing, JSON, order and hashing,
 * collecting texts and hashes to prove the cases distinct at the end. An enumeration is covered
 * only if it stands in the RawEnums list.
 */
#include "Shared/AppCore/Sources/Domain/RawEnumJSON.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include "Shared/AppCore/Sources/Domain/AppLifecycle.h"
#include "Shared/AppCore/Sources/Domain/AudioApplicationActivity.h"
#include "Shared/AppCore/Sources/Domain/AudioDriverKind.h"
#include "Shared/AppCore/Sources/Domain/AudioDriverStatus.h"
#include "Shared/AppCore/Sources/Domain/AudioFailure.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerAvailability.h"
#include "Shared/AppCore/Sources/Domain/AudioPeerPlatform.h"
#include "Shared/AppCore/Sources/Domain/AudioPermissionWait.h"
#include "Shared/AppCore/Sources/Domain/AudioPhase.h"
#include "Shared/AppCore/Sources/Domain/AudioPlatform.h"
#include "Shared/AppCore/Sources/Domain/AudioRouteChange.h"
#include "Shared/AppCore/Sources/Domain/AudioSystemStopCause.h"
#include "Shared/AppCore/Sources/Domain/AudioUseMode.h"
#include "Shared/AppCore/Sources/Domain/ConnectionPhase.h"
#include "Shared/AppCore/Sources/Domain/MicrophonePermission.h"
#include "Shared/AppCore/Sources/Domain/MobileFormFactor.h"
#include "Shared/AppCore/Sources/Domain/SpeakerPlaybackWarning.h"

namespace jorvale {
namespace {

// Every named enumeration of the domain: each case keeps its number, its text and its place, and the
// shared coding (text, printing, hashing, order, JSON) agrees with it.
template <typename T>
class RawEnumTest : public ::testing::Test {};

using RawEnums = ::testing::Types<AppLifecycle, AudioApplicationActivity, AudioDriverKind, AudioDriverStatus::Phase,
                                  AudioFailure::Kind, AudioPeerAvailability, AudioPeerPlatform, AudioPermissionWait,
                                  AudioPhase, AudioPlatform, AudioRouteChange, AudioSystemStopCause, AudioUseMode,
                                  ConnectionPhase, MicrophonePermission, MobileFormFactor, SpeakerPlaybackWarning>;
TYPED_TEST_SUITE(RawEnumTest, RawEnums);

// The index in allCases serves as the expected number and as the position in kCaseNames, so
// reordering cases in one place but not the other fails. With three cases the values must be 0, 1
// and 2.
TYPED_TEST(RawEnumTest, EveryCaseRoundTripsThroughItsTextPrintingHashingAndJSON) {
    using T = TypeParam;
    const auto& cases = T::allCases();
    EXPECT_EQ(cases.size(), T::kCaseNames.size());
    std::set<std::string> texts;
    std::unordered_set<T> hashed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const T value = cases[i];
        SCOPED_TRACE(std::string(value.rawValue()));
        EXPECT_EQ(static_cast<std::size_t>(value.value()), i) << "declaration order";
        EXPECT_EQ(value.rawValue(), T::kCaseNames[i]);
        EXPECT_EQ(T::fromRawValue(value.rawValue()), value);
        std::ostringstream printed;
        printed << value;
        EXPECT_EQ(printed.str(), value.rawValue());
        // Types without the JSON coding skip this block at compile time; without `if constexpr`
        // the conversion would have to compile for them too.
        if constexpr (IsJSONRawEnum<T>) {
            const nlohmann::json coded = value;
            EXPECT_EQ(coded, std::string(value.rawValue()));
            EXPECT_EQ(coded.get<T>(), value);
        }
        // Comparing neighbours is enough, as a strict order carries over to cases further apart.
        if (i > 0) {
            EXPECT_LT(cases[i - 1], value);
        }
        texts.insert(std::string(value.rawValue()));
        hashed.insert(value);
    }
    // A set drops duplicates, so two cases with one text, or two that compare equal, make it
    // smaller than the case list.
    EXPECT_EQ(texts.size(), cases.size()) << "texts are distinct";
    EXPECT_EQ(hashed.size(), cases.size());
    EXPECT_EQ(T::fromRawValue(""), std::nullopt);
    // Text is matched exactly and not trimmed: a valid name with one trailing space is refused.
    EXPECT_EQ(T::fromRawValue(std::string(cases[0].rawValue()) + " "), std::nullopt);
}

// A value that is no string and a string that names no case give different messages, and both
// contain the type's name. "Microphone" fails because of its capital letter.
TEST(RawEnumJSONTest, RefusesOtherTypesAndTextsWithTheTypesName) {
    struct Row {
        const char* name;
        nlohmann::json json;
        std::string message;
    };
    const Row rows[] = {
        {"number", 1, "AudioUseMode is coded as a string"},
        {"null", nullptr, "AudioUseMode is coded as a string"},
        {"other case", "Microphone", "Cannot initialize AudioUseMode from invalid String value Microphone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            (void)row.json.get<AudioUseMode>();
            // Reached only when decoding did not throw; without it a wrongly accepted value would
            // pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const DataCorruptedError& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

} // namespace
} // namespace jorvale
