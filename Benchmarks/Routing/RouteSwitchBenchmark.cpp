// How fast the route helper moves the default output, as another process sees it.
//
// BM_ActivateToSwitched: a prepared Quennet gets "activate"; the time until this process's listener sees
//   the virtual speaker as the default output.
// BM_InputClosedToRestored: an active Quennet's standard input is closed (the application went away);
//   the time until this process sees the built-in output again.
// Each repetition starts a fresh helper against an audio server running in this process on a socket of
// its own; 20 repetitions, median reported (manual time).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Platform/AudioHardware/AudioHardwareClient.h"
#include "Platform/AudioHardware/AudioServer.h"
#include "Platform/Foundation/Process.h"

#include "Tests/Support/TemporaryFolder.h"

using namespace jorvale::platform;

namespace {

constexpr const char* kSpeakerUID = "com.jorvale.speaker.device";
constexpr const char* kBuiltInUID = "BuiltInSpeakerDevice";

// One audio server, a client that watches its default output, and the environment that points a
// helper process at the same server. Server, client and helper share the socket path under the
// temporary folder.
class World {
public:
    World() {
        AudioServer::Config config;
        config.socketPath = folder_ / "run" / "audio.sock";
        config.plugInDirectory = JORVALE_BENCH_ROUTE_PLUGIN_DIR;
        config.storageDirectory = folder_ / "storage";
        server_ = std::make_unique<AudioServer>(config);
        server_->start();
        AudioHardwareClient::Options options;
        options.socketPath = config.socketPath.string();
        // The client uses the server started above, so that start has to come first.
        options.startServer = false;
        client_ = std::make_unique<AudioHardwareClient>(options);
        environment_ = {"HOME=" + folder_.string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                        "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                        "JORVALE_AUDIO_SERVER_SOCKET=" + config.socketPath.string()};
        // Sanitizer settings of this process are handed on to the helper when they are set.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) environment_.push_back(std::string(keep) + "=" + v);
        }
        // Counts changes and leaves the new device to be queried by waitFor, which compares counts
        // to learn whether anything happened since it last looked.
        listener_ = std::make_shared<const AudioObjectPropertyListenerBlock>(
            [this](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*) {
                std::lock_guard lock(mutex_);
                ++changes_;
                changed_.notify_all();
            });
        client_->addPropertyListener(kAudioObjectSystemObject, &address_, std::nullopt, listener_);
    }
    ~World() {
        // The listener uses `mutex_` and `changed_`, which are declared after `client_` and so
        // would be destroyed before it. Removing the listener and dropping the client here ends
        // its use of them first; the server stops once its client is gone.
        client_->removePropertyListener(kAudioObjectSystemObject, &address_, listener_);
        client_.reset();
        server_->stop();
    }

    // Asks in two steps, first for the default device and then for that device's UID. The result
    // is empty when the UID cannot be read.
    std::string defaultOutput() {
        AudioObjectID device = 0;
        std::uint32_t size = sizeof device;
        client_->getPropertyData(kAudioObjectSystemObject, &address_, 0, nullptr, &size, &device);
        AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
        JVStringRef text = nullptr;
        // The size is passed by pointer and last described the device ID, so it is set again for
        // the string reference.
        size = sizeof text;
        if (client_->getPropertyData(device, &uid, 0, nullptr, &size, &text) != 0 || !text) return {};
        std::string result(text->utf8, text->byteCount);
        jv_string_release(text);
        return result;
    }

    // Waits (woken by the listener) until the default output is `uid`; false after 5 s.
    bool waitFor(const std::string& uid) {
        // One deadline covers the whole wait; changes to some other device do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                // The count is taken before the query. If it is 3 here and the switch lands just
                // after defaultOutput() has read the old device, the count becomes 4 and the wait
                // below returns at once instead of sleeping through the change. The lock is
                // released before the query, so the listener can still count meanwhile.
                seen = changes_;
            }
            if (defaultOutput() == uid) return true;
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) return false;
        }
    }

    Process startHelper() {
        ProcessOptions options;
        options.executable = JORVALE_BENCH_QUENNET;
        options.environment = environment_;
        // Standard input carries the commands, and closing it is itself a signal to the helper;
        // standard output carries the events that awaitEvent reads.
        options.standardInput = ProcessStream::pipe;
        options.standardOutput = ProcessStream::pipe;
        options.standardError = ProcessStream::null;
        return Process::spawn(options);
    }

private:
    jorvale::testing::TemporaryFolder temporary_;
    // Initialized from `temporary_`, so it must stay declared after it.
    std::filesystem::path folder_ = temporary_.path();
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<AudioHardwareClient> client_;
    std::vector<std::string> environment_;
    AudioObjectPropertyAddress address_{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectPropertyListenerRef listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

// Reads the helper's output until a line containing `kind` (false at the end or after 5 s).
bool awaitEvent(int fd, const std::string& kind) {
    // Lives for one call only: output read along with the match is dropped on return. A later call
    // should therefore wait for an event that the helper writes after its next command or the
    // closing of its input.
    std::string buffer;
    char chunk[512];
    // The quotes are part of the search, so "active" does not match "activate". Searching all the
    // text so far also finds a word split between two reads.
    while (buffer.find("\"" + kind + "\"") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s start again with each read, so they limit the silence between outputs.
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

void send(int fd, const char* line) {
    // The newline ends the command.
    const std::string text = std::string(line) + "\n";
    if (::write(fd, text.data(), text.size()) < 0) return;
}

using Clock = std::chrono::steady_clock;

void BM_ActivateToSwitched(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        Process helper = world.startHelper();
        if (!awaitEvent(helper.standardOutput(), "prepared")) {
            state.SkipWithError("the helper did not prepare");
            break;
        }
        // Starts before the command is written, so the time covers the pipe, the helper's work,
        // the change notice and the client's query of the new default.
        const auto start = Clock::now();
        send(helper.standardInput(), "activate");
        const bool switched = world.waitFor(kSpeakerUID);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Untimed: closing the input makes the helper restore the output, and waiting for its exit
        // keeps it from running on into the next repetition. This comes before the check of
        // `switched`, so a failed run is wound down as well.
        helper.closeStandardInput();
        awaitEvent(helper.standardOutput(), "restored");
        helper.wait();
        if (!switched) {
            state.SkipWithError("the output never switched");
            break;
        }
    }
}

void BM_InputClosedToRestored(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        Process helper = world.startHelper();
        if (!awaitEvent(helper.standardOutput(), "prepared")) {
            state.SkipWithError("the helper did not prepare");
            break;
        }
        send(helper.standardInput(), "activate");
        // Waits until activation is reported. Without this, waitFor could still find the built-in
        // output from before the switch and return at once with a meaningless time.
        if (!awaitEvent(helper.standardOutput(), "active")) {
            state.SkipWithError("the helper did not activate");
            break;
        }
        const auto start = Clock::now();
        // No command is sent; the end of input alone has to trigger the restore.
        helper.closeStandardInput();
        const bool restored = world.waitFor(kBuiltInUID);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        helper.wait();
        if (!restored) {
            state.SkipWithError("the output was never restored");
            break;
        }
    }
}

} // namespace

// Manual time makes the library use the value given to SetIterationTime, leaving out helper start
// and shutdown. With one iteration per repetition, each of the 20 samples is a single switch in a
// new World.
BENCHMARK(BM_ActivateToSwitched)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputClosedToRestored)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
