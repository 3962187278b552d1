#pragma once
// A desktop audio world of its own for tests and benchmarks: a private runtime folder with a session bus,
// pipewire and wireplumber (and pipewire-pulse where asked), our audio server with the virtual devices, and
// the bridge that the audio server starts, each a real process.
//
// 1. Every program runs with the world's environment (XDG_RUNTIME_DIR, HOME, the bus), so nothing reaches the
//    machine's own desktop. The destructor stops every process it started, the last started first (SIGTERM,
//    SIGKILL after 10 s).
// 2. Nothing here asserts: a program that cannot be started goes to the fault sink given at construction
//    (none: it is only seen in what fails next); startDaemons() says why it failed.
// 3. joinAsClient() makes the calling process a PipeWire client of this world (for one that records or plays
//    through libpipewire itself).
// 4. All calls are made from one thread.
// 5. The daemons run with the priority a desktop gives them: PipeWire's real-time module lowers the main
//    thread's nice value to -11 and gives the data thread a real-time priority, by itself where the user's
//    limits allow it, else through RTKit on the system bus, which a world of its own has not. Where the
//    module got neither and the user's limits allow them, the world gives them (giveDesktopPriority);
//    priorities() says what each daemon's threads run with, for failure messages.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Tests/Support/TemporaryFolder.h"

namespace jorvale::testing::pipewire {

using namespace std::chrono_literals;

struct Output {
    int status = -1; // exit status, 128 + signal, -1 when it did not end in time
    std::string out;
};

// Waits for what the daemons must do, polling every 20 ms.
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

class Desktop {
public:
    // Told of a program that could not be started.
    using FaultSink = std::function<void(const std::string&)>;

    // Whether pipewire-pulse runs beside pipewire and wireplumber.
    enum class Pulse { with, without };

    // True when every one of `programs` can be run; else false, with the first missing one in `why`.
    static bool installed(std::initializer_list<const char*> programs, std::string* why) {
        for (const char* program : programs) {
            if (::access(program, X_OK) != 0) {
                *why = std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
                return false;
            }
        }
        return true;
    }

    explicit Desktop(FaultSink fault = {}) : fault_(std::move(fault)) {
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

    ~Desktop() {
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
            stop(it->second);
        }
    }

    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::filesystem::path& runtime() const { return run_; }
    std::string socket() const { return (folder_.path() / "run" / "audio.sock").string(); }
    std::filesystem::path journal() const {
        return folder_.path() / "home" / "data" / "Jorvale" / "PipeWireBridge" / "default-sink.json";
    }
    std::filesystem::path metrics() const { return run_ / "pipewire-bridge.json"; }
    std::filesystem::path log(const std::string& name) const { return folder_.path() / (name + ".log"); }

    // This process becomes a PipeWire client of the world.
    void joinAsClient() const {
        ::setenv("PIPEWIRE_RUNTIME_DIR", run_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    }

    // Starts a long-running program under `name`, its standard output and error in log(name); its pid, or -1
    // (told to the fault sink) when it could not be started.
    pid_t start(const std::string& name, const std::vector<std::string>& args) {
        const pid_t pid = spawn(args, log(name).string(), -1);
        if (pid <= 0 && fault_) {
            fault_("could not start " + args[0]);
        }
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

    // The session bus (unless it runs already), pipewire and wireplumber, waiting for pipewire's socket. With
    // Pulse::with also pipewire-pulse, and then it waits for WirePlumber's "default" metadata and the PulseAudio
    // socket. False, with what did not come up in `why`, when one of them failed.
    bool startDaemons(std::string* why, Pulse pulse = Pulse::with) {
        if (pid("dbus") < 0) {
            start("dbus", {"/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + (run_ / "bus").string(),
                           "--nofork", "--nopidfile"});
            if (!waitFor([&] { return std::filesystem::exists(run_ / "bus"); })) {
                *why = "the session bus did not start";
                return false;
            }
        }
        // At the info level PipeWire's log names each client its driver found late for a cycle (lateCycles).
        start("pipewire", {"/usr/bin/env", "PIPEWIRE_DEBUG=3", "/usr/bin/pipewire"});
        if (!waitFor([&] { return std::filesystem::exists(run_ / "pipewire-0"); })) {
            *why = "pipewire did not start: " + readFile(log("pipewire"));
            return false;
        }
        giveDesktopPriority("pipewire");
        start("wireplumber", {"/usr/bin/wireplumber"});
        if (pulse == Pulse::without) {
            return true;
        }
        start("pipewire-pulse", {"/usr/bin/pipewire-pulse"});
        if (!waitFor([&] { return capture({"/usr/bin/pw-metadata", "-n", "default"}, 5000ms).out.find("default.audio") != std::string::npos; })) {
            *why = "WirePlumber's default metadata did not appear: " + readFile(log("wireplumber"));
            return false;
        }
        if (!waitFor([&] { return std::filesystem::exists(run_ / "pulse" / "native") &&
                                  capture({"/usr/bin/pactl", "info"}, 5000ms).status == 0; })) {
            *why = "pipewire-pulse did not answer: " + readFile(log("pipewire-pulse"));
            return false;
        }
        giveDesktopPriority("pipewire-pulse");
        return true;
    }

    // The threads of the daemons as they run now: "pipewire 1234: nice -11, 1235: fifo 88; ...".
    std::string priorities() const {
        std::string said;
        for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            const pid_t main = pid(daemon);
            if (main <= 0) {
                continue;
            }
            said += std::string(said.empty() ? "" : "; ") + daemon;
            const char* separator = " ";
            for (const pid_t thread : threadsOf(main)) {
                const auto [nice, policy, priority] = scheduling(main, thread);
                said += separator + std::to_string(thread) + ": " +
                        (policy == SCHED_FIFO || policy == SCHED_RR ? "real-time " + std::to_string(priority)
                                                                   : "nice " + std::to_string(nice));
                separator = ", ";
            }
        }
        return said;
    }

    // How many times PipeWire's driver found the client `client` (its node's name) late for a graph cycle
    // so far: the client missed that cycle's buffer, whatever its source did. The log names a late client
    // at most once in about three seconds, so a count that did not move over a recording of many seconds
    // means the client kept up.
    int lateCycles(const std::string& client) const {
        std::istringstream lines(readFile(log("pipewire")));
        int late = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("client too slow!") != std::string::npos && line.find("(" + client + "-") != std::string::npos) {
                ++late;
            }
        }
        return late;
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

    // A bridge of the caller's own beside the one the audio server starts (which holds the lock: this one
    // says so and leaves).
    void startBridge(const std::string& bridge) { start("bridge", {bridge}); }

    // The process id of the running bridge (its lock file beside the audio server's socket), -1 when none.
    pid_t bridgePid() const {
        const std::string text = readFile(run_ / "pipewire-bridge.lock");
        const pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0 && ::kill(pid, 0) == 0 ? pid : -1;
    }

    // Whether a bridge runs and its metrics say that its nodes are published.
    bool bridgeServing() const {
        return bridgePid() > 0 && readFile(metrics()).find("\"published\":true") != std::string::npos;
    }

    // The parent of a process, -1 when it is gone.
    static pid_t parentOf(pid_t pid) {
        const std::vector<std::string> fields = statFields("/proc/" + std::to_string(pid) + "/stat");
        return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : -1;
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
    // The id of the desktop's node named `name`, empty when there is none.
    std::string nodeID(const std::string& name) {
        const std::string list = nodes();
        const auto at = list.find("node.name = \"" + name + "\"");
        const auto entry = at == std::string::npos ? std::string::npos : list.rfind("\tid ", at);
        if (entry == std::string::npos) {
            return "";
        }
        const auto end = list.find(',', entry);
        return end == std::string::npos ? "" : list.substr(entry + 4, end - entry - 4);
    }
    // Whether the bridge's source and sink both stand in the desktop's graph.
    bool bridgeNodesPublished() {
        const std::string n = nodes();
        return n.find("\"jorvale_microphone\"") != std::string::npos && n.find("\"jorvale_speaker\"") != std::string::npos;
    }

    // The desktop's default sink as its PulseAudio server tells it; when pactl fails, how it ended.
    std::string defaultSink() {
        const Output o = capture({"/usr/bin/pactl", "get-default-sink"}, 5000ms);
        if (o.status != 0) {
            return "(pactl get-default-sink ended with " + std::to_string(o.status) + ")";
        }
        std::string s = o.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }
    // What a failed wait on the default sink is told with: the session manager's "default" metadata and whether
    // pipewire-pulse still runs, with the end of its log.
    std::string defaultsText() {
        // A child that has ended stays a zombie until it is reaped: its state in /proc tells.
        const std::string stat = readFile("/proc/" + std::to_string(pid("pipewire-pulse")) + "/stat");
        const auto state = stat.rfind(") ");
        const bool runs = state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
        const std::string log = readFile(this->log("pipewire-pulse"));
        return "metadata: " + capture({"/usr/bin/pw-metadata", "-n", "default"}, 5000ms).out + "pipewire-pulse " +
               (runs ? "runs" : "has gone") + ", its log ends: " +
               log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }

    // The bridge's metrics of one lane ("microphone", "speaker"); empty before the first write.
    nlohmann::json lane(const char* name) const {
        const auto j = nlohmann::json::parse(readFile(metrics()), nullptr, false);
        return j.is_object() && j.contains(name) && j[name].is_object() ? j[name] : nlohmann::json::object();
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
    // The priorities a desktop gives the daemon started under `name` (5.), each where the module did not
    // and the user's limits allow it.
    void giveDesktopPriority(const std::string& name) {
        const pid_t main = pid(name);
        if (main <= 0) {
            return;
        }
        for (const pid_t thread : threadsOf(main)) {
            const auto [nice, policy, priority] = scheduling(main, thread);
            if (thread == main) {
                if (nice > -11) {
                    ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), -11);
                }
            } else if (policy != SCHED_FIFO && policy != SCHED_RR) {
                // The module's priority, or the most the user's limit allows.
                rlimit limit{};
                ::getrlimit(RLIMIT_RTPRIO, &limit);
                for (const int wanted : {88, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 88))}) {
                    sched_param param{};
                    param.sched_priority = wanted;
                    if (wanted > 0 && ::sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
                        break;
                    }
                }
            }
        }
    }

    static std::vector<pid_t> threadsOf(pid_t process) {
        std::vector<pid_t> threads;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", ec)) {
            threads.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
        }
        std::sort(threads.begin(), threads.end());
        return threads;
    }

    // The fields of a stat line from the third on (after the command's name in parentheses, which may hold
    // spaces): the state first. Empty when the process or thread is gone.
    static std::vector<std::string> statFields(const std::string& path) {
        const std::string stat = readFile(path);
        const auto close = stat.rfind(')');
        std::vector<std::string> fields;
        if (close == std::string::npos || close + 2 > stat.size()) {
            return fields;
        }
        std::istringstream rest(stat.substr(close + 2));
        for (std::string field; rest >> field;) {
            fields.push_back(field);
        }
        return fields;
    }

    // A thread's nice value, scheduling policy and real-time priority (from its stat line): the nice value
    // is the 19th field, the real-time priority the 40th, the policy the 41st.
    static std::tuple<int, int, int> scheduling(pid_t process, pid_t thread) {
        const std::vector<std::string> fields =
            statFields("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/stat");
        if (fields.empty()) {
            return {0, SCHED_OTHER, 0};
        }
        auto field = [&](std::size_t number) { return fields.size() > number - 3 ? std::atoi(fields[number - 3].c_str()) : 0; };
        return {field(19), field(41), field(40)};
    }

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

    FaultSink fault_;
    TemporaryFolder folder_;
    std::filesystem::path run_;
    std::vector<std::string> env_;
    std::vector<std::pair<std::string, pid_t>> daemons_;
};

} // namespace jorvale::testing::pipewire
