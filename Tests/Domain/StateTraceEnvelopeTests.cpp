/*
 * Pins the one-line JSON text of a trace envelope from both sides: the bytes the writer gives, and
 * what the decoder takes or refuses. sampleEnvelope and kSampleLine are one value as object and as
 * text, so writer tests change the object and search the output, while decoder tests cut or
 * replace pieces of the text. Round trips join the two sides. Editing the sample means editing
 * both forms and the pieces searched for below.
 */
#include "Shared/AppCore/Sources/Domain/StateTraceEnvelope.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Foundation/CanonicalJSON.h"

namespace jorvale {
namespace {

// This value lies above the signed 64-bit range and has no exact double, so a counter passed
// through either type would come back changed.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

StateTraceRecord sampleRecord() {
    return StateTraceRecord("app.control", "intent.toggleAudio", "a", "b", StateTraceOutcome::transition, "",
                            StateTraceContext(), {}, StateTraceFrequency::control, std::nullopt);
}

// Values go by position: run ID, process ID, sequence, wall time, monotonic time, aggregated
// events, record. A double holds the .25 exactly, so the expected text has no rounding tail.
StateTraceEnvelope sampleEnvelope(StateTraceRecord record = sampleRecord()) {
    return StateTraceEnvelope{"R", 42, 7, 1767000000.25, 123, 1, std::move(record)};
}

// Keys are sorted in the envelope and in the record, with no spaces. The malformed cases are edits
// of this text, so it must be defined above them.
const std::string kSampleLine =
    R"({"aggregatedEvents":1,"monotonicNS":123,"processID":42,"record":{"context":{},"event":"intent.toggleAudio",)"
    R"("fields":{},"frequency":"control","from":"a","machine":"app.control","outcome":"transition","reason":"",)"
    R"("to":"b"},"runID":"R","sequence":7,"wallTime":1767000000.25})";

// Decode refuses a line that lacks reason, context or fields, so the writer has to put out {} and
// "" for empty ones.
TEST(StateTraceEnvelope, WritesMembersSortedWithEmptyContextFieldsAndReason) {
    EXPECT_EQ(sampleEnvelope().canonicalJSON(), kSampleLine);
    EXPECT_EQ(sampleEnvelope().canonicalLine(), kSampleLine + "\n");
}

// Compares two ways to the same bytes: the envelope's own writer and the general writer run over
// toJSON(). The inputs are those where they could part: unsorted keys, control characters, a
// quote, a slash, non-ASCII text and full-range counters. The random UUID does no harm, since both
// sides read one envelope.
TEST(StateTraceEnvelope, DirectWriterMatchesCanonicalWriterOfTheJSONTree) {
    StateTraceRecord record("pipeline.job", "worker.failed", "running/1", "stopping\n", StateTraceOutcome::cancelled,
                            "why\"", StateTraceContext(UUID::random(), "conn/1", 5),
                            {{"z", "麦克风"}, {"A", "\x01"}, {"a", ""}}, StateTraceFrequency::frequent, 0);
    const StateTraceEnvelope envelope{"run", -3, kMax, 0.1, kMax, kMax, record};
    EXPECT_EQ(envelope.canonicalJSON(), CanonicalJSON::write(envelope.toJSON()));
}

TEST(StateTraceEnvelope, OccurrencesWrittenOnlyWhenPresent) {
    StateTraceRecord record = sampleRecord();
    EXPECT_EQ(sampleEnvelope(record).canonicalJSON().find("occurrences"), std::string::npos);
    // Zero is a present value and must be written; absence is std::nullopt alone. The text
    // searched for also fixes the sorted place between machine and outcome.
    record.occurrences = 0;
    EXPECT_NE(sampleEnvelope(record).canonicalJSON().find(R"("machine":"app.control","occurrences":0,"outcome")"),
              std::string::npos);
}

TEST(StateTraceEnvelope, ContextMembersSortedAndTextual) {
    const auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    StateTraceRecord record = sampleRecord();
    record.context = StateTraceContext(id, "peer-1", 0);
    EXPECT_NE(sampleEnvelope(record).canonicalJSON().find(
                  R"("context":{"connectionID":"peer-1","epoch":"0","operationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
              std::string::npos);
    // Absent members are dropped rather than written as null. Epoch is text in quotes, so its
    // twenty digits survive readers that hold numbers as doubles.
    record.context = StateTraceContext(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(sampleEnvelope(record).canonicalJSON().find(R"("context":{"epoch":"18446744073709551615"})"),
              std::string::npos);
}

TEST(StateTraceEnvelope, EscapesTextAndStaysOnOneLine) {
    StateTraceRecord record = sampleRecord();
    record.reason = "a/b\"c\nd";
    record.fields = {{"detail", "已连接\t/"}};
    const std::string line = sampleEnvelope(record).canonicalLine();
    // In a raw literal \n is a backslash and an n, the two characters that must stand in place of
    // the newline. The slash is escaped as well.
    EXPECT_NE(line.find(R"("reason":"a\/b\"c\nd")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("fields":{"detail":"已连接\t\/"})"), std::string::npos) << line;
    // The first newline found is the last character, so the one inside reason was escaped and text
    // can be split at newlines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(StateTraceEnvelope, WritesLargestCountersAsTwentyDigitsAndReadsThemBack) {
    StateTraceEnvelope envelope = sampleEnvelope();
    envelope.sequence = kMax;
    envelope.monotonicNS = kMax;
    envelope.aggregatedEvents = kMax;
    envelope.processID = std::numeric_limits<std::int64_t>::min();
    envelope.record.occurrences = kMax;
    const std::string line = envelope.canonicalJSON();
    EXPECT_NE(line.find(R"("sequence":18446744073709551615)"), std::string::npos);
    EXPECT_NE(line.find(R"("processID":-9223372036854775808)"), std::string::npos);
    EXPECT_EQ(StateTraceEnvelope::decode(line), envelope);
}

TEST(StateTraceEnvelope, FieldOrderDoesNotChangeTheLine) {
    StateTraceRecord first = sampleRecord();
    StateTraceRecord second = sampleRecord();
    first.fields.emplace("b", "2");
    first.fields.emplace("a", "1");
    second.fields.emplace("a", "1");
    second.fields.emplace("b", "2");
    EXPECT_EQ(sampleEnvelope(first).canonicalLine(), sampleEnvelope(second).canonicalLine());
}

TEST(StateTraceEnvelope, NonFiniteWallTimeCannotBeEncoded) {
    for (double wallTime : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        StateTraceEnvelope envelope = sampleEnvelope();
        envelope.wallTime = wallTime;
        EXPECT_THROW((void)envelope.canonicalJSON(), StateTraceCodingError);
    }
}

TEST(StateTraceEnvelope, RoundTripsThroughItsLine) {
    StateTraceRecord record("connection.attempt", "transport.lost", "ready",
                            "reconnecting(AudioDomain.ConnectionAttemptMachine.RecoveryStage.waiting)",
                            StateTraceOutcome::transition, "recoverable", StateTraceContext(UUID::random(), "c", 9),
                            {{"path", "lan"}, {"说明", "a/b"}}, StateTraceFrequency::frequent, 3);
    StateTraceEnvelope envelope{UUID::random().uuidString(), 4242, 10, 1767000000.123456, 99, 4, record};
    // canonicalLine ends in a newline, so decode has to accept one at the end; a second envelope
    // after it is refused, as the TwoLines case shows.
    EXPECT_EQ(StateTraceEnvelope::decode(envelope.canonicalLine()), envelope);
    EXPECT_EQ(StateTraceEnvelope::fromJSON(envelope.toJSON()), envelope);
}

// A line read back and written again must give the same bytes, also for wall times whose text could be
// read as an integer of another value of the same double.
TEST(StateTraceEnvelope, RewritingADecodedLineGivesTheSameBytes) {
    for (const char* wallTime : {"-0.0", "-0", "0", "1767000000", "1767000000.5", "1e+16"}) {
        SCOPED_TRACE(wallTime);
        std::string line = kSampleLine;
        // 13 is the length of 1767000000.25, so the number is swapped whole.
        line.replace(line.find("1767000000.25"), 13, wallTime);
        const std::string canonical = StateTraceEnvelope::decode(line).canonicalLine();
        EXPECT_EQ(StateTraceEnvelope::decode(canonical).canonicalLine(), canonical);
    }
}

TEST(StateTraceEnvelope, ReadsMembersByKeyInAnyOrderAndIgnoresUnknownOnes) {
    const std::string text =
        R"({"wallTime":5,"extra":[1,2],"record":{"to":"b","reason":"","outcome":"ended","future":1,)"
        R"("machine":"m","from":"a","frequency":"control","fields":{},"event":"e","context":{"epoch":null,"x":1}},)"
        R"("runID":"R","sequence":1,"processID":1,"monotonicNS":2,"aggregatedEvents":1})";
    // "ended" is no outcome: the whole envelope fails.
    EXPECT_THROW(StateTraceEnvelope::decode(text), StateTraceCodingError);
    std::string valid = text;
    // Ended becomes end and the rest of the text stays as it was, so the refusal above came from
    // that one word.
    valid.replace(valid.find("ended"), 5, "end");
    const StateTraceEnvelope envelope = StateTraceEnvelope::decode(valid);
    EXPECT_EQ(envelope.wallTime, 5.0);
    EXPECT_EQ(envelope.record.outcome, StateTraceOutcome::end);
    // A null epoch counts as absent and the unknown x is skipped, which leaves an empty context.
    EXPECT_EQ(envelope.record.context, StateTraceContext());
    EXPECT_EQ(envelope.record.occurrences, std::nullopt);
}

TEST(StateTraceEnvelope, NullOccurrencesDecodesAsAbsent) {
    std::string line = kSampleLine;
    line.replace(line.find(R"("outcome")"), 0, R"("occurrences":null,)");
    EXPECT_EQ(StateTraceEnvelope::decode(line).record.occurrences, std::nullopt);
}

struct MalformedCase {
    const char* name;
    // Text to look for in kSampleLine. When it is empty, replace is the whole input instead.
    std::string find;
    std::string replace;
};

class StateTraceEnvelopeMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(StateTraceEnvelopeMalformed, FailsWithAClearError) {
    std::string line = kSampleLine;
    const auto& param = GetParam();
    if (!param.find.empty()) {
        const auto at = line.find(param.find);
        // A piece that no longer occurs stops the case here and is named in the message, before
        // replace would throw std::out_of_range for npos.
        ASSERT_NE(at, std::string::npos) << param.find;
        line.replace(at, param.find.size(), param.replace);
    } else {
        line = param.replace;
    }
    try {
        (void)StateTraceEnvelope::decode(line);
        FAIL() << "decoded: " << line;
    } catch (const StateTraceCodingError& error) {
        // Other exception types are not caught and fail the test, so parser errors have to arrive
        // as this one.
        EXPECT_NE(std::string(error.what()).find("state trace JSON"), std::string::npos);
    }
}

// Limits are probed one step past the end: 9223372036854775808 is the signed maximum plus one,
// 18446744073709551616 the unsigned maximum plus one, and 1e400 is beyond a double. Deep nesting
// has to end in an error, not in an exhausted stack. MissingRecord renames the key to r and keeps
// the braces balanced, so the line still parses and the lack of record is what fails. The first
// member becomes part of the test name and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Lines, StateTraceEnvelopeMalformed,
    testing::Values(
        MalformedCase{"Empty", "", ""},
        MalformedCase{"NotJSON", "", "[TevraState] {}"},
        MalformedCase{"Truncated", "", kSampleLine.substr(0, kSampleLine.size() / 2)},
        MalformedCase{"TopLevelArray", "", "[1,2]"},
        MalformedCase{"TwoLines", "", kSampleLine + "\n" + kSampleLine},
        MalformedCase{"DeeplyNested", "", std::string(200'000, '[') + std::string(200'000, ']')},
        MalformedCase{"DeeplyNestedField", R"("fields":{})", "\"fields\":{\"k\":" + std::string(50'000, '[') +
                                                                std::string(50'000, ']') + "}"},
        MalformedCase{"InvalidUTF8", R"("runID":"R")", "\"runID\":\"\xFF\""},
        MalformedCase{"MissingRunID", R"("runID":"R",)", ""},
        MalformedCase{"MissingRecord", R"("record":{"context":{},"event":"intent.toggleAudio",)", R"("r":{"e":"",)"},
        MalformedCase{"MissingReason", R"("reason":"",)", ""},
        MalformedCase{"MissingContext", R"("context":{},)", ""},
        MalformedCase{"MissingFields", R"("fields":{},)", ""},
        MalformedCase{"UnknownOutcome", R"("transition")", R"("Transition")"},
        MalformedCase{"UnknownFrequency", R"("control")", R"("rare")"},
        MalformedCase{"ProcessIDAsString", R"("processID":42)", R"("processID":"42")"},
        MalformedCase{"ProcessIDTooLarge", R"("processID":42)", R"("processID":9223372036854775808)"},
        MalformedCase{"NegativeSequence", R"("sequence":7)", R"("sequence":-7)"},
        MalformedCase{"SequenceBeyond64Bits", R"("sequence":7)", R"("sequence":18446744073709551616)"},
        MalformedCase{"FractionalSequence", R"("sequence":7)", R"("sequence":7.5)"},
        MalformedCase{"NullMonotonic", R"("monotonicNS":123)", R"("monotonicNS":null)"},
        MalformedCase{"WallTimeAsString", R"("wallTime":1767000000.25)", R"("wallTime":"now")"},
        MalformedCase{"WallTimeOverflow", R"("wallTime":1767000000.25)", R"("wallTime":1e400)"},
        MalformedCase{"FieldValueNotText", R"("fields":{})", R"("fields":{"n":1})"},
        MalformedCase{"ContextNotObject", R"("context":{})", R"("context":[])"},
        MalformedCase{"EpochAsNumber", R"("context":{})", R"("context":{"epoch":5})"},
        MalformedCase{"NegativeOccurrences", R"("outcome")", R"("occurrences":-1,"outcome")"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace jorvale
