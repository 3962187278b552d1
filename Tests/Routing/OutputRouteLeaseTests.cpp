// The lease against a scripted audio system: journal first, then the switch; the confirmation and
// restoration windows on a manual clock; the user's changes; damaged journals.

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/ManualClock.h"
#include "Tests/Routing/RouteTraceCapture.h"
#include "Shared/Routing/OutputRouteLease.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

// Has to match the device that SpeakerRouteTarget::standard stands for, since the tests expect
// activate() to select this UID.
constexpr const char* kSpeaker = "com.jorvale.speaker.device";

// What the scripted audio system holds and how it misbehaves.
struct ScriptedAudio {
    // The flags after the UID mark the built-in output and real hardware. The speaker has neither,
    // so it can't be picked as a fallback.
    std::vector<OutputRouteDevice> devices{{"BuiltIn", true, true}, {"usb", false, true}, {kSpeaker, false, false}};
    std::string current = "BuiltIn";
    std::vector<std::string> switches;   // every setOutput, in order
    bool ignoresSwitches = false;        // answers but keeps the old output
    std::optional<std::string> redirect; // a switch selects this device instead
    // Runs before each read of the default output with the read's number (1-based).
    std::function<void(int)> beforeRead;
    int reads = 0;
    // Not owned. It has to be set before a lease waits, because the observation advances it
    // without a check.
    platform::ManualClock* clock = nullptr;
    int waits = 0;
};

// The lease owns the backend, but its state is shared with the test, which can therefore change
// the script and inspect the switches while the lease is in use.
class ScriptedBackend final : public OutputRouteBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<ScriptedAudio> audio) : audio_(std::move(audio)) {}

    std::vector<OutputRouteDevice> outputDevices() override { return audio_->devices; }
    std::string currentOutputUID() override {
        ++audio_->reads;
        // The hook runs before the value is returned, so a change it makes to the current output
        // is already seen by this read.
        if (audio_->beforeRead) audio_->beforeRead(audio_->reads);
        return audio_->current;
    }
    // An unknown UID throws before it is recorded, so the switches list holds requests for
    // existing devices, including those then ignored or redirected. Ignoring takes precedence over
    // redirecting.
    void setOutput(const std::string& uid) override {
        auto& d = audio_->devices;
        if (std::none_of(d.begin(), d.end(), [&](const OutputRouteDevice& x) { return x.uid == uid; })) {
            throw std::runtime_error("no such device");
        }
        audio_->switches.push_back(uid);
        if (!audio_->ignoresSwitches) audio_->current = audio_->redirect.value_or(uid);
    }
    std::unique_ptr<DefaultOutputObservation> observeDefaultOutput() override {
        struct Observation final : DefaultOutputObservation {
            std::shared_ptr<ScriptedAudio> audio;
            // Moves the manual clock by the full timeout and reports no change. The windows thus
            // run out without real sleeping, and the lease has to read the output itself to notice
            // a switch.
            bool wait(Duration timeout) override {
                ++audio->waits;
                audio->clock->advance(timeout);
                return false;
            }
        };
        auto observation = std::make_unique<Observation>();
        observation->audio = audio_;
        return observation;
    }

private:
    std::shared_ptr<ScriptedAudio> audio_;
};

class LeaseTest : public ::testing::Test {
protected:
    LeaseTest() {
        audio->clock = &clock;
    }

    // Leases made here have separate backends but share the audio state, journal path and clock. A
    // later lease therefore knows an earlier one's work only from the journal, as after a restart.
    // The confirmation and restoration window is one second.
    OutputRouteLease lease() {
        return OutputRouteLease(std::make_unique<ScriptedBackend>(audio), journal, Duration::seconds(1),
                                SpeakerRouteTarget::standard, &clock);
    }
    void writeJournal(const std::string& contents) {
        std::filesystem::create_directories(journal.parent_path());
        // The temporary stream closes at the end of this statement, so the contents are on disk
        // before a lease reads them.
        std::ofstream(journal) << contents;
    }
    // A missing file gives an empty string.
    std::string readJournal() {
        std::ifstream in(journal);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // "event from>to outcome" of the lease's records since the test began.
    std::vector<std::string> traces() { return capture.lines("route.lease"); }
    template <typename F>
    std::string failureOf(F&& operation) {
        // The marker returned on success is not empty, so an exception with an empty message can't
        // be mistaken for success.
        try {
            operation();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "<no failure>";
    }

    testing::TemporaryFolder folder;
    // Initialized from folder, which therefore has to be declared first. The two subdirectories
    // don't exist at the start, so activate() has to create them.
    std::filesystem::path journal = folder.path() / "Jorvale" / "OutputRoute" / "lease.json";
    platform::ManualClock clock{Instant::fromNanoseconds(1'000'000'000)};
    std::shared_ptr<ScriptedAudio> audio = std::make_shared<ScriptedAudio>();
    testing::RouteTraceCapture capture;
};

TEST_F(LeaseTest, RecoverWithoutAJournalChangesNothing) {
    lease().recover();
    EXPECT_TRUE(audio->switches.empty());
    EXPECT_EQ(traces(), (std::vector<std::string>{"recover.begin requested>recovering begin",
                                                  "journal.absent idle>idle ignored",
                                                  "recover.end recovering>restored end"}));
}

// The order matters if the process dies midway: with the journal written first, a later recover()
// can still find the original output. Written after the switch, it could be missing while the
// speaker is already the default.
TEST_F(LeaseTest, ActivateWritesTheJournalBeforeTheSwitchAndRecoverRestoresIt) {
    audio->beforeRead = [&](int read) {
        // By the read after the journal write the journal must already be on disk.
        if (read == 2) {
            EXPECT_TRUE(std::filesystem::exists(journal));
        }
        if (read == 1) {
            EXPECT_FALSE(std::filesystem::exists(journal));
        }
    };
    auto l = lease();
    l.activate();
    EXPECT_EQ(audio->current, kSpeaker);
    EXPECT_EQ(OutputRouteRecord::decode(readJournal()), (OutputRouteRecord{"BuiltIn", kSpeaker}));
    // Read and write for the owner, nothing for others. The mask leaves out special bits such as
    // set-user-ID.
    EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    audio->beforeRead = nullptr;
    l.recover();
    EXPECT_EQ(audio->current, "BuiltIn");
    EXPECT_FALSE(std::filesystem::exists(journal));
    // activate() runs a full recovery pass of its own before it records anything, hence the first
    // recover.begin and recover.end. The second pair comes from the explicit call, which finds a
    // journal and so logs no journal.absent.
    EXPECT_EQ(traces(), (std::vector<std::string>{
                            "activate.begin idle>preparing begin", "recover.begin requested>recovering begin",
                            "journal.absent idle>idle ignored", "recover.end recovering>restored end",
                            "journal.persisted preparing>recorded transition", "activate.end preparing>active transition",
                            "recover.begin requested>recovering begin", "recover.end recovering>restored end"}));
}

// recover() leaves the output alone unless the speaker is still the default. Otherwise it takes
// the recorded original if present, even one that isn't hardware, then the built-in output, then
// the hardware device with the smallest UID. With none of these it fails and keeps the journal for
// another try.
TEST_F(LeaseTest, RecoverChoosesWhatToRestore) {
    struct Row {
        const char* name;
        std::string current;
        std::string journalOriginal;
        std::vector<OutputRouteDevice> devices;
        std::vector<std::string> switches;
        std::string failure; // empty: success
        bool journalKept;
    };
    const OutputRouteDevice speaker{kSpeaker, false, false};
    // Device order is chosen to rule out a first-match pick: BuiltIn comes last when it should win
    // as fallback, and usb-b stands before usb-a.
    const std::vector<Row> rows = {
        {"user already moved away", "usb", "BuiltIn", {{"BuiltIn", true, true}, {"usb", false, true}, speaker}, {}, "",
         false},
        {"original back", kSpeaker, "usb", {{"BuiltIn", true, true}, {"usb", false, true}, speaker}, {"usb"}, "", false},
        {"original gone: built-in", kSpeaker, "gone", {{"usb", false, true}, speaker, {"BuiltIn", true, true}},
         {"BuiltIn"}, "", false},
        {"no built-in: smallest UID", kSpeaker, "gone", {{"usb-b", false, true}, {"usb-a", false, true}, speaker},
         {"usb-a"}, "", false},
        {"original is an aggregate", kSpeaker, "agg", {{"agg", false, false}, speaker, {"BuiltIn", true, true}},
         {"agg"}, "", false},
        {"no hardware at all", kSpeaker, "gone", {speaker, {"agg", false, false}}, {}, "没有可恢复的硬件输出设备", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        audio->current = row.current;
        audio->devices = row.devices;
        // The audio state is shared by the rows, so an earlier row's switches would otherwise
        // count for this one.
        audio->switches.clear();
        writeJournal(OutputRouteRecord{row.journalOriginal, kSpeaker}.encoded());
        auto l = lease();
        EXPECT_EQ(failureOf([&] { l.recover(); }), row.failure.empty() ? "<no failure>" : row.failure);
        EXPECT_EQ(audio->switches, row.switches);
        EXPECT_EQ(std::filesystem::exists(journal), row.journalKept);
        // The failing row leaves its journal behind. Removing a path that doesn't exist is no
        // error, so the other rows can run this too.
        std::filesystem::remove(journal);
    }
}

TEST_F(LeaseTest, ARestoreTheSystemIgnoresTimesOutAfterTheWindowAndKeepsTheJournal) {
    audio->current = kSpeaker;
    // The request is still recorded, but the default output stays on the speaker, so the lease
    // keeps polling until its window closes.
    audio->ignoresSwitches = true;
    writeJournal(OutputRouteRecord{"BuiltIn", kSpeaker}.encoded());
    const Instant start = clock.now();
    EXPECT_EQ(failureOf([&] { lease().recover(); }), "等待 Mac 恢复实际输出超时");
    // One request, then waits of 25 ms until the second is over.
    EXPECT_EQ(audio->switches, std::vector<std::string>{"BuiltIn"});
    EXPECT_EQ(clock.now() - start, Duration::seconds(1));
    // 40 waits of 25 ms make up the 1,000 ms window exactly.
    EXPECT_EQ(audio->waits, 40);
    EXPECT_TRUE(std::filesystem::exists(journal));
    // The recoveryRequired state goes with the kept journal: a later recover() can try again.
    EXPECT_EQ(traces().back(), "recover.end recovering>recoveryRequired failed");
}

// Code 2 means the speaker is missing, 3 that no original can be named, and 1 that the output
// changed or the switch was not confirmed. No row leaves a journal, and none asks for a switch
// back: after a redirect to usb the output stays there.
TEST_F(LeaseTest, ActivationFailures) {
    struct Row {
        const char* name;
        std::function<void(ScriptedAudio&)> arrange;
        std::string failure;
        int code;
        std::vector<std::string> switches;
        bool journalKept;
        std::string currentAfter;
    };
    const std::vector<Row> rows = {
        {"virtual speaker missing",
         [](ScriptedAudio& a) { a.devices = {{"BuiltIn", true, true}}; },
         "未找到 TevraSpeaker.driver", 2, {}, false, "BuiltIn"},
        {"speaker already default and no hardware",
         [](ScriptedAudio& a) {
             a.devices = {{kSpeaker, false, false}, {"agg", false, false}};
             a.current = kSpeaker;
         },
         "没有可恢复的原输出", 3, {}, false, kSpeaker},
        {"user switched between the two reads",
         [](ScriptedAudio& a) {
             a.beforeRead = [&a](int read) {
                 // The first read returned BuiltIn as the original; the second finds usb. The
                 // lease gives up before requesting a switch, so the user's choice stands.
                 if (read == 2) a.current = "usb";
             };
         },
         "Mac 输出已被手动切换", 1, {}, false, "usb"},
        {"a third device takes over during the confirmation",
         [](ScriptedAudio& a) { a.redirect = "usb"; },
         "未确认虚拟扬声器成为默认输出", 1, {kSpeaker}, false, "usb"},
        {"the system keeps the old output",
         [](ScriptedAudio& a) { a.ignoresSwitches = true; },
         "未确认虚拟扬声器成为默认输出", 1, {kSpeaker}, false, "BuiltIn"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state drops the previous row's hook, redirect and read count. The fixture
        // connected the clock only to the first one, so it is set again, and the lease is created
        // afterwards because its backend takes the current pointer.
        audio = std::make_shared<ScriptedAudio>();
        audio->clock = &clock;
        row.arrange(*audio);
        auto l = lease();
        int code = 0;
        std::string failure;
        try {
            l.activate();
        } catch (const RouteError& error) {
            code = error.code();
            failure = error.what();
            EXPECT_EQ(error.domain(), "TevraSpeaker.Route");
        }
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(audio->switches, row.switches);
        EXPECT_EQ(std::filesystem::exists(journal), row.journalKept);
        EXPECT_EQ(audio->current, row.currentAfter);
        EXPECT_EQ(traces().back(), "activate.end preparing>failed failed");
        std::filesystem::remove(journal);
        // Without this, a row that logged nothing could pass on the last line of the row before
        // it.
        capture.reset();
    }
}

// The speaker can't be its own original, so the hardware rule used by recover() applies: no
// built-in device exists, and usb-a sorts before usb-b although it is listed later.
TEST_F(LeaseTest, TheSpeakerAlreadyDefaultRecordsTheBestHardwareOutputAsTheOriginal) {
    audio->devices = {{"usb-b", false, true}, {kSpeaker, false, false}, {"usb-a", false, true}};
    audio->current = kSpeaker;
    lease().activate();
    EXPECT_EQ(OutputRouteRecord::decode(readJournal()).originalUID, "usb-a");
    // The switch is requested once even though the speaker is already the default.
    EXPECT_TRUE(audio->switches == std::vector<std::string>{kSpeaker});
}

// Without a readable original, recover() falls back on the hardware rule if the speaker is the
// default and otherwise switches nothing. Either way it ends as restored, so damaged contents
// don't block later use.
TEST_F(LeaseTest, ADamagedJournalIsMovedAsideAndTheHardwareRuleStillRestores) {
    struct Row {
        const char* name;
        std::string current;
        std::vector<std::string> switches;
    };
    const Row rows[] = {
        {"speaker is the default", kSpeaker, {"BuiltIn"}},
        {"user already moved away", "usb", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        audio->current = row.current;
        audio->switches.clear();
        // JSON cut off after the key, so no original can be read from it.
        writeJournal("{\"originalUID\":");
        lease().recover();
        EXPECT_EQ(audio->switches, row.switches);
        EXPECT_FALSE(std::filesystem::exists(journal));
        // The damaged text is kept unchanged beside the journal. In the second row this file
        // already exists from the first, and the move still has to succeed.
        std::ifstream aside(journal.string() + ".unreadable");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{\"originalUID\":");
        auto lines = traces();
        // Searched for anywhere in the trace, since its position among the other records is not
        // part of the test.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "journal.unreadable recovering>recovering rejected"), lines.end());
        EXPECT_EQ(lines.back(), "recover.end recovering>restored end");
        // Needed for the search above: the first row's unreadable record would otherwise satisfy
        // the second row.
        capture.reset();
    }
}

} // namespace
} // namespace jorvale
