#pragma once
// What the application benchmarks read of the application's process: the CPU and the voluntary context
// switches (its wake-ups) of all its threads so far, from /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace jorvale::bench {

struct Usage {
    double cpuNS = 0;
    double wakes = 0;
};

inline Usage usageOf(pid_t pid) {
    Usage usage;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double onCPU = 0;
        if (schedstat >> onCPU) usage.cpuNS += onCPU;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) usage.wakes += std::stod(line.substr(24));
        }
    }
    return usage;
}

// Watches process `pid` for `windows` windows of 1 s: per window its percent of one core into `cpu` and its
// wake-ups per second into `wakes`.
inline void watchWindows(pid_t pid, int windows, std::vector<double>& cpu, std::vector<double>& wakes) {
    Usage before = usageOf(pid);
    auto start = std::chrono::steady_clock::now();
    for (int window = 0; window < windows; ++window) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Usage after = usageOf(pid);
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - start).count();
        cpu.push_back((after.cpuNS - before.cpuNS) / (seconds * 1e9) * 100.0);
        wakes.push_back((after.wakes - before.wakes) / seconds);
        before = after;
        start = now;
    }
}

} // namespace jorvale::bench
