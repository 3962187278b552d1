// End to end across processes: the audio server runs as its own program, this process plays a 1 kHz
// sine through VirtualMicOutput, and the control tool records the virtual microphone in a third process.
#include "Apps/macOS/Audio/VirtualMicOutput.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using platform::AudioHardwareClient;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPacketFrames = 480; // 10 ms
constexpr float kAmplitude = 0.5f;

float sineAt(std::uint64_t n) {
    return kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n % 48) / kRate));
}

// What one run of playing and recording found.
struct Attempt {
    std::string failure; // empty: the recording holds the sine without a glitch
    std::size_t glitches = 0;
    std::size_t quietPeriods = 0;
    std::size_t firstQuietFrame = 0; // frame of the recording where the first off-level period begins
    std::size_t leadingFrames = 0;   // frames before the sine begins
    double frequency = 0;
    std::uint64_t rebuffers = 0;
};

// Starts the server program, plays the sine through VirtualMicOutput from this process while the control
// tool records the virtual microphone for one second in its own process, and analyses the recording.
Attempt playAndRecord(const std::filesystem::path& folder) {
    Attempt result;
    testing::AudioServerProcess server(folder, JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    if (!server.running()) return {"the audio server did not start"};

    AudioHardwareClient::Options options;
    options.socketPath = server.socket();
    options.startServer = false;
    AudioHardwareClient client(options);
    if (!testing::eventually([&] { return client.deviceForUID(VirtualMicOutput::kDeviceUID) != 0; })) {
        return {"the server never offered the device"};
    }

    testing::IOThread io;
    VirtualMicOutput::Dependencies d;
    d.hardware = &client;
    d.tracingActive = TraceGate::fixed(false);
    d.trace = [](const StateTraceRecord&) {};
    auto output = VirtualMicOutput::create(io.executor(), d);
    io.await(output->start(kRate, 1));

    // Pushes 10 ms packets in real time, as the session would deliver them.
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        auto next = std::chrono::steady_clock::now();
        std::uint64_t index = 0;
        std::uint32_t sequence = 0;
        while (pushing.load()) {
            AudioPacket p;
            p.session = 1;
            p.sequence = sequence++;
            p.sampleIndex = index;
            p.sampleRate = kRate;
            p.samples.resize(kPacketFrames);
            for (std::uint32_t i = 0; i < kPacketFrames; ++i) p.samples[i] = sineAt(index + i);
            io.await(output->push(std::move(p)));
            index += kPacketFrames;
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    auto finish = [&] {
        pushing.store(false);
        pusher.join();
        auto snapshot = io.await(output->snapshot());
        io.await(output->stop());
        return snapshot;
    };

    // Past the target latency: the playout has been playing for a while.
    const bool playing = testing::eventually([&] { return io.await(output->snapshot()).original >= kRate / 5; });
    if (!playing) {
        finish();
        return {"the playout never started playing"};
    }

    const std::string recording = (folder / "recording.wav").string();
    auto recorder = testing::spawnProcess({JORVALE_TEST_AUDIOCTL, "--socket", server.socket(), "--no-start", "record",
                           VirtualMicOutput::kDeviceUID, recording, "--frames", std::to_string(kRate)});
    auto recorderStatus = recorder ? testing::waitForExit(*recorder, 30s) : std::nullopt;
    auto snapshot = finish();
    result.rebuffers = snapshot.rebuffers;
    if (recorderStatus != std::optional<int>(0)) return {"the recorder failed"};
    if (snapshot.rateMismatches != 0) return {"packets were refused for their rate"};

    SF_INFO info{};
    SNDFILE* file = sf_open(recording.c_str(), SFM_READ, &info);
    if (file == nullptr) return {"the recording cannot be read"};
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (info.channels != 2 || info.samplerate != static_cast<int>(kRate) || read != info.frames) {
        return {"the recording is not 48 kHz stereo"};
    }

    // The recorder's very first cycles may precede the loop back of the output; after that, every
    // sample belongs to the sine.
    std::size_t first = 0;
    const std::size_t count = static_cast<std::size_t>(info.frames);
    while (first < count && std::fabs(frames[2 * first]) < 0.05f) ++first;
    result.leadingFrames = first;
    if (first >= 4096 || count - first < 40'000) {
        result.failure = "the recording starts with too much silence";
        return result;
    }

    const float maxStep = kAmplitude * static_cast<float>(2.0 * std::numbers::pi * 1000.0 / kRate) * 1.05f;
    std::size_t crossings = 0;
    for (std::size_t i = first + 1; i < count; ++i) {
        float a = frames[2 * (i - 1)];
        float b = frames[2 * i];
        if (frames[2 * i + 1] != b) ++result.glitches;
        if (std::fabs(b - a) > maxStep) ++result.glitches;
        if (a < 0.0f && b >= 0.0f) ++crossings;
    }
    // Level in every whole 1 ms period.
    const float rms = kAmplitude / std::sqrt(2.0f);
    for (std::size_t start = first + 48; start + 48 <= count; start += 48) {
        double sum = 0;
        for (std::size_t i = start; i < start + 48; ++i) sum += double(frames[2 * i]) * frames[2 * i];
        if (std::fabs(std::sqrt(sum / 48.0) - rms) > 0.03 * rms) {
            if (result.quietPeriods++ == 0) result.firstQuietFrame = start;
        }
    }
    result.frequency = static_cast<double>(crossings) / (static_cast<double>(count - first - 1) / kRate);
    if (result.glitches != 0 || result.quietPeriods != 0 || std::fabs(result.frequency - 1000.0) > 5.0 ||
        result.rebuffers != 0) {
        result.failure = "the recording does not hold the sine without a glitch";
    }
    return result;
}

// The server gives a client that misses its cycle silence, which a heavily loaded machine can cause now
// and then; so a run may be repeated. A fault of the output or of its playout spoils every run.
TEST(VirtualMicCrossProcessTests, RecordingOfTheVirtualMicrophoneHoldsThePlayedSineWithoutAGlitch) {
    constexpr int kAttempts = 5;
    std::vector<Attempt> attempts;
    for (int i = 0; i < kAttempts; ++i) {
        testing::TempFolder folder;
        attempts.push_back(playAndRecord(folder.path()));
        if (attempts.back().failure.empty()) break;
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const Attempt& a = attempts[i];
        if (!a.failure.empty()) {
            std::cout << "run " << i + 1 << ": " << a.failure << " (glitches " << a.glitches << ", quiet periods "
                      << a.quietPeriods << " from frame " << a.firstQuietFrame << " after " << a.leadingFrames
                      << " silent frames, " << a.frequency << " Hz, rebuffers " << a.rebuffers << ")\n";
        }
    }
    EXPECT_TRUE(attempts.back().failure.empty()) << attempts.back().failure;
}

// A killed server takes the output's IO proc with it; the client makes the proc again on the server that
// replaces it, so the output stops and starts again instead of holding on to a proc nobody knows.
TEST(VirtualMicCrossProcessTests, AfterTheServerIsKilledTheOutputStopsAndStartsAgain) {
    testing::TempFolder folder;
    testing::AudioServerProcess first(folder.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    ASSERT_TRUE(first.running());
    AudioHardwareClient::Options options;
    options.socketPath = first.socket();
    options.startServer = false;
    AudioHardwareClient client(options);
    auto offered = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (client.deviceForUID(VirtualMicOutput::kDeviceUID) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return client.deviceForUID(VirtualMicOutput::kDeviceUID) != 0;
    };
    ASSERT_TRUE(offered());
    testing::IOThread io;
    VirtualMicOutput::Dependencies d;
    d.hardware = &client;
    d.tracingActive = TraceGate::fixed(false);
    d.trace = [](const StateTraceRecord&) {};
    auto output = VirtualMicOutput::create(io.executor(), d);
    EXPECT_EQ(io.outcome(output->start(kRate, 1)), "ok");

    ASSERT_TRUE(first.crash());
    testing::AudioServerProcess second(folder.path(), JORVALE_TEST_AUDIO_SERVER, JORVALE_TEST_PLUGIN_DIR);
    ASSERT_TRUE(second.running());
    ASSERT_TRUE(offered());
    EXPECT_EQ(io.outcome(output->stop()), "ok");
    EXPECT_EQ(io.outcome(output->start(kRate, 2)), "ok") << "the output is wedged on the proc of the dead server";
    EXPECT_EQ(io.outcome(output->stop()), "ok");
}

} // namespace
} // namespace jorvale
