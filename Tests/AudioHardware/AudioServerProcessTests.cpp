/*
 * Runs the audio server and its control tool as real processes and checks what clients in this and
 * other processes observe: property changes, playback, recording, taps, restarts, injected faults
 * and scheduling. The fixture gives a test its own folder, socket and environment, spawns programs
 * with their output on a pipe, and records server pids so that TearDown can end them. A server
 * counts as up once a connection to its socket succeeds, which is what the start and restart steps
 * poll for. Work that depends on timing is retried or measured by its best round, because a busy
 * machine can spoil a single one.
 */
#include "Platform/AudioHardware/AudioHardwareClient.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/AudioHardware/AudioServerProtocol.h"
#include "Platform/Foundation/HostTime.h"
#include "Tests/AudioHardware/AudioHardwareTestSupport.h"
#include "Tests/Support/Eventually.h"

namespace jorvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::globalAddress;
using testing::TempFolder;
using testing::eventually;

// One IO cycle of the devices at their defaults: 512 frames at 48 kHz.
constexpr std::uint64_t kOneCycleNS = 512ull * 1'000'000'000ull / 48000ull;

// A spawned process and the pipe it writes to. There is no destructor: wait() reaps the process
// and closes the pipe, or the owner does both itself, as startServer does by closing the pipe and
// keeping the pid.
struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
    std::string buffered;

    // Reads until a line starting with `prefix` arrives; nullopt on EOF or timeout.
    std::optional<std::string> lineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers the whole call, so a stream of lines that do not match cannot extend
        // the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t start = 0;
            // Complete lines are examined in order and those before a match are dropped for good,
            // so callers must ask for lines in the order they are printed. What follows the match
            // stays buffered for the next call.
            for (std::size_t nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n', start)) {
                std::string line = buffered.substr(start, nl - start);
                start = nl + 1;
                if (line.rfind(prefix, 0) == 0) {
                    buffered.erase(0, start);
                    return line;
                }
            }
            // Keeps an unfinished last line: after "a\nwat" only "wat" remains, and the next read
            // completes it.
            buffered.erase(0, start);
            // The cast cuts off fractions, so less than one millisecond left counts as a timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            // At end of file an unterminated tail stays in the buffer, where wait() still returns
            // it.
            if (n <= 0) {
                return std::nullopt;
            }
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the exit and returns the exit status (or 128 + signal); the rest of the output in `rest`.
    int wait(std::string* rest = nullptr) {
        // Starts with what lineStartingWith read but did not consume, so that output is not lost
        // to the caller.
        std::string all = buffered;
        char chunk[4096];
        ssize_t n = 0;
        // The pipe is drained before the process is waited for. In the other order a child with
        // more output than the pipe holds would block in write and never exit, and this would wait
        // forever.
        while ((n = ::read(out, chunk, sizeof chunk)) > 0) {
            all.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(out);
        out = -1;
        int status = 0;
        // A signal may interrupt the wait, and only then is it repeated.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        if (rest != nullptr) {
            *rest = all;
        }
        // A child ended by SIGKILL, signal 9, reports 137, which keeps it apart from the tool's
        // own exit codes used here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Gives a test a private folder holding socket, storage and home, so tests do not meet each
// other's servers or stored settings.
class AudioServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = (folder.path() / "run" / "audio.sock").string();
        // This is the complete environment of spawned programs, not an addition to the inherited
        // one, so settings of the developer's session cannot leak in.
        env = {"HOME=" + folder.path().string(),
               "XDG_DATA_HOME=" + (folder.path() / "data").string(),
               "XDG_RUNTIME_DIR=" + (folder.path() / "run").string(),
               "JORVALE_AUDIO_SERVER_SOCKET=" + socket,
               "JORVALE_AUDIO_SERVER_PATH=" JORVALE_TEST_AUDIO_SERVER,
               "JORVALE_HAL_PLUGIN_DIR=" JORVALE_TEST_PLUGIN_DIR,
               "PATH=/usr/bin:/bin"};
        // Since nothing is inherited, sanitizer options have to be copied by hand, or children
        // would run with other settings than the test itself. Unset ones are skipped.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) {
                env.push_back(std::string(keep) + "=" + v);
            }
        }
        // A server a client of this process starts inherits this process's environment: keep what it
        // stores (defaults, plug-in state) in the test's folder too.
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            // Only variables that exist are saved, so TearDown does not turn an unset variable
            // into an empty one.
            if (const char* v = std::getenv(name)) {
                saved.emplace_back(name, v);
            }
        }
        ::setenv("HOME", folder.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        // Runs after XDG_DATA_HOME was removed, so that variable comes back only if it was set
        // before the test.
        for (const auto& [name, value] : saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        for (pid_t pid : servers) {
            ::kill(pid, SIGTERM);
            int status = 0;
            // The server may be our child (started here) or detached (started by a client).
            if (::waitpid(pid, &status, 0) < 0) {
                // waitpid fails for a process that is not our child, so its end is polled with
                // signal 0 instead, for at most 500 times 10 ms, or 5 seconds.
                for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        }
    }

    // With `withStandardError` the child's standard error goes into the same pipe.
    Child spawn(const std::vector<std::string>& args, bool withStandardError = false) {
        int pipeFDs[2];
        // Close-on-exec keeps these two descriptors out of other children. One that inherited the
        // write end would hold off end of file for whoever reads this pipe. The copies made by
        // dup2 lack the flag and so survive into the intended child.
        EXPECT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
        if (withStandardError) {
            posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);
        }
        // The arrays borrow pointers from args and env, which therefore must stay unchanged until
        // posix_spawn returns. Both arrays need a closing null pointer.
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        Child child;
        // posix_spawn does not search PATH, so the first argument has to be the path of the
        // program.
        EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFDs[1]);
        // The parent has closed its own write end by now; otherwise reading would never reach end
        // of file. The read end passes to the Child.
        child.out = pipeFDs[0];
        return child;
    }

    // Runs the control tool against the test's socket and blocks until it exits. The result is its
    // exit status, and output receives standard output but not standard error.
    int tool(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), {JORVALE_TEST_AUDIOCTL, "--socket", socket});
        Child c = spawn(args);
        return c.wait(output);
    }

    // The pid of whatever serves the socket, from the connection's peer credentials.
    std::optional<pid_t> serverPID() {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.data(), socket.size());
        std::optional<pid_t> pid;
        // A failed connection is an ordinary answer here and leaves the pid empty. startServer
        // uses that as its test of readiness.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ucred cred{};
            socklen_t len = sizeof cred;
            // For a Unix socket the peer's credentials are those recorded when it began to listen,
            // so the pid is known even before the server accepts this connection.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
                pid = cred.pid;
            }
        }
        ::close(fd);
        return pid;
    }

    // Whether the process's main thread is in a signal wait (the system call it is in, from /proc).
    static bool waitsForSignals(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
        // The first field of the file is the call number. For a running thread it is a word
        // instead, the extraction fails, and the comparison below is false, so the caller simply
        // polls again.
        long number = -1;
        in >> number;
        return number == SYS_rt_sigtimedwait;
    }

    // The prefix is a launcher such as prlimit with its own arguments. It replaces itself with the
    // server by exec, so the spawned pid is still the server's. The options go after the server's
    // own arguments.
    void startServer(std::vector<std::string> prefix = {}, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = prefix;
        for (const std::string& a : {serverProgram, std::string("--socket"), socket,
                                     std::string("--storage-dir"), (folder.path() / "storage").string()}) {
            args.push_back(a);
        }
        args.insert(args.end(), options.begin(), options.end());
        Child server = spawn(args);
        ::close(server.out);
        servers.push_back(server.pid);
        // Allows up to 5 seconds for the socket to answer and stops at the first successful
        // connection.
        for (int i = 0; i < 500 && !serverPID(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(serverPID().has_value()) << "the server did not come up";
    }

    // A client inside the test process. With startServer false it depends on a server the test has
    // started; with true the test must add the pid of the server that results to servers, or
    // TearDown will not end it.
    std::unique_ptr<AudioHardwareClient> client(bool startServer = false) {
        AudioHardwareClient::Options options;
        options.socketPath = socket;
        options.startServer = startServer;
        options.serverExecutable = JORVALE_TEST_AUDIO_SERVER;
        return std::make_unique<AudioHardwareClient>(options);
    }

    // Returns 0 when the query fails, which also records a test failure without stopping the
    // caller.
    std::uint32_t defaultOutput(AudioHardwareClient& c) {
        auto a = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
        AudioObjectID v = 0;
        std::uint32_t size = sizeof v;
        EXPECT_EQ(c.getPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &v), 0);
        return v;
    }

    // Ends the server with `signal` and waits until it is gone.
    void endServer(int signal) {
        auto pid = serverPID();
        ASSERT_TRUE(pid.has_value());
        ASSERT_EQ(::kill(*pid, signal), 0);
        int status = 0;
        // This succeeds only for a child of the test and has to come before the polling below,
        // because an unreaped child still answers signal 0. The pid is then taken off the list so
        // that TearDown does not signal a number the system may have reused.
        if (::waitpid(*pid, &status, 0) == *pid) {
            servers.erase(std::remove(servers.begin(), servers.end(), *pid), servers.end());
        }
        for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    // A connection that speaks the protocol itself: says hello and creates an IO proc on a device,
    // returning the server's id for it (0 on failure). The connection stays open.
    std::uint32_t rawProcID(int& fd, AudioObjectID device) {
        // The descriptor is handed out even when 0 is returned later, and closing it is up to the
        // caller.
        fd = testing::connectRaw(socket);
        if (fd < 0) {
            return 0;
        }
        audioserver::MessageWriter hello(audioserver::MessageType::hello, 1);
        hello.u32(audioserver::kProtocolVersion).i32(::getpid());
        audioserver::MessageWriter create(audioserver::MessageType::createIOProc, 2);
        create.u32(device);
        // Both requests go out without waiting for the first answer; the request numbers 1 and 2
        // tell the replies apart.
        if (!audioserver::sendPacket(fd, hello.data()) || !audioserver::sendPacket(fd, create.data())) {
            return 0;
        }
        std::string buffer(4096, '\0');
        for (int replies = 0; replies < 2;) {
            // A packet may carry a descriptor. It is closed at once, since this connection has no
            // use for it and would leak it otherwise.
            int passed = -1;
            ssize_t n = audioserver::receivePacket(fd, buffer.data(), buffer.size(), &passed);
            if (passed >= 0) {
                ::close(passed);
            }
            if (n <= 0) {
                return 0;
            }
            audioserver::MessageReader r(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            // Messages that answer no request are skipped and not counted as one of the two
            // replies awaited.
            if (r.type() != audioserver::MessageType::reply) {
                continue;
            }
            ++replies;
            if (r.requestID() == 2) {
                const OSStatus status = r.i32();
                const std::uint32_t id = r.u32();
                // The reader's state is checked after both fields were taken, and an id counts
                // only together with status 0.
                return r.ok() && status == 0 ? id : 0;
            }
        }
        return 0;
    }

    TempFolder folder;
    std::string socket;
    std::vector<std::string> env;
    // Normally the built server; the scheduling test points it at a copy that an ordinary user can
    // run.
    std::string serverProgram = JORVALE_TEST_AUDIO_SERVER;
    std::vector<pid_t> servers;
    std::vector<std::pair<std::string, std::string>> saved;
};

// Plays 1, 2, 3, ... into the left channel and counts its cycles.
struct CountingPlayer {
    // Both counters are atomic because the proc runs on a thread of the client while the test
    // reads them. Counting starts at 1, so a played sample is never mistaken for silence.
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint64_t> next{1};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<CountingPlayer*>(data);
        auto* f = static_cast<float*>(out->mBuffers[0].mData);
        std::uint64_t v = self->next.load();
        // A frame is two interleaved floats, 8 bytes, so a buffer of 4096 bytes holds 512 frames
        // and the next call goes on 512 numbers later.
        for (std::uint32_t i = 0; i < out->mBuffers[0].mDataByteSize / 8; ++i, ++v) {
            f[2 * i] = static_cast<float>(v);
        }
        self->next = v;
        self->cycles += 1;
        return 0;
    }
};


TEST_F(AudioServerProcessTest, DefaultOutputChangedByOneProcessIsSeenByAListenerInAnotherWithinOneIOCycle) {
    startServer();
    auto c = client();
    // Zero means not heard yet. The listener stores the host time at which it ran, which can be
    // compared with times printed by another process because both read the same clock.
    std::atomic<std::uint64_t> heardAt{0};
    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { heardAt = hostTicksNow(); });
    auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(c->addPropertyListener(kAudioObjectSystemObject, &address, std::nullopt, listener), 0);

    // Another process chooses the output; this one hears it. Each change must arrive; the quickest of a
    // few must arrive within one cycle (the others may meet unrelated load on a busy machine).
    std::uint64_t quickest = UINT64_MAX;
    // Fifteen changes, alternating so that each one is a real change and the last leaves the virtual device.
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        const char* target = round % 2 == 0 ? "com.jorvale.device" : "BuiltInSpeakerDevice";
        // Cleared before the tool runs, not after, since the notification can arrive before the
        // tool has exited.
        heardAt = 0;
        std::string out;
        ASSERT_EQ(tool({"default-output", target}, &out), 0) << out;
        unsigned long long setAt = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "set-host-time %llu", &setAt), 1) << out;
        ASSERT_TRUE(jorvale::testing::eventually([&] { return heardAt.load() != 0; }, 10s, 1ms))
            << "the change to " << target << " was not heard";
        quickest = std::min<std::uint64_t>(quickest, heardAt.load() - setAt);
    }
    // One cycle is 512 * 10^9 / 48000 = 10,666,666 ns, a little under 10.7 ms.
    EXPECT_LT(quickest, kOneCycleNS);
    EXPECT_EQ(defaultOutput(*c), c->deviceForUID("com.jorvale.device"));
    // The block refers to heardAt, which is destroyed before the client because it was declared
    // later, so the listener has to go while both still exist.
    c->removePropertyListener(kAudioObjectSystemObject, &address, listener);

    // And the other way round: a listener in another process hears this one's choice.
    std::vector<std::string> args{JORVALE_TEST_AUDIOCTL, "--socket", socket, "watch", "system", "dOut", "--count", "12"};
    Child watcher = spawn(args);
    // Changes made before the watcher has registered would be missed, and its count of twelve
    // would never be reached.
    ASSERT_TRUE(watcher.lineStartingWith("watching"));
    // The rounds above ended on the virtual device, so starting with the built-in one makes the
    // first choice a real change, and alternating does the same for the rest.
    const AudioObjectID choices[] = {c->deviceForUID("BuiltInSpeakerDevice"), c->deviceForUID("com.jorvale.device")};
    quickest = UINT64_MAX;
    for (int i = 0; i < 12; ++i) {
        AudioObjectID device = choices[i % 2];
        // Taken before the call, so the measured time includes the request itself and not just the
        // notification.
        const std::uint64_t before = hostTicksNow();
        ASSERT_EQ(c->setPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device), 0);
        auto line = watcher.lineStartingWith("changed dOut");
        ASSERT_TRUE(line.has_value()) << "change " << i << " was not heard";
        unsigned long long watcherHeard = 0;
        ASSERT_EQ(std::sscanf(line->c_str(), "changed dOut host-time %llu", &watcherHeard), 1);
        quickest = std::min<std::uint64_t>(quickest, watcherHeard - before);
    }
    EXPECT_LT(quickest, kOneCycleNS);
    // The watcher leaves by itself after twelve changes, matching the loop; with fewer changes
    // this wait would not return.
    EXPECT_EQ(watcher.wait(), 0);
}

// A 1 kHz tone at half scale has 48 frames per period at 48 kHz. Frame 0 is exactly zero and frame
// 1 is about 0.065, which the search for the start of a recording relies on.
std::vector<float> sine(std::size_t frames) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    return s;
}

TEST_F(AudioServerProcessTest, PlaysAndRecordsTheMicrophoneDeviceThroughTheControlTool) {
    startServer();
    const auto wav = folder.path() / "sine.wav";
    const std::vector<float> signal = sine(48000);
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        // Float samples are stored without rounding to integers, so the comparison further down
        // can demand exact equality.
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_float(f, signal.data(), static_cast<sf_count_t>(signal.size()));
        sf_close(f);
    }

    // One play/record round; an empty result means the recording is the sine, frame for frame.
    auto round = [&](int attempt) -> std::string {
        const auto recorded = folder.path() / ("recorded-" + std::to_string(attempt) + ".wav");
        Child recorder = spawn(
            {JORVALE_TEST_AUDIOCTL, "--socket", socket, "record", "com.jorvale.device", recorded.string(), "--seconds", "2"});
        // Gives the recorder time to start before sound is played. With 0.3 s here and 1 s of
        // sine, the playback fits into the 2 s recording with room for starting the player.
        std::this_thread::sleep_for(300ms);
        std::string playOut;
        if (tool({"play", "com.jorvale.device", wav.string()}, &playOut) != 0) return "play failed: " + playOut;
        if (playOut.find("played 48000 frames") == std::string::npos) return "play said: " + playOut;
        std::string recordOut;
        if (recorder.wait(&recordOut) != 0) return "record failed: " + recordOut;
        if (std::filesystem::exists(recorded.string() + ".partial")) return "the partial recording was left behind";

        SF_INFO info{};
        SNDFILE* f = sf_open(recorded.c_str(), SFM_READ, &info);
        if (f == nullptr) return "the recording cannot be opened";
        std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
        sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);
        if (info.samplerate != 48000 || info.channels != 2) return "the recording is not 48 kHz stereo";
        std::size_t first = 0;
        // Skips the silence recorded before playback began, looking at the left channel.
        while (first < frames.size() / 2 && frames[2 * first] == 0.0f) {
            ++first;
        }
        // The sine starts at 0; the first recorded non-zero frame is the played frame 1.
        if (first == 0) return "the recording starts with sound before the sine was played";
        // If sound is first seen at frame 14400, the sine began at 14399 and needs 14399 + 48000 =
        // 62399 frames. A first of 0 was refused above because first - 1 would wrap.
        if (first - 1 + signal.size() > frames.size() / 2) return "the recording misses the end of the sine";
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < signal.size(); ++i) {
            const std::size_t at = first - 1 + i;
            // The mono file has to appear in both channels of the stereo device.
            if (frames[2 * at] != signal[i] || frames[2 * at + 1] != signal[i]) {
                ++mismatches;
            }
        }
        if (mismatches != 0) {
            return std::to_string(mismatches) + " frames differ from the played sine";
        }
        return {};
    };

    // A client that misses its cycle gets silence by design, so an overloaded machine can spoil a round
    // with a gap; a fault of the path itself spoils every round.
    std::vector<std::string> failures;
    // One faultless round out of four is enough to pass. The reasons of the failed rounds are
    // collected and shown only if none succeeds.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string failure = round(attempt);
        if (failure.empty()) {
            SUCCEED();
            return;
        }
        failures.push_back(std::move(failure));
    }
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    FAIL() << "no round recorded the played sine frame for frame:" << all;
}

TEST_F(AudioServerProcessTest, TheFirstClientsStartOneServerOnDemand) {
    ASSERT_FALSE(serverPID().has_value());
    std::vector<std::string> args{JORVALE_TEST_AUDIOCTL, "--socket", socket, "list"};
    // The two tools are started without waiting in between, so they race to start the server.
    Child first = spawn(args);
    Child second = spawn(args);
    std::string out1;
    std::string out2;
    EXPECT_EQ(first.wait(&out1), 0);
    EXPECT_EQ(second.wait(&out2), 0);
    auto pid = serverPID();
    ASSERT_TRUE(pid.has_value());
    // The tools started this server, not the fixture, so its pid has to be recorded here for
    // TearDown.
    servers.push_back(*pid);
    EXPECT_NE(out1.find("com.jorvale.device"), std::string::npos) << out1;
    EXPECT_EQ(out1, out2) << "both saw the same server";
    EXPECT_EQ(serverPID(), pid);
}

TEST_F(AudioServerProcessTest, AKilledServerIsReplacedAtTheNextCallAndListenersSurvive) {
    auto c = client(true);
    // The first call makes the client start a server, as nothing is listening yet.
    ASSERT_NE(c->deviceForUID("com.jorvale.device"), 0u);
    auto pid = serverPID();
    ASSERT_TRUE(pid.has_value());
    std::atomic<int> heard{0};
    auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { heard += 1; });
    auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(c->addPropertyListener(kAudioObjectSystemObject, &address, std::nullopt, listener), 0);

    // SIGKILL gives the server no chance to tidy up or say goodbye, so the client has to notice
    // the loss by itself.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    ASSERT_NE(c->deviceForUID("com.jorvale.device"), 0u) << "a new server answers";
    auto replacement = serverPID();
    ASSERT_TRUE(replacement.has_value());
    servers.push_back(*replacement);
    EXPECT_NE(*replacement, *pid);
    // The client tells its listeners once that everything may have changed while no server answered.
    ASSERT_TRUE(eventually([&] { return heard.load() > 0; }));
    // Drops the notification caused by the reconnection, so the count below covers just the change
    // made by the tool.
    heard = 0;

    // Picks whichever device is not the default now, because choosing the current one again would
    // change nothing.
    const bool onMicrophone = defaultOutput(*c) == c->deviceForUID("com.jorvale.device");
    ASSERT_EQ(tool({"default-output", onMicrophone ? "BuiltInSpeakerDevice" : "com.jorvale.device"}), 0);
    for (int i = 0; i < 500 && heard.load() == 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    // Exactly one matters: zero would mean the registration was lost, two that it was made twice.
    EXPECT_EQ(heard.load(), 1) << "the listener was registered again with the new server";
    c->removePropertyListener(kAudioObjectSystemObject, &address, listener);
}

TEST_F(AudioServerProcessTest, ControlToolInjectsAndClearsFaults) {
    startServer();
    auto c = client();
    const AudioObjectID mic = c->deviceForUID("com.jorvale.device");
    auto rateAddress = globalAddress(kAudioDevicePropertyNominalSampleRate);
    // Yields 0 when the read fails, a value no working device reports here, and hands out the
    // status for the cases that expect an error.
    auto readRate = [&](OSStatus* status = nullptr) {
        double r = 0;
        std::uint32_t size = sizeof r;
        OSStatus s = c->getPropertyData(mic, &rateAddress, 0, nullptr, &size, &r);
        if (status != nullptr) {
            *status = s;
        }
        return r;
    };

    // The fault is limited to reads of the rate. The code nope given to the tool comes back to the
    // client as the illegal operation error.
    ASSERT_EQ(tool({"fault", "property", "com.jorvale.device", "nsrt", "nope", "--op", "get"}), 0);
    OSStatus status = 0;
    readRate(&status);
    EXPECT_EQ(status, kAudioHardwareIllegalOperationError);
    ASSERT_EQ(tool({"fault", "clear"}), 0);
    EXPECT_EQ(readRate(), 48000.0);

    ASSERT_EQ(tool({"fault", "rate-lag", "com.jorvale.device", "120"}), 0);
    // Taken before the tool sets the rate, so the elapsed time cannot come out shorter than the
    // 120 ms lag that is checked below.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(tool({"set", "com.jorvale.device", "nsrt", "44100"}), 0);
    // The tool returns before the new rate is in force, so the rate is polled for up to 3 seconds.
    // The check after the loop tells success from a timeout.
    while (readRate() != 44100.0 && std::chrono::steady_clock::now() - before < 3s) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(readRate(), 44100.0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 120ms);

    ASSERT_EQ(tool({"fault", "remove-device", "com.jorvale.device"}), 0);
    EXPECT_EQ(c->deviceForUID("com.jorvale.device"), 0u);
    std::string listing;
    ASSERT_EQ(tool({"list"}, &listing), 0);
    EXPECT_EQ(listing.find("com.jorvale.device"), std::string::npos);
    ASSERT_EQ(tool({"fault", "clear"}), 0);
    // Clearing the fault brings the device back under the id it had before, so ids held by clients
    // stay usable.
    EXPECT_EQ(c->deviceForUID("com.jorvale.device"), mic);

    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    // Exit status 64 stands for a command line the tool cannot parse, such as a selector of five
    // letters or a lag that is no number. Status 1 stands for a well-formed command that fails,
    // such as an unknown device or a rate that is refused.
    const Case cases[] = {
        {{"fault", "rate-lag", "com.jorvale.nothing", "5"}, 1},
        {{"fault", "rate-lag", "com.jorvale.device", "soon"}, 64},
        {{"fault", "property", "com.jorvale.device", "nsrtx", "nope"}, 64},
        {{"fault", "sideways"}, 64},
        {{"set", "com.jorvale.device", "nsrt", "32000"}, 1},
        {{"get", "com.jorvale.nothing", "nsrt"}, 1},
        {{"frobnicate"}, 64},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(tool(k.args), k.exit) << k.args[0] << " " << (k.args.size() > 1 ? k.args[1] : "");
    }
}

TEST_F(AudioServerProcessTest, AfterARestartListenersHearAtOnceProcsRunAgainIdsAreNewAndChoicesSurvive) {
    struct Case {
        const char* name;
        int signal;
    };
    // SIGKILL ends the server without warning and SIGTERM lets it shut down in order; clients must
    // recover the same way from both.
    for (const Case k : {Case{"SIGKILL", SIGKILL}, Case{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(k.name);
        startServer();
        auto c = client();
        const AudioObjectID mic = c->deviceForUID("com.jorvale.device");
        ASSERT_NE(mic, 0u);
        ASSERT_EQ(tool({"default-output", "com.jorvale.device"}), 0);
        ASSERT_EQ(tool({"set", "com.jorvale.device", "nsrt", "44100"}), 0);
        // A failed read counts as 0.0, so this can be polled while no server answers.
        auto rate = [&] {
            auto a = globalAddress(kAudioDevicePropertyNominalSampleRate);
            double r = 0;
            std::uint32_t size = sizeof r;
            return c->getPropertyData(mic, &a, 0, nullptr, &size, &r) == 0 ? r : 0.0;
        };
        ASSERT_TRUE(eventually([&] { return rate() == 44100.0; }));

        std::atomic<int> heard{0};
        auto listener = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [&](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) { heard += 1; });
        auto address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
        ASSERT_EQ(c->addPropertyListener(kAudioObjectSystemObject, &address, std::nullopt, listener), 0);
        CountingPlayer player;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(c->createIOProcID(mic, &CountingPlayer::proc, &player, &proc), 0);
        ASSERT_EQ(c->startIOProc(mic, proc), 0);
        ASSERT_TRUE(eventually([&] { return player.cycles.load() > 5; }));
        // Asks the server directly for a proc id, because the client's own handle need not show
        // the number the server assigned.
        int raw = -1;
        const std::uint32_t idBefore = rawProcID(raw, mic);
        ASSERT_NE(idBefore, 0u);

        endServer(k.signal);
        ::close(raw);
        // Reset while no server runs, so a count above zero can only come from the new one.
        heard = 0;
        startServer();
        // Nobody calls the client: it finds the new server itself and tells the listener.
        EXPECT_TRUE(eventually([&] { return heard.load() > 0; })) << "the listener did not hear of the restart";
        // Comparing with the id from before the restart also checks that the device kept its
        // object id.
        EXPECT_EQ(defaultOutput(*c), mic) << "the chosen default output survived";
        EXPECT_EQ(rate(), 44100.0) << "the plug-in's stored state survived";
        // The player has counted since before the restart, so progress is measured from here; more
        // than five further cycles show the proc is running again.
        const std::uint64_t cyclesAfterRestart = player.cycles.load();
        EXPECT_TRUE(eventually([&] { return player.cycles.load() > cyclesAfterRestart + 5; }))
            << "the started proc runs again on the new server";
        const std::uint32_t idAfter = rawProcID(raw, mic);
        ::close(raw);
        EXPECT_NE(idAfter, 0u);
        EXPECT_GT(idAfter, idBefore) << "an id of the earlier lifetime was handed out again";
        EXPECT_EQ(c->stopIOProc(mic, proc), 0);
        EXPECT_EQ(c->destroyIOProcID(mic, proc), 0);
        c->removePropertyListener(kAudioObjectSystemObject, &address, listener);
        // The storage folder is shared by both passes. Without restoring 48000, the second would
        // begin at 44100 and its check that the rate survives would prove nothing.
        ASSERT_EQ(tool({"set", "com.jorvale.device", "nsrt", "48000"}), 0);
        ASSERT_TRUE(eventually([&] { return rate() == 48000.0; }));
        // The client goes before the server, so it does not try to reconnect during the next pass.
        c.reset();
        endServer(SIGTERM);
    }
}

// What a proc missed on a server that went away still counts once the proc runs on the next one (the
// control tool's play reports this count).
struct LateOnce {
    std::atomic<std::uint64_t> cycles{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<LateOnce*>(data);
        // fetch_add returns the count before the addition, so the fourth call alone sleeps, for
        // six cycles or about 64 ms. Later calls return at once, also after a restart, as the
        // counter is not reset.
        if (self->cycles.fetch_add(1) == 3) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(6 * kOneCycleNS)); // past any slack
        }
        return 0;
    }
};

TEST_F(AudioServerProcessTest, CyclesAProcMissedOnAServerThatWentAwayStillCount) {
    startServer();
    auto c = client();
    const AudioObjectID mic = c->deviceForUID("com.jorvale.device");
    ASSERT_NE(mic, 0u);
    LateOnce late;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(c->createIOProcID(mic, &LateOnce::proc, &late, &proc), 0);
    ASSERT_EQ(c->startIOProc(mic, proc), 0);
    // The count rises only once the proc has overslept, so it is polled and then kept as the lower
    // bound for the new server.
    ASSERT_TRUE(eventually([&] { return c->missedCycles(proc) > 0; }));
    const std::uint32_t missed = c->missedCycles(proc);

    endServer(SIGKILL);
    startServer();
    const std::uint64_t cyclesAfterRestart = late.cycles.load();
    ASSERT_TRUE(eventually([&] { return late.cycles.load() > cyclesAfterRestart + 5; }))
        << "the proc runs again on the new server";
    // Further cycles may be missed during or after the restart, so the count may grow but must not
    // shrink.
    EXPECT_GE(c->missedCycles(proc), missed) << "the count of the earlier server was lost";
    EXPECT_EQ(c->stopIOProc(mic, proc), 0);
    EXPECT_EQ(c->destroyIOProcID(mic, proc), 0);
}

TEST_F(AudioServerProcessTest, TheControlToolMakesListsAndRecordsATapOfAnotherProcesssOutput) {
    startServer();
    // One tool holds a tap and its aggregate while another lists them; they vanish with the first.
    Child holder = spawn({JORVALE_TEST_AUDIOCTL, "--socket", socket, "tap", "com.jorvale.device", "--seconds", "30"});
    // The tap line is asked for first because the search discards lines it passes over.
    auto tapLine = holder.lineStartingWith("tap\t");
    auto aggregateLine = holder.lineStartingWith("aggregate\t");
    ASSERT_TRUE(tapLine && aggregateLine);
    std::string listing;
    ASSERT_EQ(tool({"taps"}, &listing), 0);
    EXPECT_NE(listing.find("device=com.jorvale.device"), std::string::npos) << listing;
    EXPECT_NE(listing.find("rate=48000\tchannels=2"), std::string::npos) << listing;
    EXPECT_NE(listing.find("aggregate\t"), std::string::npos) << listing;
    ::kill(holder.pid, SIGKILL);
    holder.wait();
    // The killed tool could not remove its tap, so the server has to do it when the connection
    // breaks. That takes a moment, hence the polling until the listing is empty.
    EXPECT_TRUE(eventually([&] {
        std::string now;
        return tool({"taps"}, &now) == 0 && now.empty();
    })) << "the tap outlived its owner";

    // A recording through a tap holds what another process plays into the device, frame for frame.
    const auto wav = folder.path() / "ramp.wav";
    std::vector<float> ramp(24000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // The ramp runs from 1/32768 to 24000/32768. Dividing by a power of two is exact in float,
        // and no sample is zero, so the first non-zero frame recorded is frame 0 of the ramp and
        // needs no step back.
        ramp[i] = static_cast<float>(i + 1) / 32768.0f;
    }
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, ramp.data(), static_cast<sf_count_t>(ramp.size()));
    sf_close(f);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto recorded = folder.path() / ("tapped-" + std::to_string(attempt) + ".wav");
        Child recorder = spawn({JORVALE_TEST_AUDIOCTL, "--socket", socket, "tap", "com.jorvale.device", "--record",
                                recorded.string(), "--seconds", "1.5"});
        // The aggregate line shows that the tap exists before anything is played; the pause after
        // it lets the recording get going.
        ASSERT_TRUE(recorder.lineStartingWith("aggregate\t"));
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(tool({"play", "com.jorvale.device", wav.string()}), 0);
        ASSERT_EQ(recorder.wait(), 0);
        SF_INFO in{};
        SNDFILE* r = sf_open(recorded.c_str(), SFM_READ, &in);
        ASSERT_NE(r, nullptr);
        std::vector<float> frames(static_cast<std::size_t>(in.frames) * 2);
        sf_readf_float(r, frames.data(), in.frames);
        sf_close(r);
        std::size_t first = 0;
        while (first < frames.size() / 2 && frames[2 * first] == 0.0f) {
            ++first;
        }
        std::size_t matching = 0;
        // Stops at the end of the recording, so a truncated one yields too few matches instead of
        // reading past the buffer.
        for (std::size_t i = 0; i < ramp.size() && first + i < frames.size() / 2; ++i) {
            matching += frames[2 * (first + i)] == ramp[i] ? 1 : 0;
        }
        if (matching == ramp.size()) {
            SUCCEED();
            return;
        }
    }
    FAIL() << "no recording through the tap held the played ramp frame for frame";
}

TEST_F(AudioServerProcessTest, AProcWhoseServerWentAwayIsDestroyedWithoutTheServer) {
    startServer();
    AudioHardwareClient::Options options;
    options.socketPath = socket;
    options.startServer = false;
    // Without automatic recovery the client does not set up its procs again by itself, so the
    // calls below meet a proc that belongs to the lost connection.
    options.recoverAutomatically = false;
    AudioHardwareClient c(options);
    const AudioObjectID mic = c.deviceForUID("com.jorvale.device");
    CountingPlayer player;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(c.createIOProcID(mic, &CountingPlayer::proc, &player, &proc), 0);
    ASSERT_EQ(c.startIOProc(mic, proc), 0);
    endServer(SIGKILL);
    startServer();
    // The first call after the restart reconnects; the proc of the old connection goes quietly.
    EXPECT_EQ(c.stopIOProc(mic, proc), 0);
    EXPECT_EQ(c.destroyIOProcID(mic, proc), 0);
    // Once destroyed, the handle is unknown to the client and is refused as a bad object.
    EXPECT_EQ(c.startIOProc(mic, proc), kAudioHardwareBadObjectError);
}

TEST_F(AudioServerProcessTest, AServerStartedOnDemandHoldsNoneOfTheCallersStreams) {
    // The tool starts the server and ends; whoever reads its output and error sees them end with it.
    Child first = spawn({JORVALE_TEST_AUDIOCTL, "--socket", socket, "list"}, true);
    std::string all;
    bool ended = false;
    // The pipe is read with a deadline instead of through wait(), which would block for as long as
    // a server kept the write end open.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{first.out, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t n = ::read(first.out, chunk, sizeof chunk);
        // End of file comes when the last copy of the write end is closed, so it shows that the
        // server the tool started holds none.
        if (n <= 0) {
            ended = true;
            break;
        }
        all.append(chunk, static_cast<std::size_t>(n));
    }
    if (auto pid = serverPID()) {
        servers.push_back(*pid);
    }
    EXPECT_TRUE(ended) << "the started server still holds the tool's standard error";
    EXPECT_EQ(first.wait(), 0) << all;
    EXPECT_NE(all.find("com.jorvale.device"), std::string::npos) << all;
}

TEST_F(AudioServerProcessTest, TheControlToolSaysSoWhenItCannotReachTheServer) {
    std::string out;
    // With --no-start the tool may not launch a server, and status 69 sets an unreachable server
    // apart from a wrong command line or a failed request.
    EXPECT_EQ(tool({"--no-start", "list"}, &out), 69);
    // A listener that hangs up at once refuses the tool just the same.
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No server has run in this test, so the socket's folder does not exist yet.
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<bool> done{false};
    // Accepts a connection and closes it at once. The 20 ms poll lets the thread see the done flag
    // even when nobody connects.
    std::thread hangUp([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
    });
    Child refused = spawn({JORVALE_TEST_AUDIOCTL, "--socket", socket, "--no-start", "list"}, true);
    std::string message;
    EXPECT_EQ(refused.wait(&message), 69);
    EXPECT_NE(message.find("cannot reach the audio server"), std::string::npos) << message;
    done = true;
    // The thread is joined before the listener is closed, so it cannot poll or accept on a
    // descriptor number that is no longer its own.
    hangUp.join();
    ::close(listener);
}

TEST_F(AudioServerProcessTest, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
    // Both limits are 48, so the server cannot raise its own limit and the connections below are
    // sure to exceed it.
    startServer({"/usr/bin/prlimit", "--nofile=48:48", "--"});
    auto pid = serverPID();
    ASSERT_TRUE(pid.has_value());
    // The descriptors are used up only once the server has made the threads it starts with (the bridge's
    // keeper is made after it serves): in the sanitised build, a thread made while every descriptor is in use
    // fails the checker's test of the new object's memory, which needs a pipe, and the report ends the server.
    // Its main thread waits for its signals once it has started everything.
    EXPECT_TRUE(eventually([&] { return waitsForSignals(*pid); })) << "the server's main thread finished starting";
    auto cpuTicks = [&] {
        std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself hold spaces or parentheses, so
        // parsing starts two characters after the last one. From there the first field is the
        // process state, and skipping eleven leads to user and system time.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) {
            fields >> skip;
        }
        unsigned long long user = 0;
        unsigned long long system = 0;
        fields >> user >> system;
        return user + system;
    };
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
        // A connection succeeds as soon as it is queued on the listening socket, so more can be
        // open here than the server is able to accept.
        if (const int fd = testing::connectRaw(socket); fd >= 0) {
            held.push_back(fd);
        }
    }
    ASSERT_GT(held.size(), 48u) << "more clients wait than the server may hold";
    std::this_thread::sleep_for(100ms);
    // Sampled after a short pause, so the work of accepting the first connections is not charged
    // to the measured second.
    const auto before = cpuTicks();
    std::this_thread::sleep_for(1s);
    // A server that spins on accept burns the whole second (100 ticks); backing off costs next to nothing.
    EXPECT_LT(cpuTicks() - before, 20u);
    for (int fd : held) {
        ::close(fd);
    }
    auto c = client();
    EXPECT_TRUE(eventually([&] { return c->deviceForUID("com.jorvale.device") != 0; }))
        << "the server serves again once descriptors are free";
}

// A server stopped by SIGTERM leaves its lock last. A server started in the meantime (by a client that
// found the socket gone) waits for it instead of giving up, so the client is served once the old one
// has left, not after its start wait ran out. Here the test holds the lock of a server that is leaving.
TEST_F(AudioServerProcessTest, AServerStartedWhileTheLastOneIsLeavingTakesOverOnceItHasLeft) {
    const std::filesystem::path run = folder.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const std::string lockPath = socket + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Taken before the server is spawned, so the server is bound to find the lock held.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const std::string logPath = (folder.path() / "server.log").string();
    env.push_back("JORVALE_LOG_FILE=" + logPath);
    // Spawned directly because startServer would wait for the socket to answer, which cannot
    // happen while the lock is held.
    Child server = spawn({JORVALE_TEST_AUDIO_SERVER, "--socket", socket, "--storage-dir",
                          (folder.path() / "storage").string()});
    ::close(server.out);
    servers.push_back(server.pid);
    auto logText = [&] {
        std::ifstream in(logPath);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    int status = 0;
    bool exited = false;
    ASSERT_TRUE(eventually(
        [&] {
            // The exit is remembered because waitpid reports it once; asking again would fail and
            // look as if the server were still running.
            exited = exited || ::waitpid(server.pid, &status, WNOHANG) == server.pid;
            return exited || logText().find("waiting for the server that is leaving") != std::string::npos;
        },
        10s));
    ASSERT_FALSE(exited) << "the new server gave up while the old one was leaving";

    ::unlink(lockPath.c_str()); // as a leaving server does
    ::close(lock);
    // Comparing pids shows that the server which waited is the one now serving, not another
    // started in its place.
    ASSERT_TRUE(eventually([&] { return serverPID() == server.pid; }, 10s)) << logText();
    auto c = client();
    EXPECT_NE(c->deviceForUID("com.jorvale.device"), 0u);
}

// The scheduling policy of every thread of a process (SCHED_OTHER for a thread that is gone meanwhile).
std::vector<int> threadPolicies(pid_t pid) {
    std::vector<int> policies;
    // If the process has gone, the error code makes the listing come out empty instead of
    // throwing.
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        // On Linux the call takes a thread id, and the entries of the task folder are named by
        // thread id.
        const int policy = ::sched_getscheduler(static_cast<pid_t>(std::stol(task.path().filename().string())));
        policies.push_back(policy < 0 ? SCHED_OTHER : policy);
    }
    return policies;
}

bool anyRealTime(const std::vector<int>& policies) {
    return std::any_of(policies.begin(), policies.end(), [](int p) { return p == SCHED_FIFO || p == SCHED_RR; });
}

// The device's IO thread runs real-time where the user may have it; where the user may not (an ordinary user
// with an rtprio limit of 0), the server still serves every client and says so in its log once, not per cycle,
// per client or per start of the device.
TEST_F(AudioServerProcessTest, TheIOThreadRunsRealTimeWhereTheUserMayAndSaysSoOnceWhereItMayNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root: it starts the server both as root and as an ordinary user";
    struct Case {
        const char* name;
        std::vector<std::string> prefix; // how the server and its clients are started
        bool realTime;
    };
    // The limit is lowered first, while still root, and then the user is switched. Both launchers
    // replace themselves by exec, so the pid seen by the test remains the server's.
    const std::vector<std::string> nobody{"/usr/bin/prlimit", "--rtprio=0:0", "/usr/bin/setpriv", "--reuid=65534",
                                          "--regid=65534", "--clear-groups", "--"};
    const std::vector<Case> cases{{"root", {}, true}, {"an ordinary user without rtprio", nobody, false}};
    const std::string warning = "runs without real-time priority";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder, socket and log of the case's own, which the case's user can write.
        const std::filesystem::path home = folder.path() / (c.realTime ? "root" : "user");
        std::filesystem::create_directories(home);
        // The enclosing folder is handed over too, since the other user must be able to pass
        // through it to reach the case's own folder.
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        socket = (home / "run" / "audio.sock").string();
        const std::filesystem::path log = home / "log.txt";
        // The environment is changed for this case only and put back once its server has ended.
        const std::vector<std::string> before = env;
        env.push_back("JORVALE_LOG_FILE=" + log.string());
        // The ordinary user runs copies of the programs and plug-ins in its folder: the build tree may lie
        // where that user cannot reach (a checkout in root's home).
        std::string audioctl = JORVALE_TEST_AUDIOCTL;
        serverProgram = JORVALE_TEST_AUDIO_SERVER;
        if (!c.realTime) {
            const std::filesystem::path programs = home / "programs";
            std::filesystem::create_directories(programs / "PlugIns");
            serverProgram = (programs / "jorvale-audio-server").string();
            audioctl = (programs / "jorvale-audioctl").string();
            std::filesystem::copy_file(JORVALE_TEST_AUDIO_SERVER, serverProgram);
            std::filesystem::copy_file(JORVALE_TEST_AUDIOCTL, audioctl);
            std::filesystem::copy(JORVALE_TEST_PLUGIN_DIR, programs / "PlugIns", std::filesystem::copy_options::recursive);
            // The copied programs need matching settings, so the server loads the copied plug-ins
            // and a client would find the copied server.
            for (std::string& e : env) {
                if (e.starts_with("JORVALE_HAL_PLUGIN_DIR=")) e = "JORVALE_HAL_PLUGIN_DIR=" + (programs / "PlugIns").string();
                if (e.starts_with("JORVALE_AUDIO_SERVER_PATH=")) e = "JORVALE_AUDIO_SERVER_PATH=" + serverProgram;
            }
        }

        startServer(c.prefix, {"--pipewire-bridge", "none"});
        const std::optional<pid_t> pid = serverPID();
        ASSERT_TRUE(pid.has_value());
        // Two clients in turn, each running the device for a few hundred cycles.
        for (int client = 0; client < 2; ++client) {
            std::vector<std::string> args = c.prefix;
            for (const std::string& a : {audioctl, std::string("--socket"), socket,
                                         std::string("record"), std::string("com.jorvale.device"),
                                         (home / ("recorded-" + std::to_string(client) + ".wav")).string(),
                                         std::string("--seconds"), std::string("2")}) {
                args.push_back(a);
            }
            // Standard error is captured as well, so a failed recording explains itself in the
            // message below.
            Child recorder = spawn(args, true);
            // While the device runs, its IO thread is there with the policy it got.
            EXPECT_TRUE(jorvale::testing::eventually([&] { return anyRealTime(threadPolicies(*pid)) == c.realTime &&
                                                threadPolicies(*pid).size() > 1; }, 10s, 1ms));
            if (!c.realTime) {
                EXPECT_TRUE(jorvale::testing::eventually([&] {
                    std::ifstream in(log);
                    return std::string(std::istreambuf_iterator<char>(in), {}).find(warning) != std::string::npos;
                }, 10s, 1ms)) << "the server never said it runs without real-time priority";
                EXPECT_FALSE(anyRealTime(threadPolicies(*pid)));
            }
            std::string output;
            EXPECT_EQ(recorder.wait(&output), 0) << output;
            EXPECT_TRUE(std::filesystem::exists(home / ("recorded-" + std::to_string(client) + ".wav"))) << output;
        }
        // Ending the server before its log is read makes the count final and leaves no server
        // behind for the next case.
        endServer(SIGTERM);
        env = before;
        serverProgram = JORVALE_TEST_AUDIO_SERVER;

        std::ifstream in(log);
        std::size_t said = 0;
        for (std::string line; std::getline(in, line);) {
            // The log file is named in the environment the clients get too, so a line counts only
            // if it carries the server's tag.
            if (line.find("jorvale-audio-server[") != std::string::npos && line.find(warning) != std::string::npos) {
                ++said;
            }
        }
        // Two clients run the device for 2 seconds each, about 187 cycles of 10.7 ms apiece, so a
        // warning per client or per cycle would push the count above 1.
        EXPECT_EQ(said, c.realTime ? 0u : 1u);
    }
}

} // namespace
} // namespace jorvale::platform
