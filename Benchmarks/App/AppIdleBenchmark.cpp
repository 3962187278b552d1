// The receiving application left idle: started on the offscreen platform in a private home, nothing connected.
// After a 3 s start it is watched for 20 windows of 1 s. Counters, per window:
//   cpuPercentMean, cpuPercentP50, cpuPercentP99   CPU of all its threads, percent of one core
//                                                  (from /proc/<pid>/task/*/schedstat)
//   wakesPerSecondMean, wakesPerSecondP50          voluntary context switches of all its threads per second
// The application must not poll: it wakes only for the timers its parts ask for. It talks to an audio server of
// the benchmark's own, which the benchmark stops at the end (the one the application would start for a user is
// detached and would outlive the benchmark).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/App/AppUsage.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/TemporaryFolder.h"

extern char** environ;

namespace {

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void BM_IdleApplication(benchmark::State& state) {
    jorvale::testing::TemporaryFolder folder;
    const std::string home = folder.path().string();
    jorvale::testing::AudioServerProcess server(folder.path(), JORVALE_BENCH_AUDIO_SERVER, JORVALE_BENCH_PLUGIN_DIR);
    if (!server.running()) {
        state.SkipWithError("the audio server did not start");
        return;
    }
    std::vector<std::string> environment = {
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_RUNTIME_DIR=" + home + "/run",
        "QT_QPA_PLATFORM=offscreen",
        "JORVALE_AUDIO_SERVER_SOCKET=" + server.socket(),
        "JORVALE_AUDIO_SERVER_PATH=" JORVALE_BENCH_AUDIO_SERVER,
        "JORVALE_HAL_PLUGIN_DIR=" JORVALE_BENCH_PLUGIN_DIR,
    };
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = JORVALE_BENCH_APP;
    std::vector<char*> argv = {program.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        state.SkipWithError("cannot start the application");
        return;
    }
    std::vector<double> cpu;
    std::vector<double> wakes;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        jorvale::bench::watchWindows(pid, 20, cpu, wakes);
    }
    int status = 0;
    const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    if (!running) {
        state.SkipWithError("the application ended while it was watched");
        return;
    }
    state.counters["cpuPercentMean"] = mean(cpu);
    state.counters["cpuPercentP50"] = percentile(cpu, 0.5);
    state.counters["cpuPercentP99"] = percentile(cpu, 0.99);
    state.counters["wakesPerSecondMean"] = mean(wakes);
    state.counters["wakesPerSecondP50"] = percentile(wakes, 0.5);
}
BENCHMARK(BM_IdleApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
