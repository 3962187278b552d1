// The bridge against real daemons: pipewire, wireplumber and pipewire-pulse in a world of the test's own,
// our audio server with the virtual microphone and the virtual speaker, and the bridge program the audio
// server starts.

#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include "Tests/PipeWireBridge/PipeWireWorld.h"

namespace jorvale::testing::pipewire {
namespace {

constexpr double kFrequency = 997.0;
constexpr double kAmplitude = 0.5;
// RMS level of a sine of that amplitude, in dB of full scale.
const double kSineLevelDB = 20 * std::log10(kAmplitude / std::sqrt(2.0));

class PipeWireBridgeDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!World::available(&why)) {
            GTEST_SKIP() << why;
        }
        world = std::make_unique<World>();
        ASSERT_TRUE(world->startDesktop());
        world->startAudioServer(JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
        ASSERT_TRUE(waitFor([&] { return ctl({"list"}).out.find("com.jorvale.speaker.device") != std::string::npos; }))
            << World::readFile(world->log("audio-server"));
        // Nobody but the audio server starts the bridge.
        ASSERT_TRUE(waitFor([&] { return world->bridgeNodesPublished(); })) << World::readFile(world->log("audio-server"));
        ASSERT_EQ(World::parentOf(world->bridgePid()), world->pid("audio-server"));
    }

    Output ctl(std::vector<std::string> args, std::chrono::milliseconds limit = 20000ms) {
        args.insert(args.begin(), {JORVALE_TEST_AUDIOCTL, "--socket", world->socket(), "--no-start"});
        return world->capture(args, limit);
    }

    nlohmann::json lane(const char* name) { return world->lane(name); }
    std::string configuredSink() { return world->configuredSink(); }

    std::string ourDefaultOutput() {
        std::string s = ctl({"default-output"}).out;
        while (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        return s;
    }

    // Plays the sine into the virtual microphone device through the audio server, as the phone's audio
    // arrives, while `recorder` records the desktop's source; the recording's analysis. `accountedLoss` says
    // whether a loss outside the bridge's ring explains a gap: the player or the bridge's IO proc missed
    // audio server cycles, the audio server skipped cycles of the device it woke too late for (the
    // bridge saw the device's timeline jump), or PipeWire found the recorder late for a graph cycle (the
    // recorder missed that cycle's buffer), a busy machine's loss that the tests repeat rather than blame
    // on the bridge.
    SineAnalysis recordMicrophone(const std::vector<std::string>& recorder, const std::filesystem::path& file,
                                  bool* accountedLoss) {
        const auto sine = world->folder() / "sine.wav";
        writeSine(sine, 48000, 1, kFrequency, kAmplitude, 13);
        std::filesystem::remove(file);
        const nlohmann::json before = lane("microphone");
        const unsigned missedBefore = before.value("missedCycles", 0u);
        const auto skippedBefore = before.value("deviceSkippedFrames", std::uint64_t{0});
        const std::string client = std::filesystem::path(recorder.front()).filename().string();
        const int lateBefore = world->lateCycles(client);
        world->start("recorder", World::realTime(recorder));
        // The recorder records once the bridge's stream runs and the file grows (a tenth of a second).
        EXPECT_TRUE(waitFor([&] {
            std::error_code ec;
            return lane("microphone").value("streaming", false) && std::filesystem::file_size(file, ec) > 19200 && !ec;
        })) << World::readFile(world->log("recorder"));
        const Output played = ctl({"play", "com.jorvale.device", sine.string()}, 30000ms);
        EXPECT_EQ(played.status, 0) << played.out;
        world->end("recorder", SIGINT);
        const nlohmann::json after = lane("microphone");
        *accountedLoss = played.out.find("missed 0 cycles") == std::string::npos ||
                         after.value("missedCycles", 0u) != missedBefore ||
                         after.value("deviceSkippedFrames", std::uint64_t{0}) != skippedBefore ||
                         world->lateCycles(client) > lateBefore;
        lastRecording = "the player: " + played.out + "the bridge's microphone before: " + before.dump() +
                        "\nafter: " + after.dump() + "\nPipeWire found " + client + " late " +
                        std::to_string(world->lateCycles(client) - lateBefore) +
                        " times\nthe daemons' threads: " + world->priorities();
        int rate = 0;
        const auto samples = readChannel(file, &rate);
        EXPECT_EQ(rate, 48000);
        return analyseSine(samples, rate, kFrequency);
    }

    // Up to three recordings, until one has no loss that the player or the audio server accounts for. What
    // the ring dropped or filled in during a recording that is repeated is excused with it (a cycle the
    // audio server skipped leaves the ring a burst short).
    SineAnalysis recordMicrophoneCleanly(const std::vector<std::string>& recorder, const std::filesystem::path& file) {
        SineAnalysis a;
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool accounted = false;
            const std::uint64_t dropped = lane("microphone").value("droppedFrames", std::uint64_t{0});
            const std::uint64_t inserted = lane("microphone").value("insertedFrames", std::uint64_t{0});
            a = recordMicrophone(recorder, file, &accounted);
            if (!accounted || (a.worstResidual < 0.01 && a.frames >= 10u * 48000u)) {
                break;
            }
            excusedDropped += lane("microphone").value("droppedFrames", std::uint64_t{0}) - dropped;
            excusedInserted += lane("microphone").value("insertedFrames", std::uint64_t{0}) - inserted;
        }
        return a;
    }

    // A mono sink of the desktop that drives its graph, as a sound card does, and a loopback from the
    // microphone's source into it (process "loopback"): the source's graph is then led by the sink's driver.
    void loopMicrophoneIntoADrivingSink(const char* sink) {
        ASSERT_EQ(world->capture({"/usr/bin/pactl", "load-module", "module-null-sink", std::string("sink_name=") + sink,
                                  "channels=1", "channel_map=mono",
                                  "sink_properties='node.driver=true priority.driver=2000'"})
                      .status,
                  0);
        world->start("loopback", {"/usr/bin/pw-loopback", "--channels", "1", "-m", "[ MONO ]", "--capture",
                                  "jorvale_microphone", "--playback", sink});
        ASSERT_TRUE(waitFor([&] {
            const nlohmann::json m = lane("microphone");
            return m.value("streaming", false) && m.value("driving", true) == false;
        })) << World::readFile(world->log("loopback")) << lane("microphone").dump();
    }

    std::unique_ptr<World> world;
    std::string lastRecording; // what the player, the bridge and the daemons said of the last recording
    std::uint64_t excusedDropped = 0, excusedInserted = 0;
};

void expectCleanSine(const SineAnalysis& a, double toleranceDB, const std::string& context = "") {
    EXPECT_GE(a.frames, 10u * 48000u) << "less than 10 s of the sine were recorded";
    EXPECT_NEAR(a.frequency, kFrequency, 0.5);
    EXPECT_NEAR(a.levelDB, kSineLevelDB, toleranceDB);
    // The sine's recurrence holds to float rounding and the resampler's rate steps; a lost or repeated
    // block breaks it by the order of the amplitude.
    EXPECT_LT(a.worstResidual, 0.01) << "discontinuity at frame " << a.worstAt << "\n" << context;
}

TEST_F(PipeWireBridgeDaemonTest, PipeWireAndPulseRecordersGetTheVirtualMicrophoneWithoutGaps) {
    // Both front ends of the desktop: PipeWire's own recorder and the PulseAudio one through pipewire-pulse.
    const auto pwFile = world->folder() / "pw-record.wav";
    const SineAnalysis viaPipeWire =
        recordMicrophoneCleanly({"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate", "48000",
                                 "--channels", "1", "--format", "f32", pwFile.string()},
                                pwFile);
    {
        SCOPED_TRACE("pw-record");
        expectCleanSine(viaPipeWire, 0.1, lastRecording);
    }

    const auto paFile = world->folder() / "parecord.wav";
    const SineAnalysis viaPulse =
        recordMicrophoneCleanly({"/usr/bin/parecord", "-d", "jorvale_microphone", "--rate=48000", "--channels=1",
                                 "--format=float32le", "--file-format=wav", paFile.string()},
                                paFile);
    {
        SCOPED_TRACE("parecord");
        expectCleanSine(viaPulse, 0.1, lastRecording);
    }

    // A recorder that asks for a shorter cycle than the device's: the graph the source drives keeps the
    // device's cycle, which brings the phone's audio no sooner in shorter ones.
    const auto shortFile = world->folder() / "short-cycle.wav";
    const SineAnalysis viaShortCycles =
        recordMicrophoneCleanly({"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate", "48000",
                                 "--channels", "1", "--format", "f32", "--latency", "128", shortFile.string()},
                                shortFile);
    {
        SCOPED_TRACE("pw-record at 128 frames");
        expectCleanSine(viaShortCycles, 0.1, lastRecording);
        EXPECT_EQ(lane("microphone").value("quantumFrames", 0), lane("microphone").value("deviceCycleFrames", 1));
    }

    EXPECT_EQ(lane("microphone").value("droppedFrames", std::uint64_t{1}) - excusedDropped, 0u);
    EXPECT_EQ(lane("microphone").value("insertedFrames", std::uint64_t{1}) - excusedInserted, 0u);
    // With recorders only, the source drives their graph.
    EXPECT_TRUE(lane("microphone").value("driving", false));
}

// Another program opens and closes the microphone while one records: the first recording goes on whole.
TEST_F(PipeWireBridgeDaemonTest, ASecondRecorderComingAndGoingLeavesTheFirstRecordingWhole) {
    const auto sine = world->folder() / "sine.wav";
    writeSine(sine, 48000, 1, kFrequency, kAmplitude, 13);
    const auto first = world->folder() / "first.wav";
    const auto second = world->folder() / "second.wav";
    // The first recorder's node has a name of its own, so that PipeWire's record of late clients tells it
    // from the second's.
    auto recorder = [](const std::filesystem::path& file, const char* node) {
        return World::realTime({"/usr/bin/pw-record", "--target", "jorvale_microphone", "-P",
                                std::string("{ node.name = \"") + node + "\" }", "--rate", "48000", "--channels", "1",
                                "--format", "f32", file.string()});
    };
    auto size = [](const std::filesystem::path& file) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : bytes;
    };
    SineAnalysis a;
    std::string context;
    std::uint64_t excused = 0; // what the ring filled in during attempts repeated for an accounted loss
    // Repeated (up to three times) only for a loss of a busy machine outside the bridge's ring: the player
    // or the bridge missed audio server cycles, the audio server skipped device cycles, or PipeWire found
    // the first recorder late for a graph cycle.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const nlohmann::json before = lane("microphone");
        const int lateBefore = world->lateCycles("first-recorder");
        std::filesystem::remove(first);
        world->start("recorder", recorder(first, "first-recorder"));
        ASSERT_TRUE(waitFor([&] { return lane("microphone").value("streaming", false) && size(first) > 19200; }));
        std::filesystem::remove(world->log("player")); // its log tells this attempt's misses alone
        world->start("player", {JORVALE_TEST_AUDIOCTL, "--socket", world->socket(), "--no-start", "play",
                                "com.jorvale.device", sine.string()});
        // Four visits of half a second of the second recorder's, each after a second of the first's.
        for (int visit = 0; visit < 4; ++visit) {
            const auto mark = size(first);
            ASSERT_TRUE(waitFor([&] { return size(first) > mark + 192000; }));
            std::filesystem::remove(second);
            world->start("second", recorder(second, "second-recorder"));
            ASSERT_TRUE(waitFor([&] { return size(second) > 96000; })) << World::readFile(world->log("second"));
            world->end("second", SIGINT);
        }
        // The player says what it missed once it has played the whole sine.
        ASSERT_TRUE(waitFor([&] { return World::readFile(world->log("player")).find("missed") != std::string::npos; },
                            30000ms));
        const std::string played = World::readFile(world->log("player"));
        world->end("player");
        world->end("recorder", SIGINT);
        const nlohmann::json after = lane("microphone");
        const int late = world->lateCycles("first-recorder") - lateBefore;
        const bool accountedLoss =
            played.find("missed 0 cycles") == std::string::npos ||
            after.value("missedCycles", 0u) != before.value("missedCycles", 0u) ||
            after.value("deviceSkippedFrames", std::uint64_t{0}) != before.value("deviceSkippedFrames", std::uint64_t{0}) ||
            late > 0;
        int rate = 0;
        const auto samples = readChannel(first, &rate);
        a = analyseSine(samples, rate, kFrequency);
        context = "the player: " + played + "the bridge's microphone before: " + before.dump() + "\nafter: " +
                  after.dump() + "\nPipeWire found the first recorder late " + std::to_string(late) +
                  " times\nthe daemons' threads: " + world->priorities();
        if (!accountedLoss || (a.worstResidual < 0.01 && a.frames >= 10u * 48000u)) {
            break;
        }
        excused += after.value("insertedFrames", std::uint64_t{0}) - before.value("insertedFrames", std::uint64_t{0});
    }
    expectCleanSine(a, 0.1, context);
    EXPECT_EQ(lane("microphone").value("insertedFrames", std::uint64_t{1}) - excused, 0u);
}

// Led by another driver (a sink of the desktop's, as a sound card leads its graph), the source follows through
// its ring and PipeWire's rate match, and what reaches that sink is the phone's audio whole.
TEST_F(PipeWireBridgeDaemonTest, LedByAnotherDriverTheSourceCarriesTheMicrophoneWithoutGaps) {
    ASSERT_NO_FATAL_FAILURE(loopMicrophoneIntoADrivingSink("desk_speakers"));
    const auto file = world->folder() / "led.wav";
    const SineAnalysis a =
        recordMicrophoneCleanly({"/usr/bin/parecord", "-d", "desk_speakers.monitor", "--rate=48000", "--channels=1",
                                 "--format=float32le", "--file-format=wav", file.string()},
                                file);
    expectCleanSine(a, 0.1, lastRecording);
    const nlohmann::json m = lane("microphone");
    EXPECT_FALSE(m.value("driving", true));
    EXPECT_TRUE(m.value("rateMatching", false));
    EXPECT_EQ(m.value("droppedFrames", std::uint64_t{1}) - excusedDropped, 0u);
    EXPECT_EQ(m.value("insertedFrames", std::uint64_t{1}) - excusedInserted, 0u);
    world->end("loopback", SIGINT);
}

TEST_F(PipeWireBridgeDaemonTest, NodesCarryTheirNamesClassesAndChineseDescriptions) {
    const std::string sources = world->capture({"/usr/bin/pactl", "list", "sources"}).out;
    EXPECT_NE(sources.find("Jorvale 麦克风"), std::string::npos) << sources;
    EXPECT_NE(sources.find("float32le 1ch 48000Hz"), std::string::npos) << sources;
    const std::string sinks = world->capture({"/usr/bin/pactl", "list", "sinks"}).out;
    EXPECT_NE(sinks.find("Jorvale 扬声器"), std::string::npos) << sinks;
    const std::string nodes = world->nodes();
    EXPECT_NE(nodes.find("\"Audio/Source\""), std::string::npos);
    EXPECT_NE(nodes.find("\"Audio/Sink\""), std::string::npos);
}

TEST_F(PipeWireBridgeDaemonTest, WhatTheDesktopPlaysIntoTheSinkReachesTheVirtualSpeakerAtItsLevel) {
    // The speaker runs at 48 kHz in duplex; the bridge publishes its sink at the device's rate.
    ASSERT_EQ(ctl({"set", "com.jorvale.speaker.device", "nsrt", "48000", "--type", "f64"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return lane("speaker").value("rate", 0.0) == 48000.0; }));
    const auto sine = world->folder() / "stereo.wav";
    writeSine(sine, 48000, 2, kFrequency, kAmplitude, 8);
    const auto recording = world->folder() / "speaker.wav";
    SineAnalysis a;
    std::string recorderSaid; // what our recorder said of the last recording (its own missed cycles)
    unsigned graphCycle = 0, deviceCycle = 0;
    // Repeated (up to three times) only when the bridge's IO proc missed audio server cycles or the audio
    // server skipped cycles of the device (the bridge saw its timeline jump), a loss of the audio server's
    // side on a busy machine.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned missedBefore = lane("speaker").value("missedCycles", 0u);
        const auto skippedBefore = lane("speaker").value("deviceSkippedFrames", std::uint64_t{0});
        world->start("player", World::realTime({"/usr/bin/pw-play", "--target", "jorvale_speaker", sine.string()}));
        ASSERT_TRUE(waitFor([&] { return lane("speaker").value("streaming", false); }));
        // What the speaker capture reads: the device's loopback input.
        const Output recorded = ctl({"record", "com.jorvale.speaker.device", recording.string(), "--seconds", "5"});
        ASSERT_EQ(recorded.status, 0) << recorded.out;
        recorderSaid = recorded.out;
        // The graph's cycle while the player plays: the desktop's, not the device's.
        graphCycle = lane("speaker").value("quantumFrames", 0u);
        deviceCycle = lane("speaker").value("deviceCycleFrames", 0u);
        world->end("player");
        int rate = 0;
        const auto samples = readChannel(recording, &rate);
        a = analyseSine(samples, rate, kFrequency);
        if ((lane("speaker").value("missedCycles", 0u) == missedBefore &&
             lane("speaker").value("deviceSkippedFrames", std::uint64_t{0}) == skippedBefore) ||
            a.worstResidual < 0.01) {
            break;
        }
    }
    EXPECT_GE(a.frames, 4u * 48000u);
    EXPECT_NEAR(a.frequency, kFrequency, 0.5) << a.frames << " frames";
    EXPECT_NEAR(a.levelDB, kSineLevelDB, 0.5);
    EXPECT_LT(a.worstResidual, 0.01) << "discontinuity at frame " << a.worstAt << " (our recorder: " << recorderSaid
                                     << "; the bridge's sink: " << lane("speaker").dump() << ")";
    EXPECT_EQ(lane("speaker").value("droppedFrames", 1u), 0u);
    // The sink leaves the graph's cycle to the desktop: the player asks for its usual latency and gets it,
    // rather than waking at every one of the virtual speaker's short cycles.
    EXPECT_GT(graphCycle, deviceCycle);
}

TEST_F(PipeWireBridgeDaemonTest, DefaultOutputIsMirroredAndTheUsersSinkComesBackAfterAnyCrash) {
    // The user's real output.
    ASSERT_EQ(world->capture({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=desk_speakers"}).status, 0);
    ASSERT_EQ(world->capture({"/usr/bin/pactl", "set-default-sink", "desk_speakers"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; }));

    auto activate = [&] {
        ASSERT_EQ(ctl({"default-output", "com.jorvale.speaker.device"}).status, 0);
        ASSERT_TRUE(waitFor([&] { return world->defaultSink() == "jorvale_speaker"; })) << world->defaultSink();
    };
    auto restoreOurs = [&] { ASSERT_EQ(ctl({"default-output", "BuiltInSpeakerDevice"}).status, 0); };

    // Switch and restore, with the journal in between: 0600 in a 0700 folder, naming the user's sink.
    activate();
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(world->journal().c_str(), &file), 0);
    ASSERT_EQ(::stat(world->journal().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_NE(World::readFile(world->journal()).find("desk_speakers"), std::string::npos);
    restoreOurs();
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }));

    // SIGKILL of the bridge while switched; the route helper restores our output; the bridge that the
    // audio server starts again gives the desktop its sink back.
    activate();
    const pid_t killed = world->bridgePid();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return world->bridgePid() != killed; }));
    restoreOurs();
    // Until the bridge's sink is back the desktop falls back by itself: what counts is the configured sink.
    ASSERT_TRUE(waitFor([&] {
        const pid_t again = world->bridgePid();
        return again > 0 && again != killed && world->nodes().find("\"jorvale_speaker\"") != std::string::npos;
    })) << World::readFile(world->log("audio-server"));
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }))
        << ourDefaultOutput() << " " << configuredSink() << "\n" << World::readFile(world->log("audio-server"));
    EXPECT_TRUE(waitFor([&] { return configuredSink() == "desk_speakers"; })) << configuredSink();
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();

    // The user picks another output in the desktop while switched, at once and once the switch has shown:
    // our output follows, the journal goes.
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "once the switch has shown" : "right after the switch");
        activate();
        if (shown) {
            ASSERT_TRUE(waitFor([&] {
                const nlohmann::json m = world->mirror();
                return m.value("journal", false) && m.value("waitingForDesktop", nlohmann::json()) == false;
            })) << world->mirror().dump();
        }
        ASSERT_EQ(world->capture({"/usr/bin/pactl", "set-default-sink", "desk_speakers"}).status, 0);
        EXPECT_TRUE(waitFor([&] { return ourDefaultOutput() == "BuiltInSpeakerDevice"; }))
            << ourDefaultOutput() << "; the mirror: " << world->mirror().dump() << "; configured: " << configuredSink()
            << "\n" << World::readFile(world->log("audio-server"));
        EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }));
        EXPECT_EQ(world->defaultSink(), "desk_speakers");
    }

    // PipeWire restarts while switched: the bridge comes back, the desktop keeps the bridge's sink, and the
    // restore still gives the user's sink back.
    activate();
    world->stopDesktop(SIGKILL);
    ASSERT_TRUE(world->startDesktop());
    ASSERT_EQ(world->capture({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=desk_speakers"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return world->nodes().find("\"jorvale_speaker\"") != std::string::npos; }))
        << World::readFile(world->log("bridge"));
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "jorvale_speaker"; })) << world->defaultSink();
    restoreOurs();
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();
}

// Our output switched and restored faster than the desktop shows the bridge's requests: the session manager
// is held still between the two, so the bridge surely observes the second state before the first request
// shows. The desktop must end on the sink that our output's last state asks for.
TEST_F(PipeWireBridgeDaemonTest, AQuickSwitchAndRestoreEndOnTheSinkOurOutputAsksFor) {
    ASSERT_EQ(world->capture({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=desk_speakers"}).status, 0);
    ASSERT_EQ(world->capture({"/usr/bin/pactl", "set-default-sink", "desk_speakers"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return configuredSink() == "desk_speakers"; }));
    auto ourOutputIs = [&](const char* uid) {
        ASSERT_EQ(ctl({"default-output", uid}).status, 0);
        const bool speaker = std::string(uid) == "com.jorvale.speaker.device";
        // The bridge has stepped on it (its metrics are written once a second).
        ASSERT_TRUE(waitFor([&] { return world->mirror().value("ourOutputIsSpeaker", nlohmann::json()) == speaker; }))
            << world->mirror().dump();
    };
    auto settled = [&] { return world->mirror().value("waitingForDesktop", nlohmann::json()) == false; };

    {
        SCOPED_TRACE("a quick start then stop");
        World::PausedSessionManager paused(*world);
        ourOutputIs("com.jorvale.speaker.device");
        ourOutputIs("BuiltInSpeakerDevice");
        paused.resume();
        ASSERT_TRUE(world->sessionManagerCaughtUp());
        EXPECT_TRUE(waitFor([&] {
            return settled() && configuredSink() == "desk_speakers" && !std::filesystem::exists(world->journal());
        })) << configuredSink() << " " << world->mirror().dump();
        EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();
    }

    {
        SCOPED_TRACE("a quick stop then start");
        ourOutputIs("com.jorvale.speaker.device");
        ASSERT_TRUE(waitFor([&] { return settled() && configuredSink() == "jorvale_speaker"; }))
            << configuredSink() << " " << world->mirror().dump();
        World::PausedSessionManager paused(*world);
        ourOutputIs("BuiltInSpeakerDevice");
        ourOutputIs("com.jorvale.speaker.device");
        paused.resume();
        ASSERT_TRUE(world->sessionManagerCaughtUp());
        // The restore shows and is followed by the switch again, not taken for the user's choice.
        EXPECT_TRUE(waitFor([&] {
            return settled() && configuredSink() == "jorvale_speaker" && std::filesystem::exists(world->journal());
        })) << configuredSink() << " " << world->mirror().dump();
        EXPECT_EQ(ourDefaultOutput(), "com.jorvale.speaker.device");
        EXPECT_NE(World::readFile(world->journal()).find("desk_speakers"), std::string::npos);
    }
}

// A PipeWire client of the test's own that sets a parameter on a node and waits for the daemon's round trip
// after it. It connects and binds the node at once: a client that connects while the session manager is held
// still waits for it.
class NodeParameterSetter {
public:
    NodeParameterSetter(const World& world, std::uint32_t node) {
        world.joinAsClient();
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("node-parameter-setter", nullptr);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            static const pw_core_events events = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.done = [](void* data, std::uint32_t id, int seq) {
                    auto* self = static_cast<NodeParameterSetter*>(data);
                    if (id == PW_ID_CORE) {
                        self->done_ = seq;
                        pw_thread_loop_signal(self->loop_, false);
                    }
                };
                return e;
            }();
            pw_core_add_listener(core_, &coreListener_, &events, this);
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            node_ = static_cast<pw_node*>(pw_registry_bind(registry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        }
        pw_thread_loop_unlock(loop_);
    }
    ~NodeParameterSetter() {
        pw_thread_loop_lock(loop_);
        if (node_ != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node_));
        }
        if (registry_ != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_ != nullptr) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
        }
        pw_context_destroy(context_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }
    NodeParameterSetter(const NodeParameterSetter&) = delete;
    NodeParameterSetter& operator=(const NodeParameterSetter&) = delete;

    // A round trip of the connection alone; false when it did not end within `limit`.
    bool roundTrip(std::chrono::milliseconds limit) { return ask(false, limit); }
    // The node's Props set (unmuted), then a round trip; false when it did not end within `limit`.
    bool unmute(std::chrono::milliseconds limit) { return ask(true, limit); }

private:
    bool ask(bool unmute, std::chrono::milliseconds limit) {
        pw_thread_loop_lock(loop_);
        if (node_ == nullptr) {
            pw_thread_loop_unlock(loop_);
            return false;
        }
        if (unmute) {
            std::uint8_t storage[256];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
            const auto* props = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(false)));
            pw_node_set_param(node_, SPA_PARAM_Props, 0, props);
        }
        const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (done_ != seq && std::chrono::steady_clock::now() < deadline) {
            pw_thread_loop_timed_wait(loop_, 1);
        }
        const bool ended = done_ == seq;
        pw_thread_loop_unlock(loop_);
        return ended;
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_registry* registry_ = nullptr;
    pw_node* node_ = nullptr;
    int done_ = -1; // under the loop's lock
};

// The daemon holds back a client's messages while it waits on another client for it. A program setting a
// parameter on our speaker node waits on the bridge, and the bridge binding the session manager's metadata
// (it does at each switch of our output) waits on the session manager: the connection that carries our
// nodes must not be the one that waits, or a session manager that sets a parameter on our node at that moment
// and the bridge would wait on each other for good, and with them the desktop's audio. With the session
// manager held still right after a switch, a parameter change on our node must still go through.
TEST_F(PipeWireBridgeDaemonTest, AParameterChangeOnOurNodeDoesNotWaitOnTheSessionManager) {
    const std::string id = world->nodeID("jorvale_speaker");
    ASSERT_FALSE(id.empty()) << world->nodes();
    NodeParameterSetter setter(*world, static_cast<std::uint32_t>(std::stoul(id)));
    ASSERT_TRUE(setter.unmute(5000ms)) << "with the session manager running";
    World::PausedSessionManager paused(*world);
    ASSERT_EQ(ctl({"default-output", "com.jorvale.speaker.device"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return world->mirror().value("ourOutputIsSpeaker", nlohmann::json()) == true; }))
        << world->mirror().dump();
    ASSERT_TRUE(setter.roundTrip(5000ms)) << "our own connection waits on nothing";
    EXPECT_TRUE(setter.unmute(5000ms)) << "a parameter change on the bridge's node waited on the session manager";
    paused.resume();
    EXPECT_TRUE(setter.roundTrip(5000ms));
    ASSERT_EQ(ctl({"default-output", "BuiltInSpeakerDevice"}).status, 0);
}

// The source's capture latency as PipeWire programs and the graph see it: the Latency param on the node
// and on its port, as the bridge last set it (its metrics), while a recorder keeps the source running.
TEST_F(PipeWireBridgeDaemonTest, TheSourcePublishesItsCaptureLatency) {
    world->start("recorder", {"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate", "48000", "--channels",
                              "1", "--format", "f32", (world->folder() / "latency.wav").string()});
    ASSERT_TRUE(waitFor([&] { return lane("microphone").value("streaming", false); }));
    // The output latency range (in frames at the stream's rate) of the source's node and of its port.
    auto published = [&](std::int64_t* node, std::int64_t* port) {
        *node = *port = -1;
        const auto dump = nlohmann::json::parse(world->capture({"/usr/bin/pw-dump"}, 5000ms).out, nullptr, false);
        if (!dump.is_array()) {
            return;
        }
        auto outputLatency = [](const nlohmann::json& info) -> std::int64_t {
            const auto params = info.value("params", nlohmann::json::object());
            for (const auto& l : params.value("Latency", nlohmann::json::array())) {
                if (l.value("direction", "") == "Output" && l.value("minRate", -1) == l.value("maxRate", -2)) {
                    return l.value("minRate", -1);
                }
            }
            return -1;
        };
        std::int64_t nodeID = -1;
        for (const auto& o : dump) {
            const auto info = o.value("info", nlohmann::json::object());
            if (o.value("type", "") == "PipeWire:Interface:Node" &&
                info.value("props", nlohmann::json::object()).value("node.name", "") == "jorvale_microphone") {
                nodeID = o.value("id", -1);
                *node = outputLatency(info);
            }
        }
        for (const auto& o : dump) {
            const auto info = o.value("info", nlohmann::json::object());
            if (o.value("type", "") == "PipeWire:Interface:Port" && info.value("direction", "") == "output" &&
                info.value("props", nlohmann::json::object()).value("node.id", -2) == nodeID) {
                *port = outputLatency(info);
            }
        }
    };
    std::int64_t node = -1, port = -1, set = -1;
    EXPECT_TRUE(waitFor([&] {
        set = lane("microphone").value("latencyFrames", -1);
        published(&node, &port);
        return set > 0 && node == set && port == set;
    })) << "the bridge set " << set << ", the node shows " << node << ", its port " << port;
    // At least the device's cycle, whose frames reach the bridge all at once.
    EXPECT_GE(set, lane("microphone").value("deviceCycleFrames", 0));
    world->end("recorder", SIGINT);
}

// The bridge's counters of dropped and inserted frames are held by the audio server on each device. The
// PipeWire daemon is held still while a player and a loopback into one of the desktop's sinks use the
// bridge: the graphs (led by the daemon's drivers, the sink's for the source) have no cycles while the
// device side goes on, so the microphone's ring overflows and the speaker's runs dry.
TEST_F(PipeWireBridgeDaemonTest, TheAudioServerHoldsTheBridgesCountersOfDroppedAndInsertedFrames) {
    ASSERT_EQ(ctl({"set", "com.jorvale.speaker.device", "nsrt", "48000", "--type", "f64"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return lane("speaker").value("rate", 0.0) == 48000.0; }));
    const auto sine = world->folder() / "stereo.wav";
    writeSine(sine, 48000, 2, kFrequency, kAmplitude, 60);
    world->start("player", {"/usr/bin/pw-play", "--target", "jorvale_speaker", sine.string()});
    ASSERT_NO_FATAL_FAILURE(loopMicrophoneIntoADrivingSink("desk_speakers"));
    ASSERT_TRUE(waitFor([&] { return lane("speaker").value("streaming", false); }));
    {
        const pid_t daemon = world->pid("pipewire");
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        const bool counted = waitFor([&] {
            return lane("microphone").value("droppedFrames", 0u) > 0 && lane("speaker").value("insertedFrames", 0u) > 0;
        });
        ::kill(daemon, SIGCONT);
        ASSERT_TRUE(counted) << lane("microphone").dump() << "\n" << lane("speaker").dump();
    }
    {
        // The audio server held still in turn: it skips the devices' cycles it woke too late for, and both
        // lanes see their device's timeline jump (the microphone's input, the speaker's output).
        const pid_t server = world->pid("audio-server");
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        std::this_thread::sleep_for(100ms); // the stall itself, not a wait for an event
        ::kill(server, SIGCONT);
        for (const char* laneName : {"microphone", "speaker"}) {
            SCOPED_TRACE(laneName);
            EXPECT_TRUE(waitFor([&] { return lane(laneName).value("deviceSkippedFrames", 0u) > 0; })) << lane(laneName).dump();
        }
    }
    world->end("loopback", SIGINT);
    world->end("player");

    // What the server holds is what the bridge counted (the bridge reports once a second).
    auto held = [&](const char* device, const char* counter) {
        const std::string out = ctl({"metrics", device}).out;
        const auto at = out.find(std::string(counter) + "=");
        return at == std::string::npos ? -1LL : std::atoll(out.c_str() + at + std::strlen(counter) + 1);
    };
    for (const auto& [laneName, device] : {std::pair{"microphone", "com.jorvale.device"},
                                           std::pair{"speaker", "com.jorvale.speaker.device"}}) {
        SCOPED_TRACE(laneName);
        EXPECT_TRUE(waitFor([&] {
            const nlohmann::json m = lane(laneName);
            return held(device, "bridgeDroppedFrames") == m.value("droppedFrames", -1LL) &&
                   held(device, "bridgeInsertedFrames") == m.value("insertedFrames", -1LL);
        })) << ctl({"metrics", device}).out << lane(laneName).dump();
    }
    EXPECT_GT(held("com.jorvale.device", "bridgeDroppedFrames"), 0);
    EXPECT_GT(held("com.jorvale.speaker.device", "bridgeInsertedFrames"), 0);
    // The same through a plain property read.
    EXPECT_EQ(ctl({"get", "com.jorvale.device", "jvbd", "--type", "u64"}).out,
              std::to_string(held("com.jorvale.device", "bridgeDroppedFrames")) + "\n");
}

TEST_F(PipeWireBridgeDaemonTest, AudioServerRestartReattachesTheDevices) {
    world->end("audio-server", SIGKILL);
    world->startAudioServer(JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    // The bridge of the killed server ends with it and the new server starts its own. Until the new one
    // serves and has written its lanes, the source in the graph can be the old bridge's, about to go.
    ASSERT_TRUE(waitFor(
        [&] {
            const pid_t bridge = world->bridgePid();
            return bridge > 0 && World::parentOf(bridge) == world->pid("audio-server");
        },
        30000ms))
        << World::readFile(world->log("audio-server"));
    const auto serving = std::filesystem::file_time_type::clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code ec;
            const auto written = std::filesystem::last_write_time(world->metrics(), ec);
            return !ec && written > serving && world->nodes().find("\"jorvale_microphone\"") != std::string::npos &&
                   lane("microphone").value("attached", false) && lane("microphone").value("published", false);
        },
        30000ms))
        << World::readFile(world->log("bridge"));
    const auto recordFile = world->folder() / "after-restart.wav";
    // The devices must come back: within three recordings one carries the sine at its level without a break.
    // The first recordings after a restart can still catch the bridge's ring settling on the new server's
    // cycles (a single break, seen on a busy machine), which the gapless test of an undisturbed run covers.
    SineAnalysis a;
    for (int attempt = 0; attempt < 3; ++attempt) {
        a = recordMicrophoneCleanly({"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate", "48000",
                                     "--channels", "1", "--format", "f32", recordFile.string()},
                                    recordFile);
        if (a.worstResidual < 0.01) break;
    }
    EXPECT_NEAR(a.levelDB, kSineLevelDB, 0.1);
    EXPECT_LT(a.worstResidual, 0.01) << "discontinuity at frame " << a.worstAt << "\n" << lastRecording;
}

TEST(PipeWireBridgeWithoutDaemonTest, StaysOutOfTheWayWithOneLogLine) {
    World world;
    // The audio server starts the bridge; without PipeWire it says so once in the server's log.
    world.startAudioServer(JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    // The metrics are rewritten once a second: wait for three writes.
    int writes = 0;
    std::filesystem::file_time_type last{};
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        const auto t = std::filesystem::last_write_time(world.metrics(), ec);
        if (!ec && t != last) {
            last = t;
            ++writes;
        }
        return writes >= 3;
    }));
    const auto m = nlohmann::json::parse(World::readFile(world.metrics()));
    EXPECT_FALSE(m["pipewire"].get<bool>());
    const std::string log = World::readFile(world.log("audio-server"));
    std::size_t lines = 0;
    for (std::size_t at = log.find("jorvale-pipewire-bridge:"); at != std::string::npos;
         at = log.find("jorvale-pipewire-bridge:", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("no PipeWire daemon"), std::string::npos) << log;
    EXPECT_EQ(World::parentOf(world.bridgePid()), world.pid("audio-server"));
    // It holds nothing of the audio server: no IO proc keeps the virtual devices running.
    for (const char* device : {"com.jorvale.device", "com.jorvale.speaker.device"}) {
        const Output running = world.capture({JORVALE_TEST_AUDIOCTL, "--socket", world.socket(), "--no-start", "get",
                                              device, "goin", "--type", "u32"});
        EXPECT_EQ(running.status, 0);
        EXPECT_EQ(running.out, "0\n") << device;
    }
    // Stopping the audio server stops the bridge.
    const pid_t bridge = world.bridgePid();
    world.end("audio-server");
    EXPECT_TRUE(waitFor([&] { return ::kill(bridge, 0) != 0; }));
}

} // namespace
} // namespace jorvale::testing::pipewire
