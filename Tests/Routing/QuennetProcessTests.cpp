// Quennet as a real process against a private audio server: the event lines, exit statuses, inspect
// document, lease lock, journal, crash recovery, heartbeats and the user's own output changes.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Helpers/Quennet/RouteHelperProgram.h"
#include "Platform/Foundation/ManualClock.h"
#include "Tests/Routing/RouteTestWorld.h"
#include "Tests/Routing/RouteTraceCapture.h"

namespace jorvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests compare these texts with the helper's "message" field as a whole. The second-helper
// test expects kLockHeld itself and the symbolic-link test expects any other text, so new wording
// has to reach both the helper and this constant.
constexpr const char* kLockHeld = "已有输出恢复进程，请先结束当前扬声器会话";
constexpr const char* kChangedWhileActive = "Mac 输出已被手动切换，已停止无线扬声器。";
constexpr const char* kChangedWhilePrepared = "准备期间 Mac 输出已被手动切换，请手动重新开启。";

// A file that can't be opened gives an empty string, because the iterator of a failed stream
// already equals the end. KillingTheWholeApplicationLeavesTheHelperToRestore can therefore poll a
// file that isn't there yet.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, since a test may plant a journal before any helper has made
// the lease folder. The stream is a temporary, closed at the end of its statement, so the contents
// are written out before the caller starts a process that reads them.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// The trace envelopes a helper wrote on standard error.
std::vector<json> traceLines(const std::string& text) {
    std::vector<json> records;
    std::size_t start = 0;
    // Only text ended by a line feed counts as a line. A last line cut short, as when a process
    // dies while writing, is dropped.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        // Moves on before the prefix check, so that the "continue" below can't find the same line
        // again.
        start = end + 1;
        const std::string prefix = "[TevraState] ";
        if (line.rfind(prefix, 0) != 0) continue;
        // With exceptions off, a broken payload becomes a discarded value that stays in the list.
        // Looking up "record" in it then throws, so a damaged trace line fails the test instead of
        // vanishing.
        records.push_back(json::parse(line.substr(prefix.size()), nullptr, false));
    }
    return records;
}

// GoogleTest builds a new fixture for each test, so each test has its own world. Rows inside one
// test share that world, which is why they have to leave the output, the journal and the faults in
// a state the next row can start from.
class QuennetTest : public ::testing::Test {
protected:
    // Returns without waiting for an event, so callers read "prepared" themselves before they
    // count on the lock being held or the original output being known.
    std::unique_ptr<HelperProcess> start(std::vector<std::string> arguments = {}, bool captureStandardError = false,
                                         std::vector<std::string> environment = {}) {
        HelperProcess::Options options;
        options.arguments = std::move(arguments);
        options.captureStandardError = captureStandardError;
        options.extraEnvironment = std::move(environment);
        return std::make_unique<HelperProcess>(world, options);
    }

    // A helper that is prepared and then active on the virtual speaker.
    std::unique_ptr<HelperProcess> startActive(std::vector<std::string> arguments = {}) {
        // The checks in this method are EXPECT rather than ASSERT, because GoogleTest's fatal
        // checks need a function that returns void. A helper that failed to start is still
        // returned, and the test goes on with it.
        auto helper = start(std::move(arguments));
        EXPECT_EQ(helper->nextKind(), "prepared");
        helper->line("activate");
        EXPECT_EQ(helper->nextKind(), "active");
        return helper;
    }

    // Lives in the fixture and so outlasts the helpers, which are locals of the test bodies and
    // refer to this world.
    RouteTestWorld world;
};

TEST_F(QuennetTest, InspectPrintsTheOutputInventoryWithoutTouchingTheLease) {
    // Reads the output to its end before asking for the exit status, so the document is complete
    // when it is compared.
    auto inspect = [&] {
        auto helper = start({"--inspect"});
        std::string document = helper->restOfOutput();
        EXPECT_EQ(helper->waitExit(), 0);
        return document;
    };
    const std::string document = inspect();
    // Sorted keys, no whitespace, no line feed; the microphone stand-in and the virtual devices are not
    // hardware, the headset is.
    auto parsed = json::parse(document);
    EXPECT_EQ(parsed["currentUID"], kBuiltInUID);
    // Each entry is compared as a whole object, so a device with an extra or missing key doesn't
    // match. The order of the list isn't checked here.
    std::vector<json> expected = {
        {{"builtIn", true}, {"hardware", true}, {"uid", kBuiltInUID}},
        {{"builtIn", false}, {"hardware", true}, {"uid", kHeadsetUID}},
        {{"builtIn", false}, {"hardware", false}, {"uid", kProbeUID}},
        {{"builtIn", false}, {"hardware", false}, {"uid", kSpeakerUID}},
    };
    for (const auto& device : expected) {
        EXPECT_NE(std::find(parsed["devices"].begin(), parsed["devices"].end(), device), parsed["devices"].end())
            << device.dump();
    }
    EXPECT_EQ(document.find(' '), std::string::npos);
    EXPECT_EQ(document.find('\n'), std::string::npos);
    // Checked on the raw text, because the parsed object sorts its keys itself and would hide a
    // different order in the output.
    EXPECT_EQ(document.rfind("{\"currentUID\":\"BuiltInSpeakerDevice\",\"devices\":[{\"builtIn\":true,\"hardware\":true,", 0), 0u)
        << document;
    // Has to come before the holder below starts, since a normal helper keeps its lock file in
    // this folder.
    EXPECT_FALSE(std::filesystem::exists(world.leaseFolder()));

    // It also works while another helper holds the lock.
    auto holder = start();
    ASSERT_EQ(holder->nextKind(), "prepared");
    // The same bytes are expected because a helper that is only prepared hasn't switched the
    // output, so "currentUID" is still the built-in speaker.
    EXPECT_EQ(inspect(), document);
    holder->line("stop");
    EXPECT_EQ(holder->nextKind(), "restored");
}

TEST_F(QuennetTest, InspectLeavesOutDevicesThatFailAListingCheck) {
    // Each row makes one property of the headset unreadable; the last one the UID of the default output,
    // which the listing merely leaves out but the current output cannot do without.
    struct Row {
        const char* name;
        std::string uid;
        std::string selector;
        std::string scope;
        bool headsetListed;
        int status;
    };
    // The two stream rows belong together: the headset drops out when its output streams can't be
    // read, but stays when only its input streams can't. In the last row headsetListed is not
    // looked at, because status 1 ends the row early.
    const Row rows[] = {
        {"output streams", kHeadsetUID, "stm#", "output", false, 0},
        {"input streams only", kHeadsetUID, "stm#", "input", true, 0},
        {"device UID", kHeadsetUID, "uid ", "global", false, 0},
        {"can be the default", kHeadsetUID, "dflt", "output", false, 0},
        {"transport type", kHeadsetUID, "tran", "global", false, 0},
        {"alive", kHeadsetUID, "livn", "global", false, 0},
        {"UID of the default output", kBuiltInUID, "uid ", "global", true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Faults stay in the audio server between rows. Without this the headset would still be
        // missing because of the row before, and "input streams only" would fail.
        ASSERT_EQ(world.tool({"fault", "clear"}), 0);
        ASSERT_EQ(world.tool({"fault", "property", row.uid, row.selector, "nope", "--scope", row.scope, "--op", "get"}),
                  0);
        auto helper = start({"--inspect"});
        const std::string document = helper->restOfOutput();
        EXPECT_EQ(helper->waitExit(), row.status);
        // Parsed without exceptions, so that text that isn't JSON reaches the check below, which
        // prints the document.
        auto parsed = json::parse(document, nullptr, false);
        if (row.status != 0) {
            EXPECT_EQ(parsed["kind"], "error") << document;
            continue;
        }
        ASSERT_TRUE(parsed.is_object()) << document;
        bool headset = false;
        bool builtIn = false;
        for (const auto& device : parsed["devices"]) {
            headset = headset || device["uid"] == kHeadsetUID;
            builtIn = builtIn || device["uid"] == kBuiltInUID;
        }
        EXPECT_EQ(headset, row.headsetListed) << document;
        // The built-in speaker has to stay in each successful listing: one unreadable device costs
        // its own entry and not the inventory.
        EXPECT_TRUE(builtIn) << document;
    }
}

TEST_F(QuennetTest, ActivateAndStopSwitchAndRestoreTheOutputThatAnotherProcessSees) {
    // A third process watches the default output.
    platform::ProcessOptions watchOptions;
    watchOptions.executable = JORVALE_TEST_AUDIOCTL;
    // The count of 2 matches the two changes this test makes, the activation and the restore, so
    // the watcher ends by itself and can be waited for at the bottom.
    watchOptions.arguments = {"--socket", world.socket(), "--no-start", "watch", "system", "dOut", "--count", "2"};
    watchOptions.environment = world.environment();
    watchOptions.standardOutput = platform::ProcessStream::pipe;
    auto watcher = platform::Process::spawn(watchOptions);
    LineReader watched(watcher.standardOutput());
    // The helper starts only after this line, otherwise the first change could happen before the
    // watcher listens and its second line would never come.
    ASSERT_EQ(watched.next(), "watching");

    auto helper = start();
    ASSERT_EQ(helper->nextKind(), "prepared");
    // Being prepared changes nothing yet; the switch belongs to "activate".
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    helper->line("heartbeat");
    helper->line("activate");
    ASSERT_EQ(helper->nextKind(), "active");
    EXPECT_EQ(world.defaultOutputUID(), kSpeakerUID);
    // Compares the whole document, so the journal holds these two keys and no others. It has to
    // exist while the speaker is active, because the next run restores from it after a crash.
    EXPECT_EQ(json::parse(readFile(world.journal())),
              json({{"originalUID", kBuiltInUID}, {"targetUID", kSpeakerUID}}));
    // The mask keeps the nine permission bits, so the folder must be 0700: open to its owner and
    // to nobody else.
    EXPECT_EQ(std::filesystem::status(world.leaseFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    helper->line("stop");
    EXPECT_EQ(helper->nextKind(), "restored");
    EXPECT_EQ(helper->waitExit(), 0);
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    EXPECT_FALSE(std::filesystem::exists(world.journal()));
    // The lock file outlives the session, unlike the journal. Its presence alone therefore doesn't
    // mean that a helper is running.
    EXPECT_TRUE(std::filesystem::exists(world.leaseFolder() / "lease.lock"));

    // Both switches reached the other process.
    EXPECT_EQ(watched.next().value_or("").rfind("changed dOut", 0), 0u);
    // A missing line becomes an empty string, in which rfind gives npos instead of 0, so a lost
    // change is a failed comparison and not an exception.
    EXPECT_EQ(watched.next().value_or("").rfind("changed dOut", 0), 0u);
    EXPECT_TRUE(watcher.wait().succeeded());
    // The complete output of the session. The heartbeat sent above must not have produced a line
    // of its own.
    EXPECT_EQ(helper->lines(), (std::vector<std::string>{R"({"kind":"prepared"})", R"({"kind":"active"})",
                                                         R"({"kind":"restored"})"}));
}

TEST_F(QuennetTest, ASecondHelperWhileTheLockIsHeldFailsWithStatusTwoAndChangesNothing) {
    // The first helper is active, not just prepared, so there is a switched output and a journal
    // that the second one could disturb.
    auto first = startActive();
    auto second = start();
    auto event = second->nextEvent();
    EXPECT_EQ(event, json({{"kind", "error"}, {"message", kLockHeld}}));
    EXPECT_EQ(second->waitExit(), 2);
    // The error is the only line: no "prepared" before it and no "restored" after it, since the
    // second helper never owned a session.
    EXPECT_EQ(second->lines().size(), 1u);
    EXPECT_EQ(world.defaultOutputUID(), kSpeakerUID);
    // The first helper's journal has to survive the second one's failure, or a crash of the first
    // could no longer be recovered.
    EXPECT_TRUE(std::filesystem::exists(world.journal()));

    first->line("stop");
    EXPECT_EQ(first->nextKind(), "restored");
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
}

TEST_F(QuennetTest, AHelperKilledWhileActiveIsRecoveredByTheNextRun) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> events;
    };
    // Both modes do the same recovery at the start and differ in what they report: "--recover"
    // says "restored" and is done, a normal start goes on to "prepared".
    const std::vector<Row> rows = {
        {"recover mode", {"--recover"}, {"restored"}},
        {"normal start", {}, {"prepared"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            auto helper = startActive();
            helper->kill(SIGKILL);
            // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9
            // = 137.
            EXPECT_EQ(helper->waitExit(), 128 + SIGKILL);
        }
        // SIGKILL can't be handled, so the output stays on the virtual speaker and the journal
        // stays on disk. These two are what the next run has to put right.
        EXPECT_EQ(world.defaultOutputUID(), kSpeakerUID);
        ASSERT_TRUE(std::filesystem::exists(world.journal()));

        auto next = start(row.arguments);
        for (const auto& kind : row.events) EXPECT_EQ(next->nextKind(), kind);
        // The start-up recovery is done before the first event.
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
        EXPECT_FALSE(std::filesystem::exists(world.journal()));
        // Ends the normally started helper through the end of its input. Waiting for its exit also
        // frees the lock before the next row starts.
        next->closeInput();
        EXPECT_EQ(next->waitExit(), 0);
    }
}

TEST_F(QuennetTest, TheUserSwitchingTheOutputEndsTheSessionAndKeepsTheUsersChoice) {
    {
        auto helper = startActive();
        world.chooseOutputAsUser(kHeadsetUID);
        // The loop reads the default output at least once per 100 ms poll window.
        const auto switched = std::chrono::steady_clock::now();
        EXPECT_EQ(helper->nextEvent(), json({{"kind", "outputChanged"}, {"message", kChangedWhileActive}}));
        // Leaves several poll windows of room for a loaded machine, and is still far below the two
        // seconds after which missing heartbeats would end the session anyway.
        EXPECT_LE(std::chrono::steady_clock::now() - switched, 700ms);
        EXPECT_EQ(helper->nextKind(), "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        // "restored" is reported here too, but the output must not go back to the built-in
        // speaker: the user's later choice wins over the journal.
        EXPECT_EQ(world.defaultOutputUID(), kHeadsetUID);
        EXPECT_FALSE(std::filesystem::exists(world.journal()));
    }
    {
        // Changed between "prepared" and "activate": nothing is switched.
        auto helper = start();
        ASSERT_EQ(helper->nextKind(), "prepared");
        // A real change only because the block above left the output on the headset. This helper
        // was prepared with the headset as its original output, so the order of the two blocks
        // matters.
        world.chooseOutputAsUser(kBuiltInUID);
        helper->line("activate");
        EXPECT_EQ(helper->nextEvent(), json({{"kind", "outputChanged"}, {"message", kChangedWhilePrepared}}));
        EXPECT_EQ(helper->nextKind(), "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
        EXPECT_FALSE(std::filesystem::exists(world.journal()));
    }
}

TEST_F(QuennetTest, TheApplicationSideGoingAwayRestoresTheOutput) {
    struct Row {
        const char* name;
        bool closeInput;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    };
    // Closed pipes end the session at once; silence ends it two seconds after the last heartbeat (or the
    // activation, which renews the mark).
    const Row rows[] = {
        {"input closed", true, 0ms, 1000ms},
        {"heartbeats stop", false, 1900ms, 2700ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto helper = startActive();
        // Taken after "active" has been read, a little later than the helper's own mark. The
        // silence can thus look slightly shorter than two seconds from here, which is why the row
        // allows 1900 ms.
        const auto from = std::chrono::steady_clock::now();
        if (row.closeInput) helper->closeInput();
        // The limit is well above the longest time a row allows, so a late restore shows up as a
        // failed bound and not as a missing event.
        EXPECT_EQ(helper->nextKind(5000ms), "restored");
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_GE(took, row.least);
        EXPECT_LE(took, row.most);
        EXPECT_EQ(helper->waitExit(), 0);
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    }
}

TEST_F(QuennetTest, ASlowConfirmationRenewsTheHeartbeatMarkAtTheActivation) {
    // The audio server takes half a second to change the default output, so the activation waits that
    // long for its confirmation; then nothing more comes from the application. The two seconds of
    // silence count from the activation, not from the start: by the helper's own clock the heartbeat
    // expires, and "restored" comes, two seconds or more after the activation step.
    constexpr auto kLag = 500ms;
    ASSERT_EQ(world.tool({"fault", "default-output-lag", std::to_string(kLag.count())}), 0);
    auto helper = start({"--state-trace-stderr"}, true);
    ASSERT_EQ(helper->nextKind(), "prepared");
    helper->line("activate");
    ASSERT_EQ(helper->nextKind(), "active");
    ASSERT_EQ(world.tool({"fault", "clear"}), 0); // the restore takes no longer than it has to
    EXPECT_EQ(helper->nextKind(5000ms), "restored");
    EXPECT_EQ(helper->waitExit(), 0);
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);

    // emplace doesn't overwrite, so a step that occurs again keeps the time of its first record.
    std::map<std::string, std::int64_t> at; // the first record of each helper step, by the helper's clock
    for (const auto& envelope : traceLines(helper->standardError())) {
        const auto& record = envelope["record"];
        if (record["machine"] != "route.helper") continue;
        at.emplace(record["event"].get<std::string>(), envelope["monotonicNS"].get<std::int64_t>());
    }
    // Checked before the subtractions, because the map's operator[] would insert a zero for a
    // missing step and give a meaningless difference.
    for (const char* step : {"activate.request", "activated", "active", "heartbeat.expired", "restored"}) {
        ASSERT_TRUE(at.contains(step)) << step;
    }
    // Confirms that the fault took effect: without the 500 ms between these steps the next check
    // couldn't tell the two ways of counting apart.
    EXPECT_GE(at["activated"] - at["activate.request"], std::chrono::nanoseconds(kLag).count())
        << "the confirmation was not slow";
    // Counted from the request, the silence would end about 1.5 s after "activated" and fail here,
    // since 0.5 s of the two had gone into the confirmation.
    EXPECT_GE(at["heartbeat.expired"] - at["activated"], std::chrono::nanoseconds(2s).count())
        << "the silence was counted from before the activation";
    EXPECT_GE(at["restored"] - at["activated"], std::chrono::nanoseconds(2s).count());
}

TEST_F(QuennetTest, KillingTheWholeApplicationLeavesTheHelperToRestore) {
    // An application stand-in in a process group of its own feeds the helper activate and heartbeats; the
    // helper puts itself into its own group, so SIGKILL of the application's group leaves it running to
    // see the end of its input.
    const auto app = world.folder() / "app.sh";
    const auto events = world.folder() / "events.txt";
    // The first argument is the helper and the second the file for its events. A heartbeat each
    // 0.2 s is far inside the two-second limit, so the session lasts until the feeding side dies.
    writeFile(app, "{ echo activate; while :; do echo heartbeat; sleep 0.2; done; } | \"$1\" > \"$2\"\n");
    platform::ProcessOptions options;
    // Gives the shell a session and process group of its own, with the group's number equal to its
    // pid. Without it the kill below would have no group to name apart from the test's own.
    options.executable = "/usr/bin/setsid";
    options.arguments = {"/bin/sh", app.string(), JORVALE_TEST_QUENNET, events.string()};
    options.environment = world.environment();
    auto application = platform::Process::spawn(options);
    // The helper's events go to a file, so the switched output itself is the sign that the session
    // is active.
    ASSERT_TRUE(world.outputBecomes(kSpeakerUID));

    // A negative pid signals the whole group. The loop in the pipeline has to die with the shell,
    // or the helper would go on receiving heartbeats and never see its input end.
    ASSERT_EQ(::kill(-application.pid(), SIGKILL), 0);
    EXPECT_EQ(application.wait().signal, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(world.outputBecomes(kBuiltInUID, 3000ms));
    // The last heartbeat is at most about 0.2 s old at the kill, so silence alone would restore no
    // sooner than about 1.8 s later. Staying under 1.5 s shows that the end of the input did it.
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 1500ms);
    // The helper isn't a child of this process and can't be waited for, so its last event is
    // polled for in the file.
    EXPECT_TRUE(eventually([&] { return readFile(events).find("\"restored\"") != std::string::npos; }));
    EXPECT_FALSE(std::filesystem::exists(world.journal()));
}

TEST_F(QuennetTest, HeartbeatsKeepThePreparedHelperAlive) {
    auto helper = start();
    ASSERT_EQ(helper->nextKind(), "prepared");
    // Three seconds is longer than the two-second limit, which also applies before activation. A
    // helper that ignored heartbeats would be gone before "activate" is sent.
    const auto until = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < until) {
        helper->line("heartbeat");
        std::this_thread::sleep_for(250ms);
    }
    helper->line("activate");
    EXPECT_EQ(helper->nextKind(), "active");
    helper->line("stop");
    EXPECT_EQ(helper->nextKind(), "restored");
}

// The helper's program in this process on a clock the test moves, against the world's audio server:
// its two seconds without heartbeats are the clock's, so a test shows them without waiting them out.
class HelperOnAManualClock {
public:
    explicit HelperOnAManualClock(RouteTestWorld& world) {
        // Comes before the thread starts, since the helper program runs in this process and shares
        // its environment.
        world.adoptEnvironment();
        // The helper reads in[0] and writes out[1]; the test keeps in[1] and out[0]. Close-on-exec
        // keeps the ends out of processes spawned meanwhile, where a copy of in[1] would hold back
        // the end of the input.
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipes";
        input_ = in[1];
        output_ = out[0];
        events_.reset(output_);
        options_.input = in[0];
        options_.output = out[1];
        options_.clock = &clock;
        // The two descriptors are copied into the lambda because the arrays end with the
        // constructor. The thread closes them after run returns, so the test's reader sees the end
        // of the events.
        exit_ = std::async(std::launch::async, [this, in0 = in[0], out1 = out[1]] {
            const int status = RouteHelperProgram::run(options_);
            ::close(in0);
            ::close(out1);
            return status;
        });
    }
    // The order matters. Closing the input ends a helper that is still running; its clock stands
    // still, so no heartbeat limit would do that and the wait would never return. The output is
    // closed last, so the helper never writes to a pipe without a reader.
    ~HelperOnAManualClock() {
        if (input_ >= 0) ::close(input_);
        if (exit_.valid()) exit_.wait();
        ::close(output_);
    }
    void send(const std::string& lines) { ASSERT_EQ(::write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size())); }
    // No line within the limit gives "", as does a line without a kind, so the caller's comparison
    // fails with a readable message.
    std::string nextKind(std::chrono::milliseconds limit = 5000ms) {
        auto line = events_.next(limit);
        return line ? json::parse(*line).value("kind", "") : "";
    }
    // Its input ends first, so that a helper still running (a failed test) ends too.
    int exitStatus() {
        ::close(input_);
        // Tells the destructor that the input is closed already. get() also empties the future,
        // which is why the destructor asks valid() first and why this method can be called only
        // once.
        input_ = -1;
        return exit_.get();
    }

    // How many "activate.request" steps the helper took since it started. A second activation is
    // ignored, so each one only shows that the command loop read a line.
    std::size_t activationRequests() const {
        std::size_t count = 0;
        for (const auto& r : capture_.records("route.helper")) count += r.event == "activate.request";
        return count;
    }
    std::vector<std::string> steps() const { return capture_.lines("route.helper"); }

    // Moved by the test while the helper's thread reads it through options_.clock, so it has to
    // outlive that thread; the destructor's wait sees to that.
    platform::ManualClock clock;

private:
    // A member, so it exists before the constructor's body starts the thread and catches the
    // helper's first steps.
    RouteTraceCapture capture_;
    RouteHelperOptions options_;
    int input_ = -1;
    int output_ = -1;
    LineReader events_;
    std::future<int> exit_;
};

TEST_F(QuennetTest, OnItsOwnClockTheHelperEndsAfterTwoSecondsWithoutAHeartbeatAndNotBefore) {
    HelperOnAManualClock helper(world);
    ASSERT_EQ(helper.nextKind(), "prepared");
    helper.send("activate\n");
    ASSERT_EQ(helper.nextKind(), "active");
    ASSERT_EQ(world.defaultOutputUID(), kSpeakerUID);
    // The real activation is already in the count, so later lines are measured against this number
    // and not against zero.
    std::size_t requests = helper.activationRequests();
    // Each read the loop took: a line whose ignored activation shows it was handled.
    auto handled = [&](const std::string& lines) {
        // The activation goes last: commands are handled in order, so once its step is counted the
        // lines before it have been handled too.
        helper.send(lines + "activate\n");
        ++requests;
        return eventually([&] { return helper.activationRequests() == requests; });
    };

    // Heartbeats, each well within two seconds of the last, keep it active for four seconds.
    for (int i = 0; i < 4; ++i) {
        // Each gap of 1500 ms stays under the 2000 ms limit, but two of them together would pass
        // it. The session therefore survives the second round only if the heartbeat of the first
        // renewed the mark.
        helper.clock.advance(Duration::milliseconds(1500));
        ASSERT_TRUE(handled("heartbeat\n")) << "beat " << i << " " << ::testing::PrintToString(helper.steps());
    }
    // Silence up to a millisecond before the limit: two more passes of the loop, the second begun
    // after the clock moved, find the session still wanted.
    helper.clock.advance(Duration::milliseconds(1999));
    ASSERT_TRUE(handled(""));
    ASSERT_TRUE(handled("")) << "ended before two seconds without a heartbeat";
    EXPECT_EQ(world.defaultOutputUID(), kSpeakerUID);
    // At two seconds it ends and restores.
    helper.clock.advance(Duration::milliseconds(1));
    // 1999 + 1 = 2000 ms, so the limit itself already counts as expired. The ignored activations
    // sent at 1999 ms must not have renewed the mark, or nothing would end here.
    EXPECT_EQ(helper.nextKind(), "restored");
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    const auto steps = helper.steps();
    // Shows the cause as well as the result: the session ended through the expired heartbeat and
    // not through a command or the end of the input.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "heartbeat.expired active>restoring transition"), steps.end())
        << ::testing::PrintToString(steps);
}

TEST_F(QuennetTest, ADamagedJournalIsMovedAsideAndTheOutputStillRestored) {
    struct Row {
        const char* name;
        std::string contents; // empty: the journal is a folder
    };
    const Row rows[] = {
        {"not JSON", "{\"originalUID\":"},
        {"no target", R"({"originalUID":"BuiltInSpeakerDevice"})"},
        {"not readable as a file", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes what the row before moved aside, so the check for it below can only be met by
        // this row's helper.
        std::filesystem::remove_all(world.journal().string() + ".unreadable");
        // Sets the scene of a session that ended badly: the output is on the virtual speaker and
        // the journal can't say where it came from.
        world.chooseOutputAsUser(kSpeakerUID);
        if (row.contents.empty()) {
            std::filesystem::create_directories(world.journal());
        } else {
            writeFile(world.journal(), row.contents);
        }

        auto helper = start({"--recover"}, true);
        EXPECT_EQ(helper->nextKind(), "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        // With no usable journal the helper falls back to the built-in speaker. A journal that
        // lacks its target counts as damaged as a whole, even though its original output can be
        // read.
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
        EXPECT_FALSE(std::filesystem::exists(world.journal()));
        const auto aside = std::filesystem::path(world.journal().string() + ".unreadable");
        ASSERT_TRUE(std::filesystem::exists(aside));
        if (!row.contents.empty()) {
            // The damaged journal is kept byte for byte. The row with a folder has no contents to
            // compare, so there only its presence is checked.
            EXPECT_EQ(readFile(aside), row.contents);
        }

        // The next run goes on normally.
        auto next = start({"--recover"});
        EXPECT_EQ(next->nextKind(), "restored");
        EXPECT_EQ(next->waitExit(), 0);
    }
}

TEST_F(QuennetTest, InputThatIsNotACommandEndsTheSessionLikeStop) {
    struct Row {
        const char* name;
        std::string input;
    };
    // Commands have to match exactly, so a carriage return before the line feed already spoils
    // "heartbeat". The overlong row has 4097 bytes and no line feed, and must end the session
    // without waiting for one.
    const std::vector<Row> rows = {
        {"carriage return", "heartbeat\r\n"},
        {"empty line", "\n"},
        {"other case", "HEARTBEAT\n"},
        {"unknown word", "status\n"},
        {"invalid UTF-8", "\xff\xfe\n"},
        {"overlong line", std::string(4097, 'a')},
        {"stop then activate in one read", "stop\nactivate\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto helper = start();
        ASSERT_EQ(helper->nextKind(), "prepared");
        helper->send(row.input);
        // For "stop" followed by "activate" this also shows that nothing after the stop is carried
        // out, since "active" would arrive first otherwise.
        EXPECT_EQ(helper->nextKind(), "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    }
}

TEST_F(QuennetTest, ASecondActivateIsIgnored) {
    auto helper = start();
    ASSERT_EQ(helper->nextKind(), "prepared");
    helper->send("activate\nactivate\nheartbeat\n");
    EXPECT_EQ(helper->nextKind(), "active");
    helper->line("stop");
    EXPECT_EQ(helper->nextKind(), "restored");
    EXPECT_EQ(helper->waitExit(), 0);
    // "prepared", "active" and "restored". A second activation that was answered would make it
    // four.
    EXPECT_EQ(helper->lines().size(), 3u);
}

TEST_F(QuennetTest, TraceLinesCarryTheRouteIdentifierAndFollowTheSwitches) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool expectLines;
        // Without a value the key has to be absent from the record's context, not merely empty.
        std::optional<std::string> connectionID;
    };
    // A valid UUID is passed on in upper case, so "0b7e…" becomes "0B7E…". A value such as
    // "route-7" is dropped, and tracing goes on without an identifier.
    const std::vector<Row> rows = {
        {"lower-case UUID", {"--state-trace-stderr"}, {"JORVALE_TRACE_ROUTE_ID=0b7e5c0a-51d2-4e0c-9f55-2c7a8e1d4b09"},
         true, "0B7E5C0A-51D2-4E0C-9F55-2C7A8E1D4B09"},
        {"not a UUID", {"--state-trace-stderr"}, {"JORVALE_TRACE_ROUTE_ID=route-7"}, true, std::nullopt},
        {"no variable", {"--state-trace-stderr"}, {}, true, std::nullopt},
        {"quiet", {"--state-trace-stderr", "--quiet-state-trace"}, {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto arguments = row.arguments;
        auto helper = start(arguments, true, row.environment);
        ASSERT_EQ(helper->nextKind(), "prepared");
        helper->line("stop");
        EXPECT_EQ(helper->nextKind(), "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        auto records = traceLines(helper->standardError());
        if (!row.expectLines) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        std::vector<std::string> events;
        for (const auto& envelope : records) {
            const auto& record = envelope["record"];
            // Written once per pass of the loop, so its number depends on timing and would make
            // the exact list below unpredictable.
            if (record["event"] == "output.observed") continue;
            events.push_back(record["machine"].get<std::string>() + " " + record["event"].get<std::string>() + " " +
                             record["from"].get<std::string>() + ">" + record["to"].get<std::string>() + " " +
                             record["outcome"].get<std::string>());
            if (row.connectionID) {
                EXPECT_EQ(record["context"].value("connectionID", ""), *row.connectionID);
            } else {
                EXPECT_FALSE(record["context"].contains("connectionID"));
            }
            if (record["machine"] == "route.helper" && record["event"] == "prepared") {
                // The test process started the helper, so its own pid is the expected parent.
                // Trace fields carry it as text.
                EXPECT_EQ(record["fields"]["parentPID"], std::to_string(::getpid()));
            }
        }
        // The lease recovery appears twice: once before "prepared", for what an earlier run may
        // have left, and once as the restore after the stop. Both find no journal, because this
        // session never activated.
        EXPECT_EQ(events, (std::vector<std::string>{
                              "route.lease recover.begin requested>recovering begin",
                              "route.lease journal.absent idle>idle ignored",
                              "route.lease recover.end recovering>restored end",
                              "route.helper prepared helper>prepared accepted",
                              "route.helper stop.request prepared>restoring transition",
                              "route.helper restore.begin restoring>restoring accepted",
                              "route.lease recover.begin requested>recovering begin",
                              "route.lease journal.absent idle>idle ignored",
                              "route.lease recover.end recovering>restored end",
                              "route.helper restore.end restoring>finished transition",
                              "route.helper restored helper>restored accepted",
                          }));
    }
}

// The helper's own records ("route.helper", without the per-pass "output.observed") as
// "event from>to outcome" lines.
std::vector<std::string> helperSteps(const std::vector<json>& records) {
    std::vector<std::string> steps;
    for (const auto& envelope : records) {
        const auto& record = envelope["record"];
        // Lease records are left out, so the expected lists of the callers hold only the helper's
        // own state changes.
        if (record["machine"] != "route.helper" || record["event"] == "output.observed") continue;
        steps.push_back(record["event"].get<std::string>() + " " + record["from"].get<std::string>() + ">" +
                        record["to"].get<std::string>() + " " + record["outcome"].get<std::string>());
    }
    return steps;
}

TEST_F(QuennetTest, TheSessionStepsFollowTheInput) {
    struct Row {
        const char* name;
        std::string input;
        bool closeInput;
        std::vector<std::string> steps; // between "prepared" and the wind-down
    };
    // The last two rows sit on either side of the buffer's limit: 4095 + 1 = 4096 bytes fit and
    // are judged as an unknown command, while 4097 bytes fail as input. Both still restore and
    // exit with status 0.
    const std::vector<Row> rows = {
        {"heartbeat, then stop", "heartbeat\nstop\n", false,
         {"heartbeat prepared>prepared accepted", "stop.request prepared>restoring transition"}},
        {"no input at all", "", false, {"heartbeat.expired prepared>restoring transition"}},
        {"end of input", "", true, {"stdin.eof prepared>restoring transition"}},
        {"activate twice", "activate\nactivate\nstop\n", false,
         {"activate.request prepared>activating transition", "activated activating>active transition",
          "active helper>active accepted", "activate.request active>active accepted",
          "stop.request active>restoring transition"}},
        // The buffer takes 4096 bytes after a read and no more; reads are 512 bytes at most.
        {"the longest line the buffer takes", std::string(4095, 'x') + "\n", false,
         {"invalidCommand prepared>restoring transition"}},
        {"one byte more", std::string(4096, 'x') + "\n", false, {"input.failed prepared>restoring failed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto helper = start({"--state-trace-stderr"}, true);
        ASSERT_EQ(helper->nextKind(), "prepared");
        if (!row.input.empty()) helper->send(row.input);
        if (row.closeInput) helper->closeInput();
        std::string kind = helper->nextKind(5000ms);
        // Only one row activates, so "active" is skipped when it comes and the same check for
        // "restored" serves all rows.
        if (kind == "active") kind = helper->nextKind(5000ms); // the row that activates
        EXPECT_EQ(kind, "restored");
        EXPECT_EQ(helper->waitExit(), 0);
        EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
        const auto records = traceLines(helper->standardError());
        // The list is built from the common start, the row's own steps and the common wind-down.
        // For "heartbeat, then stop" that makes 1 + 2 + 3 = 6 lines, in this order.
        std::vector<std::string> expected = {"prepared helper>prepared accepted"};
        expected.insert(expected.end(), row.steps.begin(), row.steps.end());
        for (const char* tail : {"restore.begin restoring>restoring accepted", "restore.end restoring>finished transition",
                                 "restored helper>restored accepted"}) {
            expected.push_back(tail);
        }
        EXPECT_EQ(helperSteps(records), expected);
        for (const auto& envelope : records) {
            const auto& record = envelope["record"];
            if (record["event"] == "heartbeat" || record["event"] == "output.observed") {
                EXPECT_EQ(record["frequency"], "frequent") << record.dump();
            }
        }
    }
}

TEST_F(QuennetTest, AMissingVirtualSpeakerFailsTheActivationWithoutAJournal) {
    // Removed before the helper starts, and "prepared" still comes: the target is needed only once
    // the activation is requested.
    ASSERT_EQ(world.tool({"fault", "remove-device", kSpeakerUID}), 0);
    auto helper = start({"--state-trace-stderr"}, true);
    ASSERT_EQ(helper->nextKind(), "prepared");
    helper->line("activate");
    EXPECT_EQ(helper->nextEvent(), json({{"kind", "error"}, {"message", "未找到 TevraSpeaker.driver"}}));
    EXPECT_EQ(helper->waitExit(), 1);
    // Nothing was switched, so no journal may remain; the next run would otherwise try to recover
    // a session that never began.
    EXPECT_FALSE(std::filesystem::exists(world.journal()));
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
    // The activation stays unfinished; the error line's record is a failure.
    EXPECT_EQ(helperSteps(traceLines(helper->standardError())),
              (std::vector<std::string>{"prepared helper>prepared accepted",
                                        "activate.request prepared>activating transition",
                                        "error helper>error failed"}));
}

TEST_F(QuennetTest, TheSharedMixTrialSwitchesToTheProbeDevice) {
    // The option changes only which device is the target. Journal and restore work as for the
    // virtual speaker, so both are checked again with the probe's UID.
    auto helper = startActive({"--shared-mix-trial"});
    EXPECT_EQ(world.defaultOutputUID(), kProbeUID);
    EXPECT_EQ(json::parse(readFile(world.journal()))["targetUID"], kProbeUID);
    helper->line("stop");
    EXPECT_EQ(helper->nextKind(), "restored");
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
}

TEST_F(QuennetTest, AStandardErrorThatNobodyReadsNeverHoldsUpTheHelper) {
    auto helper = start({"--state-trace-stderr"}, true);
    // The smallest pipe there is, never read: trace lines fill it within a second or two.
    ASSERT_GT(::fcntl(helper->standardErrorDescriptor(), F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(helper->nextKind(), "prepared");
    helper->line("activate");
    ASSERT_EQ(helper->nextKind(), "active");
    // Three seconds at one heartbeat per 100 ms make about 30 of them, each with a trace record of
    // its own on top of those from the loop's passes.
    const auto until = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < until) {
        helper->line("heartbeat");
        std::this_thread::sleep_for(100ms);
    }
    helper->line("stop");
    EXPECT_EQ(helper->nextKind(2000ms), "restored");
    // Bounded, so a helper stuck writing its last trace lines fails the test instead of hanging
    // it.
    EXPECT_TRUE(helper->exitsWithin(2000ms));
    EXPECT_EQ(world.defaultOutputUID(), kBuiltInUID);
}

TEST_F(QuennetTest, OnlyALockHeldElsewhereGivesStatusTwo) {
    // A lock file that is a symbolic link is refused with the system's reason, as an ordinary failure.
    std::filesystem::create_directories(world.leaseFolder());
    // The link points at a name that doesn't exist, so opening it with creation and following it
    // would make that file. The last check of this test looks for exactly that.
    std::filesystem::create_symlink(world.folder() / "elsewhere", world.leaseFolder() / "lease.lock");
    auto helper = start();
    auto event = helper->nextEvent();
    EXPECT_EQ(event["kind"], "error");
    EXPECT_NE(event["message"], kLockHeld);
    // Status 2 is kept for a lock that another helper holds, so a caller can tell that case from a
    // lease that can't be opened at all.
    EXPECT_EQ(helper->waitExit(), 1);
    EXPECT_FALSE(std::filesystem::exists(world.folder() / "elsewhere"));
}

} // namespace
} // namespace jorvale::testing
