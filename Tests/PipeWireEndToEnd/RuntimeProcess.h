#pragma once
// The real runtime in a process of its own, as the application runs it, so that a test can kill it.
//
// 1. RuntimeProcess(environment) starts this test program again (/proc/self/exe) with `environment` and
//    the variable JORVALE_RUNTIME_HOST set; RuntimeHostEnvironment (registered by the including test file
//    with registerRuntimeHost()) sees it before the first test runs, serves the runtime and ends the
//    process without running any test.
// 2. The host runs the runtime with the real speaker sender and the route helper against the audio server
//    of JORVALE_AUDIO_SERVER_SOCKET, prepares the service and reports, one line each on descriptor 4:
//    "port N" once it listens, "state CONNECTION AUDIO MODE PAIRING" for every snapshot (the phases and the
//    mode by their case names, PAIRING 1 while a pairing code is shown), "result TEXT" for each command, and
//    "counters MISSING LATE REBUFFERS SENDERDROPPED IOMISSED" (RuntimeHostCounters) on request.
// 3. Commands, one line each on descriptor 3: "confirm" (the pairing code), "counters", "quit" (stops
//    the service, then the process ends); the end of the commands ends the process as "quit" does.
// 4. RuntimeProcess's calls are made from the test's own thread. kill() ends the host with SIGKILL, as a
//    crash would; the destructor quits a host still running (and kills it when it does not end in 15 s).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Apps/macOS/Runtime/MacAudioRuntime.h"
#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Network/ServicePublisher.h"
#include "Shared/Networking/SessionCapabilities.h"
#include "Tests/MacAudio/MacAudioTestSupport.h"
#include "Tests/Support/RuntimeHarness.h"
#include "Tests/Support/RuntimeSetup.h"

namespace jorvale::testing {

using namespace std::chrono_literals;

// What the host last reported of the runtime's snapshot.
struct RuntimeHostState {
    std::string connection, audio, mode;
    bool pairing = false;
    bool is(ConnectionPhase c) const { return connection == c.caseName(); }
    bool is(AudioPhase a) const { return audio == a.caseName(); }
    bool is(AudioUseMode m) const { return mode == m.caseName(); }
};

struct RuntimeHostCounters {
    // The virtual microphone's playout: phone audio that came too late or not at all, and its refills.
    std::uint64_t missing = 0, late = 0, rebuffers = 0;
    // Frames the speaker sender itself left out: discarded from the capture, overflowed, expired on the
    // way, or refused by the datagram path.
    std::uint64_t senderDropped = 0;
    // Audio server cycles that the runtime's IO procs (the speaker capture's, the virtual microphone
    // output's) ran too late for: their input is gone, whatever the sender does next.
    std::uint64_t ioMissed = 0;
    bool operator==(const RuntimeHostCounters&) const = default;
};

class RuntimeProcess {
public:
    explicit RuntimeProcess(std::vector<std::string> environment) {
        int commands[2], events[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes for the runtime host";
            return;
        }
        environment.push_back("JORVALE_RUNTIME_HOST=1");
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) environment.push_back(std::string(keep) + "=" + v);
        }
        // Any one test: the host leaves before it runs (gtest sets environments up only when a test runs).
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + std::string(test->test_suite_name()) + "." +
                                                               test->name()};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, events[1], 4);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(commands[0]);
        ::close(events[1]);
        commands_ = commands[1];
        events_ = events[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "could not start the runtime host";
        }
    }
    ~RuntimeProcess() {
        if (pid_ > 0) {
            send("quit");
            ::close(commands_);
            commands_ = -1;
            reap(15s);
        }
        if (commands_ >= 0) ::close(commands_);
        if (events_ >= 0) ::close(events_);
    }
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The service's port once the runtime listens.
    std::optional<std::uint16_t> port(std::chrono::milliseconds limit = 30s) {
        pumpUntil([&] { return port_.has_value(); }, limit);
        return port_;
    }
    const RuntimeHostState& latest() const { return state_; }
    bool waitFor(const std::function<bool(const RuntimeHostState&)>& condition, std::chrono::milliseconds limit = 30s) {
        return pumpUntil([&] { return condition(state_); }, limit);
    }
    // Runs a command in the host; its result ("ok" or the failure), or nothing when none came in time.
    std::optional<std::string> execute(const std::string& command, std::chrono::milliseconds limit = 30s) {
        result_.reset();
        send(command);
        pumpUntil([&] { return result_.has_value(); }, limit);
        return result_;
    }
    std::optional<RuntimeHostCounters> counters() {
        counters_.reset();
        send("counters");
        pumpUntil([&] { return counters_.has_value(); }, 10s);
        return counters_;
    }
    // Ends the host at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(10s);
    }

private:
    void send(const std::string& line) {
        if (commands_ < 0) return;
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(commands_, text.data(), text.size());
    }
    void reap(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }
    // Reads the host's lines until the condition holds, the deadline passes or the host is gone.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || events_ < 0) return condition();
            pollfd p{events_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return condition();
            char chunk[4096];
            const ssize_t n = ::read(events_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(events_);
                events_ = -1;
                continue;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
            for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
                handle(buffered_.substr(0, end));
                buffered_.erase(0, end + 1);
            }
        }
        return true;
    }
    void handle(const std::string& line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "port") {
            std::uint16_t p = 0;
            in >> p;
            port_ = p;
        } else if (word == "state") {
            int pairing = 0;
            in >> state_.connection >> state_.audio >> state_.mode >> pairing;
            state_.pairing = pairing != 0;
        } else if (word == "result") {
            result_ = line.size() > 7 ? line.substr(7) : "";
        } else if (word == "counters") {
            RuntimeHostCounters c;
            in >> c.missing >> c.late >> c.rebuffers >> c.senderDropped >> c.ioMissed;
            counters_ = c;
        }
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int events_ = -1;
    std::string buffered_;
    std::optional<std::uint16_t> port_;
    RuntimeHostState state_;
    std::optional<std::string> result_;
    std::optional<RuntimeHostCounters> counters_;
};

// The host's side: the runtime on a main loop of its own thread.
class RuntimeHost {
public:
    struct Publisher final : platform::ServicePublisher {
        void advertise(const platform::ServiceAdvertisement&, std::uint16_t p) override { port.store(p); }
        void withdraw() override { port.store(0); }
        std::atomic<std::uint16_t> port{0};
    };

    // `onSnapshot` sees every snapshot, on the runtime's main loop.
    RuntimeHost(const std::filesystem::path& home, const std::filesystem::path& plugIns, const std::filesystem::path& helper,
                std::function<void(const RuntimeSnapshot&)> onSnapshot)
        : defaults_("com.jorvale.test.pipewire-e2e", home / "defaults"), onSnapshot_(std::move(onSnapshot)) {
        platform::AudioHardwareClient::Options options;
        options.socketPath = std::getenv("JORVALE_AUDIO_SERVER_SOCKET");
        options.startServer = false;
        client_ = std::make_unique<platform::AudioHardwareClient>(options);
        DuplexRuntimeSetup setup;
        setup.home = home;
        setup.plugIns = plugIns;
        setup.hardware = client_.get();
        setup.routeHelper = helper;
        setup.leaseJournal = home / "data" / "Jorvale" / "OutputRoute" / "lease.json";
        setup.defaults = &defaults_;
        setup.publisher = publisher_;
        setup.serviceName = "测试电脑";
        MacAudioRuntime::Dependencies d = duplexRuntimeDependencies(setup);
        d.main = io_.executor();
        d.trace = [](const StateTraceRecord&) {};
        runtime_ = io_.await(makeRuntime(d));
        io_.outcome(subscribe());
    }
    ~RuntimeHost() {
        io_.outcome(stopRuntimeService(runtime_));
        subscriber_.cancel();
        io_.outcome(release());
    }

    std::string execute(AudioCommand command) { return io_.outcome(performCommand(runtime_, std::move(command))); }
    std::uint16_t port() const { return publisher_->port.load(); }
    RuntimeHostCounters counters() { return io_.await(readCounters()); }

private:
    asio::awaitable<void> subscribe() {
        auto stream = std::make_shared<RuntimeSnapshotStream>(runtime_->port().snapshots());
        subscriber_ = platform::Task<void>::start(io_.executor(), [this, stream]() -> asio::awaitable<void> {
            for (;;) {
                auto next = stream->next();
                auto s = co_await std::move(next);
                if (!s) co_return;
                onSnapshot_(*s);
            }
        });
        co_return;
    }
    asio::awaitable<void> release() {
        runtime_.reset();
        co_return;
    }
    asio::awaitable<RuntimeHostCounters> readCounters() {
        auto reading = runtime_->output()->snapshot();
        const VirtualMicOutput::Snapshot o = co_await std::move(reading);
        auto sending = runtime_->speakerSender()->snapshot();
        const MacSpeakerSender::Snapshot s = co_await std::move(sending);
        RuntimeHostCounters c;
        c.missing = o.missing;
        c.late = o.late;
        c.rebuffers = o.rebuffers;
        c.senderDropped = s.captureDiscardedFrames + s.captureOverflowFrames + s.expiredCaptureQueue +
                          s.expiredBeforeEncoding + s.expiredBeforeNetworkSubmit + s.datagramUnavailable;
        c.ioMissed = client_->missedCyclesOfAllProcs();
        co_return c;
    }

    std::unique_ptr<platform::AudioHardwareClient> client_;
    platform::UserDefaults defaults_;
    std::shared_ptr<Publisher> publisher_ = std::make_shared<Publisher>();
    IOThread io_;
    std::shared_ptr<MacAudioRuntime> runtime_;
    platform::Task<void> subscriber_;
    std::function<void(const RuntimeSnapshot&)> onSnapshot_;
};

// Serves the runtime when this process is a host (see above) and ends the process; returns at once otherwise.
class RuntimeHostEnvironment final : public ::testing::Environment {
public:
    RuntimeHostEnvironment(std::filesystem::path plugIns, std::filesystem::path helper)
        : plugIns_(std::move(plugIns)), helper_(std::move(helper)) {}
    void SetUp() override {
        if (std::getenv("JORVALE_RUNTIME_HOST") == nullptr) return;
        // Ends with the test that started it, whatever way that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto reply = [](const std::string& line) {
            const std::string text = line + "\n";
            [[maybe_unused]] const ssize_t n = ::write(4, text.data(), text.size());
        };
        {
            RuntimeHost host(std::getenv("HOME"), plugIns_, helper_, [reply](const RuntimeSnapshot& s) {
                reply("state " + std::string(s.connection.caseName()) + " " + std::string(s.audio.caseName()) + " " +
                      std::string(s.mode.caseName()) + " " + (s.pairingCode.has_value() ? "1" : "0"));
            });
            reply("result " + host.execute(AudioCommand::prepare()));
            while (host.port() == 0) std::this_thread::sleep_for(5ms);
            reply("port " + std::to_string(host.port()));
            std::string buffered;
            for (bool quit = false; !quit;) {
                char chunk[256];
                const ssize_t n = ::read(3, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                buffered.append(chunk, static_cast<std::size_t>(n));
                for (auto end = buffered.find('\n'); end != std::string::npos && !quit; end = buffered.find('\n')) {
                    const std::string command = buffered.substr(0, end);
                    buffered.erase(0, end + 1);
                    if (command == "confirm") {
                        reply("result " + host.execute(AudioCommand::confirmPairing()));
                    } else if (command == "counters") {
                        const auto c = host.counters();
                        reply("counters " + std::to_string(c.missing) + " " + std::to_string(c.late) + " " +
                              std::to_string(c.rebuffers) + " " + std::to_string(c.senderDropped) + " " +
                              std::to_string(c.ioMissed));
                    } else if (command == "quit") {
                        quit = true;
                    }
                }
            }
        }
        std::fflush(nullptr);
        ::_exit(0);
    }

private:
    std::filesystem::path plugIns_;
    std::filesystem::path helper_;
};

} // namespace jorvale::testing
