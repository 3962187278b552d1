// The route's values: event lines, journal records, targets, the restoration rule and the session steps
// with their traces.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "Platform/Foundation/UUID.h"

#include "Tests/Routing/RouteTraceCapture.h"
#include "Shared/Routing/OutputRouteLease.h"
#include "Shared/Routing/OutputRouteRecord.h"
#include "Shared/Routing/OutputRouteSession.h"
#include "Shared/Routing/RouteHelperEvent.h"
#include "Shared/Routing/SpeakerRouteTarget.h"

namespace jorvale {
namespace {

// Both lines are compared as exact text, so the key order (kind before message), the missing
// whitespace and the unescaped UTF-8 characters are all part of the format. An absent message
// drops its key; it is not written as null.
TEST(RouteHelperEvent, EncodesOneCompactObjectAndLeavesOutAnAbsentMessage) {
    EXPECT_EQ((RouteHelperEvent{"prepared", std::nullopt}).encoded(), R"({"kind":"prepared"})");
    EXPECT_EQ((RouteHelperEvent{"error", "已有输出恢复进程，请先结束当前扬声器会话"}).encoded(),
              R"({"kind":"error","message":"已有输出恢复进程，请先结束当前扬声器会话"})");
}

// Reading is looser than writing: keys may come in either order, extra keys are skipped and a null
// message counts as absent. A message of the wrong type still rejects the whole line, not just
// that field. A kind such as "mystery" is kept as text, so sorting out unknown kinds is left to
// the caller.
TEST(RouteHelperEvent, DecodesOnlyObjectsWithATextKind) {
    struct Row {
        const char* line;
        std::optional<RouteHelperEvent> expected;
    };
    const Row rows[] = {
        {R"({"kind":"active"})", RouteHelperEvent{"active", std::nullopt}},
        {R"({"message":"m","kind":"outputChanged"})", RouteHelperEvent{"outputChanged", "m"}},
        {R"({"kind":"restored","message":null,"extra":1})", RouteHelperEvent{"restored", std::nullopt}},
        {R"({"kind":"mystery"})", RouteHelperEvent{"mystery", std::nullopt}},
        {R"({"message":"m"})", std::nullopt},
        {R"({"kind":7})", std::nullopt},
        {R"({"kind":"error","message":3})", std::nullopt},
        {R"(["kind","active"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The comparison is between optionals, so a bad line has to come back as nullopt. An
        // exception from decode would fail the row, unlike OutputRouteRecord::decode below, which
        // reports bad input by throwing.
        EXPECT_EQ(RouteHelperEvent::decode(row.line), row.expected);
    }
}

// The record has no optional part: with either UID missing there is no usable pair, so decode
// throws and never returns a half-filled record.
TEST(OutputRouteRecord, RoundTripsAndNeedsBothUIDs) {
    const OutputRouteRecord record{"BuiltInSpeakerDevice", "com.jorvale.speaker.device"};
    EXPECT_EQ(record.encoded(), R"({"originalUID":"BuiltInSpeakerDevice","targetUID":"com.jorvale.speaker.device"})");
    EXPECT_EQ(OutputRouteRecord::decode(record.encoded()), record);
    // One input for each way to be unusable: either key missing, a number where text belongs, an
    // array, JSON cut off after its brace, and empty text. Each must end in std::invalid_argument,
    // so a parser error of another type that escapes decode fails the row.
    for (const char* bad : {R"({"originalUID":"a"})", R"({"targetUID":"b"})", R"({"originalUID":1,"targetUID":"b"})",
                            "[]", "{", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(OutputRouteRecord::decode(bad), std::invalid_argument);
    }
}

// The UIDs are spelled out as literals so that a changed raw value shows up here. The lookup back
// from text is an exact, case-sensitive match: the upper-case spelling of the standard UID gives
// nullopt, not the standard target.
TEST(SpeakerRouteTarget, RawValuesAreTheDeviceUIDs) {
    EXPECT_EQ(rawValue(SpeakerRouteTarget::standard), "com.jorvale.speaker.device");
    EXPECT_EQ(rawValue(SpeakerRouteTarget::sharedMixTrial), "com.jorvale.speaker.write-mix-probe.device");
    EXPECT_EQ(speakerRouteTarget("com.jorvale.speaker.device"), SpeakerRouteTarget::standard);
    EXPECT_EQ(speakerRouteTarget("com.jorvale.speaker.write-mix-probe.device"), SpeakerRouteTarget::sharedMixTrial);
    EXPECT_EQ(speakerRouteTarget("COM.JORVALE.SPEAKER.DEVICE"), std::nullopt);
}

TEST(OutputRouteLease, RestorationUIDFollowsTheRecordThenTheBestHardwareOutput) {
    const std::string target = "com.jorvale.speaker.device";
    // After the UID, the first flag is set just for the built-in output and the second for the
    // built-in and USB outputs. The speaker and the aggregate have neither, which keeps them out
    // of the fallback choice.
    const OutputRouteDevice speaker{target, false, false};
    const OutputRouteDevice builtIn{"BuiltIn", true, true};
    const OutputRouteDevice usbB{"usb-b", false, true};
    const OutputRouteDevice usbA{"usb-a", false, true};
    const OutputRouteDevice aggregate{"aggregate", false, false};
    struct Row {
        const char* name;
        std::string original;
        std::string current;
        std::vector<OutputRouteDevice> devices;
        std::optional<std::string> expected;
    };
    // The checks run in order. If the current output is no longer the target, nothing is restored,
    // even with the original present. Next comes the recorded original, virtual or not, if it is
    // in the list. Otherwise a hardware output is chosen, the built-in one first and then the
    // smallest UID: with usb-b listed before usb-a the answer is still usb-a, so list order does
    // not matter. An original equal to the target counts as gone, since restoring to it would
    // change nothing.
    const Row rows[] = {
        {"output already moved away", "BuiltIn", "usb-a", {speaker, builtIn, usbA}, std::nullopt},
        {"original present", "usb-b", target, {speaker, builtIn, usbB}, "usb-b"},
        {"original is a virtual device", "aggregate", target, {speaker, aggregate, builtIn}, "aggregate"},
        {"original gone: built-in first", "gone", target, {usbA, speaker, builtIn}, "BuiltIn"},
        {"no built-in: smallest UID", "gone", target, {usbB, speaker, usbA}, "usb-a"},
        {"only virtual devices", "gone", target, {speaker, aggregate}, std::nullopt},
        {"original names the target", target, target, {speaker, usbB}, "usb-b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OutputRouteLease::restorationUID({row.original, target}, row.current, row.devices), row.expected);
    }
}

// Each row starts a session directly in the phase `from`, runs one step through routeTrace and
// checks both the phase reached and the single trace record written. Starting in the middle of the
// life cycle keeps a row independent of the steps that would normally lead there.
TEST(OutputRouteSession, StepsMoveThePhaseAndTraceTheirOutcome) {
    using Phase = OutputRouteSession::Phase;
    struct Row {
        const char* name;
        Phase from;
        std::function<void(OutputRouteSession&)> step;
        Phase to;
        StateTraceOutcome outcome;
        const char* reason;
    };
    // Builds a step for one UID. The returned lambda keeps only the pointer, which stays valid
    // because the callers pass string literals.
    auto observed = [](const char* uid) {
        return [uid](OutputRouteSession& s) {
            routeTrace(s, "output.observed", StateTraceFrequency::frequent,
                       [&](OutputRouteSession& t) { return t.outputObserved(uid); });
        };
    };
    // routeTrace hands back what the traced step returned, so the answer given to the caller is
    // checked here, next to the phase and trace checks in the loop.
    auto activate = [](const char* uid, Activation expected) {
        return [uid, expected](OutputRouteSession& s) {
            auto answer = routeTrace(s, "activate.request", StateTraceFrequency::control,
                                     [&](OutputRouteSession& t) { return t.activateRequest(uid); });
            EXPECT_EQ(answer, expected);
        };
    };
    // This step returns nothing to routeTrace, while `end` returns the result of restoreEnded().
    // The rows show the difference when the phase stays put: a repeated stop is traced as
    // accepted, a repeated end as ignored.
    auto stop = [](OutputRouteSession& s) {
        routeTrace(s, "stop.request", StateTraceFrequency::control, [](OutputRouteSession& t) { t.beginRestoring(); });
    };
    auto end = [](OutputRouteSession& s) {
        routeTrace(s, "restore.end", StateTraceFrequency::control,
                   [](OutputRouteSession& t) { return t.restoreEnded(); });
    };
    const char* target = "com.jorvale.speaker.device";
    // A changed phase is traced as a transition with an empty reason. The session is prepared with
    // "prepared-uid", so activating with "other" answers changed and goes straight to restoring
    // without passing through activating. Once active, the expected output is the target: seeing
    // it again is ignored, and seeing "other" starts the restoration.
    const std::vector<Row> rows = {
        {"observed while prepared", Phase::prepared, observed("other"), Phase::prepared, StateTraceOutcome::ignored,
         "guardOrDuplicate"},
        {"observed target while active", Phase::active, observed(target), Phase::active, StateTraceOutcome::ignored,
         "guardOrDuplicate"},
        {"observed other while active", Phase::active, observed("other"), Phase::restoring,
         StateTraceOutcome::transition, ""},
        {"activate with the prepared output", Phase::prepared, activate("prepared-uid", Activation::proceed),
         Phase::activating, StateTraceOutcome::transition, ""},
        {"activate after a change", Phase::prepared, activate("other", Activation::changed), Phase::restoring,
         StateTraceOutcome::transition, ""},
        {"activate while active", Phase::active, activate("prepared-uid", Activation::ignore), Phase::active,
         StateTraceOutcome::accepted, ""},
        {"stop while restoring", Phase::restoring, stop, Phase::restoring, StateTraceOutcome::accepted, ""},
        {"stop when finished", Phase::finished, stop, Phase::finished, StateTraceOutcome::accepted, ""},
        {"restore end", Phase::restoring, end, Phase::finished, StateTraceOutcome::transition, ""},
        {"restore end twice", Phase::finished, end, Phase::finished, StateTraceOutcome::ignored, "guardOrDuplicate"},
    };
    // Created before the loop, so records written earlier in this process lie behind its mark and
    // do not count towards the first row.
    testing::RouteTraceCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A run of its own per row, so that repeated frequent steps are not folded into one record.
        const std::string run = UUID::random().uuidString();
        ::setenv("JORVALE_TRACE_ROUTE_ID", run.c_str(), 1);
        // The run ID is already in the environment when the session is built and stepped, because
        // the record's connectionID is expected to equal it.
        OutputRouteSession session{row.from, "prepared-uid", SpeakerRouteTarget::standard};
        row.step(session);
        EXPECT_EQ(session.phase, row.to);
        // The records are copied out before the mark moves; after reset() they would no longer be
        // found. The mark moves before the checks so that the next row sees its own record alone.
        auto records = capture.records("route.helper");
        capture.reset();
        // Has to stop the test on failure, since the lines below index records[0].
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].from, OutputRouteSession::name(row.from));
        EXPECT_EQ(records[0].to, OutputRouteSession::name(row.to));
        EXPECT_EQ(records[0].outcome, row.outcome);
        EXPECT_EQ(records[0].reason, row.reason);
        EXPECT_EQ(records[0].context.connectionID, run);
    }
    ::unsetenv("JORVALE_TRACE_ROUTE_ID");
}

} // namespace
} // namespace jorvale
