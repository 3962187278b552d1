#pragma once
// A desktop audio world of the test's own: a private runtime folder with a session bus, pipewire,
// wireplumber and pipewire-pulse, our audio server with both virtual devices, and the bridge that the
// audio server starts, each a real process. Every program runs with the world's environment (XDG_RUNTIME_DIR, HOME, the bus), so nothing
// reaches the machine's own desktop. The destructor stops every process it started.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing::pipewire {

using namespace std::chrono_literals;

struct Output {
    int status = -1; // exit status, 128 + signal, -1 when it did not end in time
    std::string out;
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class World {
public:
    static bool available(std::string* why) {
        for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
                                    "/usr/bin/dbus-daemon", "/usr/bin/pw-record", "/usr/bin/parecord"}) {
            if (::access(program, X_OK) != 0) {
                *why = std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
                return false;
            }
        }
        return true;
    }

    World() {
        run_ = folder_.path() / "run";
        std::filesystem::create_directories(run_);
        std::filesystem::permissions(run_, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(folder_.path() / "home");
        env_ = {"XDG_RUNTIME_DIR=" + run_.string(),
                "HOME=" + (folder_.path() / "home").string(),
                "XDG_DATA_HOME=" + (folder_.path() / "home" / "data").string(),
                "XDG_STATE_HOME=" + (folder_.path() / "home" / "state").string(),
                "XDG_CONFIG_HOME=" + (folder_.path() / "home" / "config").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run_ / "bus").string(),
                "JORVALE_AUDIO_SERVER_SOCKET=" + socket(),
                "PIPEWIRE_RUNTIME_DIR=" + run_.string(),
                "PULSE_RUNTIME_PATH=" + (run_ / "pulse").string(),
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) {
                env_.push_back(std::string(keep) + "=" + v);
            }
        }
    }

    ~World() {
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
            stop(it->second);
        }
    }

    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::filesystem::path& runtime() const { return run_; }
    std::string socket() const { return (folder_.path() / "run" / "audio.sock").string(); }
    std::filesystem::path journal() const {
        return folder_.path() / "home" / "data" / "Jorvale" / "PipeWireBridge" / "default-sink.json";
    }
    std::filesystem::path metrics() const { return run_ / "pipewire-bridge.json"; }
    std::filesystem::path log(const std::string& name) const { return folder_.path() / (name + ".log"); }

    // Starts a long-running program under `name`, its standard output and error in log(name).
    pid_t start(const std::string& name, const std::vector<std::string>& args) {
        const pid_t pid = spawn(args, log(name).string(), -1);
        EXPECT_GT(pid, 0) << "could not start " << args[0];
        daemons_.emplace_back(name, pid);
        return pid;
    }

    pid_t pid(const std::string& name) const {
        for (const auto& [n, p] : daemons_) {
            if (n == name) {
                return p;
            }
        }
        return -1;
    }

    // Ends the program started under `name` with `signal` and reaps it.
    void end(const std::string& name, int signal = SIGTERM) {
        for (auto it = daemons_.begin(); it != daemons_.end(); ++it) {
            if (it->first == name) {
                stop(it->second, signal);
                daemons_.erase(it);
                return;
            }
        }
    }

    // Runs a program to its end (killed after `limit`); its standard output.
    Output capture(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20000ms) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return {};
        }
        const pid_t pid = spawn(args, "", fds[1]);
        ::close(fds[1]);
        Output result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ::kill(pid, SIGKILL);
                break;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            result.out.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // The session bus and the three PipeWire daemons; waits for WirePlumber's "default" metadata and the
    // PulseAudio socket.
    ::testing::AssertionResult startDesktop() {
        if (pid("dbus") < 0) {
            start("dbus", {"/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + (run_ / "bus").string(),
                           "--nofork", "--nopidfile"});
            if (!waitFor([&] { return std::filesystem::exists(run_ / "bus"); })) {
                return ::testing::AssertionFailure() << "the session bus did not start";
            }
        }
        start("pipewire", {"/usr/bin/pipewire"});
        if (!waitFor([&] { return std::filesystem::exists(run_ / "pipewire-0"); })) {
            return ::testing::AssertionFailure() << "pipewire did not start: " << readFile(log("pipewire"));
        }
        start("wireplumber", {"/usr/bin/wireplumber"});
        start("pipewire-pulse", {"/usr/bin/pipewire-pulse"});
        if (!waitFor([&] { return capture({"/usr/bin/pw-metadata", "-n", "default"}, 5000ms).out.find("default.audio") != std::string::npos; })) {
            return ::testing::AssertionFailure() << "WirePlumber's default metadata did not appear: " << readFile(log("wireplumber"));
        }
        if (!waitFor([&] { return std::filesystem::exists(run_ / "pulse" / "native") &&
                                  capture({"/usr/bin/pactl", "info"}, 5000ms).status == 0; })) {
            return ::testing::AssertionFailure() << "pipewire-pulse did not answer: " << readFile(log("pipewire-pulse"));
        }
        return ::testing::AssertionSuccess();
    }

    void stopDesktop(int signal = SIGTERM) {
        end("pipewire-pulse", signal);
        end("wireplumber", signal);
        end("pipewire", signal);
    }

    void startAudioServer(const std::string& server, const std::string& plugins) {
        start("audio-server", {server, "--socket", socket(), "--plugin-dir", plugins, "--storage-dir",
                               (folder_.path() / "storage").string()});
        waitFor([&] { return std::filesystem::exists(socket()); });
    }

    // A bridge of the test's own beside the one the audio server starts (which holds the lock: this one
    // says so and leaves).
    void startBridge(const std::string& bridge) { start("bridge", {bridge}); }

    // The process id of the running bridge (its lock file beside the audio server's socket), -1 when none.
    pid_t bridgePid() const {
        const std::string text = readFile(run_ / "pipewire-bridge.lock");
        const pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0 && ::kill(pid, 0) == 0 ? pid : -1;
    }

    // The parent of a process, -1 when it is gone.
    static pid_t parentOf(pid_t pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = -1;
        rest >> state >> parent;
        return parent;
    }

    // A recorder of the desktop handles its buffers on its main thread (pw-record, pipewire-pulse's
    // clients): on a busy machine that thread misses graph cycles and PipeWire drops them, whatever the
    // source. Recorders run with a real-time priority where the user may have one, as a desktop's
    // real-time-enabled audio programs do.
    static std::vector<std::string> realTime(std::vector<std::string> args) {
        static const bool allowed = [] {
            const int status = std::system("/usr/bin/chrt -f 20 /bin/true >/dev/null 2>&1");
            return status == 0;
        }();
        if (allowed) {
            args.insert(args.begin(), {"/usr/bin/chrt", "-f", "20"});
        }
        return args;
    }

    // The names of the desktop's nodes of a media class ("Audio/Sink", "Audio/Source").
    std::string nodes() { return capture({"/usr/bin/pw-cli", "ls", "Node"}, 5000ms).out; }
    // Whether the bridge's source and sink both stand in the desktop's graph.
    bool bridgeNodesPublished() {
        const std::string n = nodes();
        return n.find("\"jorvale_microphone\"") != std::string::npos && n.find("\"jorvale_speaker\"") != std::string::npos;
    }

    std::string defaultSink() {
        std::string s = capture({"/usr/bin/pactl", "get-default-sink"}, 5000ms).out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }

    // The bridge's metrics of one lane ("microphone", "speaker"); empty before the first write.
    nlohmann::json lane(const char* name) const {
        const auto j = nlohmann::json::parse(readFile(metrics()), nullptr, false);
        return j.is_object() && j.contains(name) && j[name].is_object() ? j[name] : nlohmann::json::object();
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

    // The sink the desktop keeps configured as the user's choice (its session manager's "default" metadata).
    std::string configuredSink() {
        const std::string out =
            capture({"/usr/bin/pw-metadata", "-n", "default", "0", "default.configured.audio.sink"}, 5000ms).out;
        const auto value = out.find("value:'");
        if (value == std::string::npos) {
            return "";
        }
        const auto j = nlohmann::json::parse(out.substr(value + 7, out.find('\'', value + 7) - value - 7), nullptr, false);
        return j.is_object() && j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>() : "";
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t spawn(const std::vector<std::string>& args, const std::string& logFile, int stdoutFD) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (stdoutFD >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdoutFD, STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    static void stop(pid_t pid, int signal = SIGTERM) {
        if (pid <= 0) {
            return;
        }
        ::kill(pid, signal);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    TemporaryFolder folder_;
    std::filesystem::path run_;
    std::vector<std::string> env_;
    std::vector<std::pair<std::string, pid_t>> daemons_;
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
