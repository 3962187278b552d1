// The receiving application while a phone streams its microphone: the application's executable started on
// the offscreen platform in a private home, against an audio server of the benchmark's own with the virtual
// microphone driver. The scripted phone peer runs in this process: its key is trusted beforehand in the
// application's keychain (a phone paired earlier), so the application confirms the pairing itself; the peer
// finds the application's listening port in /proc, pairs over TLS on loopback, gives the format and streams
// a 1 kHz sine as 24-bit mono ALAC in real time (10 ms packets). After 3 s of streaming the application is
// watched for twenty windows of 1 s. Counters, per window:
//   cpuPercentMean, cpuPercentP50, cpuPercentP99   CPU of all the application's threads, percent of one core
//                                                  (from /proc/<pid>/task/*/schedstat)
//   wakesPerSecondMean, wakesPerSecondP50, wakesPerSecondP99
//                                                  voluntary context switches of all its threads per second
// Only the application's process is counted: the peer, its streamer and the audio server are not.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/App/AppUsage.h"
#include "Benchmarks/Support/Statistics.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Security/FileKeychain.h"
#include "Shared/Networking/MicSession.h"
#include "Shared/Security/PairingIdentity.h"
#include "Shared/Security/SecureStore.h"
#include "Tests/Session/Support/ScriptedMicPeer.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/MicSineStreamer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

using namespace std::chrono_literals;
using K = ControlMessage::Kind;

// The TCP port process `pid` listens on (its first listening socket over IPv4 or IPv6), or 0.
std::uint16_t listeningPort(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
            const auto colon = local.rfind(':');
            if (colon != std::string::npos) return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return 0;
}

void endProcess(platform::Process& process) {
    process.sendSignal(SIGTERM);
    for (int i = 0; i < 100 && !process.tryWait(); ++i) std::this_thread::sleep_for(100ms);
    if (!process.exitStatus()) {
        process.sendSignal(SIGKILL);
        process.wait();
    }
}

void BM_StreamingApplication(benchmark::State& state) {
    testing::TemporaryFolder folder;
    const std::filesystem::path home = folder.path();
    testing::AudioServerProcess server(home, JORVALE_BENCH_AUDIO_SERVER, JORVALE_BENCH_PLUGIN_DIR);
    if (!server.running()) return state.SkipWithError("the audio server did not start");

    // A phone paired earlier: its key is trusted in the application's keychain.
    testing::ScriptedMicPeer::Options peerOptions;
    peerOptions.key = platform::P256SigningKey::generate();
    SecureStore store(std::make_shared<platform::FileKeychain>(home / "data" / "Jorvale" / "Keychain"));
    PairingIdentity::trust(peerOptions.key->publicKey().x963Representation(), store);

    std::vector<std::string> environment = {"HOME=" + home.string(),
                                            "XDG_CONFIG_HOME=" + (home / "config").string(),
                                            "XDG_DATA_HOME=" + (home / "data").string(),
                                            "XDG_CACHE_HOME=" + (home / "cache").string(),
                                            "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                            "QT_QPA_PLATFORM=offscreen",
                                            "JORVALE_AUDIO_SERVER_SOCKET=" + server.socket(),
                                            "JORVALE_AUDIO_SERVER_PATH=" JORVALE_BENCH_AUDIO_SERVER,
                                            "JORVALE_HAL_PLUGIN_DIR=" JORVALE_BENCH_PLUGIN_DIR,
                                            "JORVALE_LOG_FILE=" + (home / "app.log").string(),
                                            "PATH=/usr/bin:/bin"};
    platform::ProcessOptions options;
    options.executable = JORVALE_BENCH_APP;
    options.environment = std::move(environment);
    options.standardError = platform::ProcessStream::null;
    std::optional<platform::Process> app;
    try {
        app.emplace(platform::Process::spawn(options));
    } catch (const std::exception& error) {
        return state.SkipWithError(error.what());
    }
    struct End {
        std::optional<platform::Process>& app;
        ~End() { endProcess(*app); }
    } end{app};
    const pid_t pid = app->pid();

    std::uint16_t port = 0;
    if (!testing::eventually([&] { return (port = listeningPort(pid)) != 0; }, 20s)) {
        return state.SkipWithError("the application did not listen");
    }
    testing::ScriptedMicPeer peer(port, peerOptions);
    if (!testing::eventually([&] { return peer.count(K::hello) == 1; }, 20s)) {
        return state.SkipWithError("the application did not greet the peer");
    }
    peer.send(peer.hello());
    if (!testing::eventually([&] { return peer.count(K::approve) == 1; }, 20s)) {
        return state.SkipWithError("the application did not confirm the trusted peer");
    }
    ControlMessage approve;
    approve.kind = K::approve;
    peer.send(approve);
    // The pairing completes once the application's link probes are answered (the peer answers each at once);
    // the format is given after that, with a second for the application to mark the phone ready.
    if (!testing::eventually([&] { return peer.probeRequestsReceived() >= MicSession::kProbesNeeded; }, 20s)) {
        return state.SkipWithError("the application did not probe the link");
    }
    std::this_thread::sleep_for(1s);
    std::optional<testing::MicSineStreamer> streamer;
    streamer.emplace(peer, 5);
    if (!testing::eventually([&] { return peer.count(K::codecReady) == 1; }, 20s)) {
        return state.SkipWithError("the application did not take the format");
    }
    streamer->start();

    std::vector<double> cpu;
    std::vector<double> wakes;
    for (auto _ : state) {
        std::this_thread::sleep_for(3s);  // the playout fills and settles
        bench::watchWindows(pid, 20, cpu, wakes);
    }
    streamer.reset();
    if (app->tryWait()) return state.SkipWithError("the application ended while it was watched");
    if (peer.ended() || peer.count(K::stop) != 0) return state.SkipWithError("the session ended while it was watched");
    const bench::Summary cpuSummary = bench::summarize(cpu);
    const bench::Summary wakeSummary = bench::summarize(wakes);
    state.counters["cpuPercentMean"] = cpuSummary.mean;
    state.counters["cpuPercentP50"] = cpuSummary.p50;
    state.counters["cpuPercentP99"] = cpuSummary.p99;
    state.counters["wakesPerSecondMean"] = wakeSummary.mean;
    state.counters["wakesPerSecondP50"] = wakeSummary.p50;
    state.counters["wakesPerSecondP99"] = wakeSummary.p99;
}
BENCHMARK(BM_StreamingApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace jorvale
