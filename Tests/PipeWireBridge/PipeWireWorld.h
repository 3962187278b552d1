#pragma once
// A desktop audio world of the test's own (Tests/Support/PipeWireDesktop.h) with pipewire-pulse, whose faults
// are test failures, and what the tests make and analyse of the desktop's sound: sine files, recordings.

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sndfile.h>

#include <gtest/gtest.h>

#include "Tests/Support/PipeWireDesktop.h"

namespace jorvale::testing::pipewire {

// The desktop whose faults are test failures, with the programs the tests run beside the daemons.
class World : public Desktop {
public:
    static bool available(std::string* why) {
        return installed({"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse", "/usr/bin/dbus-daemon",
                          "/usr/bin/pw-record", "/usr/bin/parecord"},
                         why);
    }

    World() : Desktop([](const std::string& fault) { ADD_FAILURE() << fault; }) {}

    // The session bus and the three PipeWire daemons; waits for WirePlumber's "default" metadata and the
    // PulseAudio socket.
    ::testing::AssertionResult startDesktop() {
        std::string why;
        if (!startDaemons(&why, Pulse::with)) {
            return ::testing::AssertionFailure() << why;
        }
        return ::testing::AssertionSuccess();
    }

    // What the bridge's default-sink mirror last stepped on and holds ("ourOutputIsSpeaker", "journal",
    // "waitingForDesktop"); empty before the first write.
    nlohmann::json mirror() const { return lane("mirror"); }

    // The session manager owns the desktop's "default" metadata: while it is stopped (SIGSTOP), changes that
    // programs ask of it wait, in order, and the desktop shows none of them. The guard lets it go on.
    class PausedSessionManager {
    public:
        explicit PausedSessionManager(World& world) : pid_(world.pid("wireplumber")) { ::kill(pid_, SIGSTOP); }
        ~PausedSessionManager() { resume(); }
        PausedSessionManager(const PausedSessionManager&) = delete;
        PausedSessionManager& operator=(const PausedSessionManager&) = delete;
        void resume() {
            if (pid_ > 0) {
                ::kill(pid_, SIGCONT);
                pid_ = -1;
            }
        }

    private:
        pid_t pid_;
    };

    // Whether the session manager has handled every change of the "default" metadata asked of it before this
    // call: a marker asked for now shows once it has.
    bool sessionManagerCaughtUp() {
        const std::string value = std::to_string(++markers_);
        capture({"/usr/bin/pw-metadata", "-n", "default", "0", "jorvale.test.marker", value}, 5000ms);
        return waitFor([&] {
            return capture({"/usr/bin/pw-metadata", "-n", "default", "0", "jorvale.test.marker"}, 5000ms)
                       .out.find("value:'" + value + "'") != std::string::npos;
        });
    }

private:
    int markers_ = 0;
};

// A sine as a 32-bit float WAV file.
inline void writeSine(const std::filesystem::path& path, int rate, int channels, double frequency, double amplitude,
                      double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
        for (int c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

// The first channel of a WAV file and its rate.
inline std::vector<float> readChannel(const std::filesystem::path& path, int* rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    std::vector<float> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    std::vector<float> first(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        first[static_cast<std::size_t>(i)] = all[static_cast<std::size_t>(i) * static_cast<std::size_t>(info.channels)];
    }
    *rate = info.samplerate;
    return first;
}

// What a recording of a sine shows over its signal span (leading and trailing silence left out).
struct SineAnalysis {
    std::size_t frames = 0;        // frames between the first and the last sample above the floor
    double frequency = 0;          // from the zero crossings
    double levelDB = -200;         // RMS level in dB of full scale
    double worstResidual = 0;      // largest deviation from the sine's own recurrence (a gap shows here)
    std::size_t worstAt = 0;
};

inline SineAnalysis analyseSine(const std::vector<float>& x, int rate, double expectedFrequency) {
    SineAnalysis a;
    std::size_t first = 0, last = x.size();
    while (first < x.size() && std::fabs(x[first]) < 0.01f) {
        ++first;
    }
    while (last > first && std::fabs(x[last - 1]) < 0.01f) {
        --last;
    }
    // Keep away from the fade in and out of the players.
    first += static_cast<std::size_t>(rate / 10);
    last = last > static_cast<std::size_t>(rate / 10) ? last - static_cast<std::size_t>(rate / 10) : 0;
    if (last <= first + 3) {
        return a;
    }
    a.frames = last - first;
    double sum = 0;
    std::size_t crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    const double k = 2 * std::cos(2 * M_PI * expectedFrequency / rate);
    for (std::size_t i = first; i < last; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
        if (i > first && x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) {
                firstCrossing = i;
            }
            lastCrossing = i;
            ++crossings;
        }
        if (i >= first + 2) {
            const double r = std::fabs(x[i] - k * x[i - 1] + x[i - 2]);
            if (r > a.worstResidual) {
                a.worstResidual = r;
                a.worstAt = i;
            }
        }
    }
    a.levelDB = 10 * std::log10(sum / static_cast<double>(a.frames));
    if (crossings > 1) {
        a.frequency = static_cast<double>(crossings - 1) * rate / static_cast<double>(lastCrossing - firstCrossing);
    }
    return a;
}

} // namespace jorvale::testing::pipewire
