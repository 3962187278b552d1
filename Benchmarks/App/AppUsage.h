#pragma once
// What the application benchmarks read of the application's process: the CPU and the voluntary context
// switches (its wake-ups) of all its threads so far, from /proc.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

} // namespace jorvale::bench
