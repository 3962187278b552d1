// The phone in the desktop's own audio system, end to end: pipewire, wireplumber and pipewire-pulse in a world
// of the test's own, our audio server with both virtual devices, the bridge, the real runtime in a process of
// its own (with the real speaker sender and route helper), and the scripted phone peer over TLS on loopback.
// The desktop's own programs record the phone's microphone and play into the phone's speaker; the user's sink
// comes back however the duplex ends.

#include <future>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "Shared/Pipeline/ALACCodec.h"
#include "Tests/PipeWireBridge/PipeWireWorld.h"
#include "Tests/PipeWireEndToEnd/RuntimeProcess.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/DuplexSpeakerPlayer.h"
#include "Tests/Support/MicSineStreamer.h"

namespace jorvale::testing::pipewire {
namespace {

using K = ControlMessage::Kind;

[[maybe_unused]] auto* const host = ::testing::AddGlobalTestEnvironment(
    new RuntimeHostEnvironment(JORVALE_TEST_PLUGIN_DIR, JORVALE_TEST_QUENNET));

constexpr std::uint64_t kMicrophoneEpoch = 5;
constexpr std::uint64_t kDuplexID = 4242;
constexpr double kPlayedFrequency = 997.0;
constexpr double kPlayedAmplitude = 0.5;
// The RMS level of a sine of amplitude a is a / sqrt(2).
const double kPhoneSineDB = 20 * std::log10(MicSineStreamer::kAmplitude / std::sqrt(2.0));
const double kPlayedSineDB = 20 * std::log10(kPlayedAmplitude / std::sqrt(2.0));

// How many places break the sine's recurrence in `x` (the recording's middle, as analyseSine reads it), for
// the failure messages: one lost block, or a lane that keeps losing.
std::size_t breaks(const std::vector<float>& x, int rate, double frequency) {
    std::size_t first = 0, last = x.size();
    while (first < x.size() && std::fabs(x[first]) < 0.01f) ++first;
    while (last > first && std::fabs(x[last - 1]) < 0.01f) --last;
    first += static_cast<std::size_t>(rate / 10);
    last = last > first + static_cast<std::size_t>(rate / 10) ? last - static_cast<std::size_t>(rate / 10) : first;
    const double k = 2 * std::cos(2 * M_PI * frequency / rate);
    std::size_t count = 0;
    for (std::size_t i = first + 2, previous = 0; i < last; ++i) {
        if (std::fabs(x[i] - k * x[i - 1] + x[i - 2]) >= 0.01) {
            if (i > previous + 2) ++count;
            previous = i;
        }
    }
    return count;
}

class PipeWireEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!World::available(&why)) GTEST_SKIP() << why;
        world = std::make_unique<World>();
        ASSERT_TRUE(world->startDesktop());
        // The user's own output, the desktop's default before the phone comes.
        ASSERT_EQ(world->capture({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=desk_speakers"}).status, 0);
        ASSERT_EQ(world->capture({"/usr/bin/pactl", "set-default-sink", "desk_speakers"}).status, 0);
        ASSERT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; }));
        world->startAudioServer(JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
        ASSERT_TRUE(waitFor([&] { return ctl({"list"}).out.find("com.jorvale.speaker.device") != std::string::npos; }))
            << World::readFile(world->log("audio-server"));
        // The audio server starts the bridge, as it does for the user.
        ASSERT_TRUE(waitFor([&] { return world->bridgeNodesPublished(); })) << World::readFile(world->log("audio-server"));
        ASSERT_EQ(World::parentOf(world->bridgePid()), world->pid("audio-server"));

        runtime = std::make_unique<RuntimeProcess>(runtimeEnvironment());
        const auto port = runtime->port();
        ASSERT_TRUE(port.has_value()) << "the runtime did not listen";
        peer = std::make_unique<ScriptedMicPeer>(*port, ScriptedMicPeer::Options{});
        ASSERT_TRUE(pair());
    }
    void TearDown() override {
        speaker.reset();
        microphone.reset();
        peer.reset();
        runtime.reset();
        world.reset();
    }

    // The application's environment: the world's folders, desktop and audio server.
    std::vector<std::string> runtimeEnvironment() const {
        const auto home = world->folder() / "home";
        return {"HOME=" + home.string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_STATE_HOME=" + (home / "state").string(),
                "XDG_CACHE_HOME=" + (home / "cache").string(),
                "XDG_RUNTIME_DIR=" + world->runtime().string(),
                "JORVALE_AUDIO_SERVER_SOCKET=" + world->socket(),
                "JORVALE_AUDIO_SERVER_PATH=" JORVALE_TEST_AUDIO_SERVER,
                "JORVALE_HAL_PLUGIN_DIR=" JORVALE_TEST_PLUGIN_DIR,
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8"};
    }

    // Pairs the peer with datagram capabilities: hello, the code shown, both confirm.
    bool pair() {
        if (!waitFor([&] { return peer->count(K::hello) == 1; }, 20s)) return false;
        peer->send(peer->hello(SessionCapabilities::offer(duplexSwitches())));
        if (!runtime->waitFor([](const RuntimeHostState& s) { return s.pairing; })) return false;
        if (runtime->execute("confirm") != "ok") return false;
        ControlMessage approve;
        approve.kind = K::approve;
        peer->send(approve);
        return runtime->waitFor([](const RuntimeHostState& s) { return s.is(ConnectionPhase::ready); });
    }

    // The peer starts a duplex: its microphone streams the sine, its speaker receives the computer's output.
    ::testing::AssertionResult startDuplex() {
        ControlMessage start;
        start.kind = K::duplexStart;
        start.session = kDuplexID;
        peer->send(start);
        microphone = std::make_unique<MicSineStreamer>(*peer, kMicrophoneEpoch, kDuplexID);
        if (!waitFor([&] { return peer->count(K::codecReady) == 1; }, 20s)) {
            return ::testing::AssertionFailure() << "no codecReady for the duplex's microphone";
        }
        microphone->start();
        speaker = std::make_unique<DuplexSpeakerPlayer>(*peer);
        speaker->start(kDuplexID);
        if (!runtime->waitFor([](const RuntimeHostState& s) {
                return s.is(AudioUseMode::duplex) && s.is(AudioPhase::running);
            })) {
            return ::testing::AssertionFailure() << "the duplex did not run";
        }
        if (!waitFor([&] { return world->defaultSink() == "jorvale_speaker"; })) {
            return ::testing::AssertionFailure() << "the desktop's default sink is " << world->defaultSink() << "; "
                                                 << world->defaultsText();
        }
        return ::testing::AssertionSuccess();
    }

    void stopDuplexFromThePeer() {
        microphone.reset();
        ControlMessage stop;
        stop.kind = K::duplexStop;
        stop.session = kDuplexID;
        stop.audioFailed = false;
        peer->send(stop);
    }

    Output ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {JORVALE_TEST_AUDIOCTL, "--socket", world->socket(), "--no-start"});
        return world->capture(args);
    }

    nlohmann::json lane(const char* name) { return world->lane(name); }
    std::string configuredSink() { return world->configuredSink(); }

    // What accounts for a loss on a busy machine, outside the desktop's path: the runtime's playout missed
    // or rebuffered phone audio, its speaker sender left frames out, its IO procs missed audio server
    // cycles, the wire lost a datagram, the bridge's IO proc missed audio server cycles, or the audio
    // server skipped cycles of the device it woke too late for (the bridge sees its timeline jump). The bridge's own ring drops and fills are shown, never
    // excused.
    struct Witnesses {
        RuntimeHostCounters runtime;
        std::uint64_t wire = 0, socketDrops = 0;
        unsigned missedCycles = 0, dropped = 0, inserted = 0;
        std::uint64_t deviceSkipped = 0;
        bool accountsFor(const Witnesses& later) const {
            return !(runtime == later.runtime) || wire != later.wire || missedCycles != later.missedCycles ||
                   deviceSkipped != later.deviceSkipped;
        }
        std::string text() const {
            return "playout missing " + std::to_string(runtime.missing) + " late " + std::to_string(runtime.late) +
                   " rebuffers " + std::to_string(runtime.rebuffers) + ", sender left out " +
                   std::to_string(runtime.senderDropped) + ", its IO procs missed " + std::to_string(runtime.ioMissed) +
                   " cycles, wire lost " + std::to_string(wire) + " (the phone's socket dropped " + std::to_string(socketDrops) + ")" +
                   ", bridge missed " + std::to_string(missedCycles) + " cycles, the device's timeline skipped " +
                   std::to_string(deviceSkipped) + " frames, dropped " + std::to_string(dropped) +
                   " inserted " + std::to_string(inserted);
        }
    };
    Witnesses witnesses(const char* laneName) {
        Witnesses w;
        w.runtime = runtime->counters().value_or(RuntimeHostCounters{});
        w.wire = speaker ? speaker->missingOnTheWire() : 0;
        w.socketDrops = speaker ? speaker->droppedAtTheSocket() : 0;
        const auto l = lane(laneName);
        w.missedCycles = l.value("missedCycles", 0u);
        w.deviceSkipped = l.value("deviceSkippedFrames", std::uint64_t{0});
        w.dropped = l.value("droppedFrames", 0u);
        w.inserted = l.value("insertedFrames", 0u);
        return w;
    }

    // Records the desktop's source with `recorder` until `file` holds `seconds` of audio, then analyses it.
    // Our own recorder records the virtual microphone device beside it: `before` says whether that
    // recording breaks too, which puts a loss before the bridge (the runtime's output or the audio server
    // on a busy machine). A second PipeWire recorder records the bridge's source beside it too: `client`
    // says whether that one stayed clean, which puts a loss in the recording client itself.
    SineAnalysis recordPhone(const std::vector<std::string>& recorder, const std::filesystem::path& file, double seconds,
                             bool* before, bool* client) {
        std::filesystem::remove(file);
        const auto ownFile = world->folder() / "own-recorder.wav";
        auto own = std::async(std::launch::async, [&] {
            return ctl({"record", "com.jorvale.device", ownFile.string(), "--seconds", std::to_string(seconds + 1.5)});
        });
        const auto witnessFile = world->folder() / "witness.wav";
        std::filesystem::remove(witnessFile);
        // Both recorders run as a desktop's real-time audio client does (World::realTime).
        world->start("recorder", World::realTime(recorder));
        world->start("witness", World::realTime({"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate", "48000",
                                                 "--channels", "1", "--format", "f32", witnessFile.string()}));
        // 4 bytes a frame; the header is well under a tenth of a second.
        const auto wanted = static_cast<std::uintmax_t>((seconds + 0.5) * 48000 * 4);
        EXPECT_TRUE(waitFor(
            [&] {
                std::error_code ec;
                return std::filesystem::file_size(file, ec) > wanted && !ec;
            },
            std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 30000)))
            << World::readFile(world->log("recorder"));
        world->end("recorder", SIGINT);
        world->end("witness", SIGINT);
        const Output ownRecorded = own.get();
        int rate = 0;
        const auto witnessSamples = readChannel(witnessFile, &rate);
        const SineAnalysis witness = analyseSine(witnessSamples, rate, MicSineStreamer::kFrequency);
        *client = witness.worstResidual < 0.01 && witness.frames >= 10u * 48000u;
        const auto ownSamples = readChannel(ownFile, &rate);
        const SineAnalysis ours = analyseSine(ownSamples, rate, MicSineStreamer::kFrequency);
        *before = ownRecorded.status != 0 || ours.worstResidual >= 0.01;
        const auto samples = readChannel(file, &rate);
        EXPECT_EQ(rate, 48000);
        lastBreaks = breaks(samples, rate, MicSineStreamer::kFrequency);
        return analyseSine(samples, rate, MicSineStreamer::kFrequency);
    }

    // Up to three recordings, until one is clean or a failure has nothing outside the desktop's path to
    // account for it.
    SineAnalysis recordPhoneCleanly(const std::vector<std::string>& recorder, const std::filesystem::path& file) {
        SineAnalysis a;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Witnesses before = witnesses("microphone");
            bool ownBroke = false, clientOnly = false;
            a = recordPhone(recorder, file, 10.5, &ownBroke, &clientOnly);
            if (a.worstResidual < 0.01 && a.frames >= 10u * 48000u) break;
            const Witnesses after = witnesses("microphone");
            std::cerr << "attempt " << attempt << ": " << lastBreaks << " breaks, the worst " << a.worstResidual << " at frame "
                      << a.worstAt
                      << " (our own recorder " << (ownBroke ? "broke too" : "was clean") << ", the second PipeWire recorder "
                      << (clientOnly ? "was clean" : "broke too") << "; before: " << before.text()
                      << "; after: " << after.text() << "; the daemons' threads: " << world->priorities() << ")\n";
            if (!ownBroke && !clientOnly && !before.accountsFor(after)) break;
        }
        return a;
    }

    std::size_t lastBreaks = 0;
    std::unique_ptr<World> world;
    std::unique_ptr<RuntimeProcess> runtime;
    std::unique_ptr<ScriptedMicPeer> peer;
    std::unique_ptr<MicSineStreamer> microphone;
    std::unique_ptr<DuplexSpeakerPlayer> speaker;
};

void expectCleanSine(const SineAnalysis& a, double frequency, double levelDB, double toleranceDB, std::size_t frames) {
    EXPECT_GE(a.frames, frames) << "too little of the sine arrived";
    EXPECT_NEAR(a.frequency, frequency, 0.5);
    EXPECT_NEAR(a.levelDB, levelDB, toleranceDB);
    // The sine's recurrence holds to the codec's and the resamplers' rounding; a lost or repeated block
    // breaks it by the order of the amplitude.
    EXPECT_LT(a.worstResidual, 0.01) << "discontinuity at frame " << a.worstAt;
}

TEST_F(PipeWireEndToEndTest, TheDesktopsRecordersGetThePhonesMicrophoneWithoutGaps) {
    microphone = std::make_unique<MicSineStreamer>(*peer, kMicrophoneEpoch);
    ASSERT_TRUE(waitFor([&] { return peer->count(K::codecReady) == 1; }, 20s));
    microphone->start();
    ASSERT_TRUE(runtime->waitFor([](const RuntimeHostState& s) {
        return s.is(AudioUseMode::microphone) && s.is(AudioPhase::running);
    }));

    const auto pwFile = world->folder() / "pw-record.wav";
    const SineAnalysis viaPipeWire = recordPhoneCleanly({"/usr/bin/pw-record", "--target", "jorvale_microphone", "--rate",
                                                         "48000", "--channels", "1", "--format", "f32", pwFile.string()},
                                                        pwFile);
    expectCleanSine(viaPipeWire, MicSineStreamer::kFrequency, kPhoneSineDB, 0.1, 10u * 48000u);

    const auto paFile = world->folder() / "parecord.wav";
    const SineAnalysis viaPulse = recordPhoneCleanly({"/usr/bin/parecord", "-d", "jorvale_microphone", "--rate=48000",
                                                      "--channels=1", "--format=float32le", "--file-format=wav",
                                                      paFile.string()},
                                                     paFile);
    expectCleanSine(viaPulse, MicSineStreamer::kFrequency, kPhoneSineDB, 0.1, 10u * 48000u);
}

TEST_F(PipeWireEndToEndTest, WhatTheDesktopPlaysReachesThePhoneAtItsLevelAndThePeersStopRestoresTheUsersSink) {
    ASSERT_TRUE(startDuplex());
    ASSERT_TRUE(waitFor([&] { return speaker->through() >= MicSineStreamer::kRate / 2; }, 10s)) << "datagrams arrive";
    const auto sine = world->folder() / "played.wav";
    writeSine(sine, 48000, 2, kPlayedFrequency, kPlayedAmplitude, 4);
    SineAnalysis a;
    std::string failure;
    // Played again (up to three times) only when a loss outside the desktop's path accounts for a failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t from = speaker->through();
        const Witnesses before = witnesses("speaker");
        // Our own recorder of the virtual speaker device beside the speaker capture: a break there too puts
        // a loss before the device (the desktop's player, its graph or the bridge), a clean one after it
        // (the runtime's capture and sender, or the wire).
        const auto ownFile = world->folder() / "own-speaker-recorder.wav";
        std::filesystem::remove(ownFile);
        auto own = std::async(std::launch::async, [&] {
            return ctl({"record", "com.jorvale.speaker.device", ownFile.string(), "--seconds", "6"});
        });
        // The desktop's own player into its default sink, which is now the phone's speaker.
        const Output played = world->capture(World::realTime({"/usr/bin/pw-play", sine.string()}), 30000ms);
        const Output ownRecorded = own.get();
        ASSERT_EQ(played.status, 0) << played.out;
        ASSERT_TRUE(waitFor([&] { return speaker->through() >= from + 5 * MicSineStreamer::kRate; }, 20s));
        failure.clear();
        std::vector<float> stereo;
        failure = speaker->decode(stereo, from);
        std::vector<float> received(stereo.size() / 2);
        for (std::size_t i = 0; i < received.size(); ++i) received[i] = stereo[2 * i];
        a = analyseSine(received, 48000, kPlayedFrequency);
        if (failure.empty() && a.worstResidual < 0.01 && a.frames >= 3u * 48000u) break;
        const Witnesses after = witnesses("speaker");
        int ownRate = 0;
        const auto ownSamples = readChannel(ownFile, &ownRate);
        const SineAnalysis ours = analyseSine(ownSamples, 48000, kPlayedFrequency);
        std::cerr << "attempt " << attempt << ": " << failure << " " << breaks(received, 48000, kPlayedFrequency)
                  << " breaks, the worst " << a.worstResidual << " at frame " << a.worstAt
                  << " (our own recorder of the device: " << breaks(ownSamples, 48000, kPlayedFrequency)
                  << " breaks over " << ours.frames << " frames, " << ownRecorded.out << "; before: " << before.text()
                  << "; after: " << after.text() << "; the bridge's sink: " << lane("speaker").dump() << ")\n";
        if (!before.accountsFor(after)) break;
    }
    EXPECT_EQ(failure, "");
    expectCleanSine(a, kPlayedFrequency, kPlayedSineDB, 0.5, 3u * 48000u);

    stopDuplexFromThePeer();
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();
    EXPECT_EQ(configuredSink(), "desk_speakers");
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }))
        << World::readFile(world->journal()) << "\n" << World::readFile(world->log("audio-server"));
}

TEST_F(PipeWireEndToEndTest, TheUsersSinkComesBackWhenTheApplicationIsKilledDuringTheDuplex) {
    ASSERT_TRUE(startDuplex());
    runtime->kill();
    // The route helper puts our output back when the application is gone; the bridge follows.
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; }, 30000ms)) << world->defaultSink();
    EXPECT_TRUE(waitFor([&] { return configuredSink() == "desk_speakers"; })) << configuredSink();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }))
        << World::readFile(world->journal()) << "\n" << World::readFile(world->log("audio-server"));
}

TEST_F(PipeWireEndToEndTest, ABridgeKilledDuringTheDuplexComesBackToThePhoneAndThePeersStopRestoresTheUsersSink) {
    ASSERT_TRUE(startDuplex());
    const pid_t killed = world->bridgePid();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // The audio server starts it again: it finds the duplex still on the phone's speaker.
    ASSERT_TRUE(waitFor([&] {
        const pid_t again = world->bridgePid();
        return again > 0 && again != killed && world->nodes().find("\"jorvale_speaker\"") != std::string::npos;
    })) << World::readFile(world->log("audio-server"));
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "jorvale_speaker"; })) << world->defaultSink();
    stopDuplexFromThePeer();
    EXPECT_TRUE(waitFor([&] { return world->defaultSink() == "desk_speakers"; })) << world->defaultSink();
    EXPECT_TRUE(waitFor([&] { return configuredSink() == "desk_speakers"; })) << configuredSink();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(world->journal()); }))
        << World::readFile(world->journal()) << "\n" << World::readFile(world->log("audio-server"));
}

} // namespace
} // namespace jorvale::testing::pipewire
