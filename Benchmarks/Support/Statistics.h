#pragma once
// What benchmarks report beside google benchmark's mean: p50 and p99 of their own samples, and the CPU time of
// single threads (a peer or player in the benchmark's process is measured apart from what is benchmarked).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace jorvale::bench {

struct Summary {
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
};

// Mean, median and 99th percentile (nearest rank below); zeros for an empty sample.
inline Summary summarize(std::vector<double> values) {
    Summary summary;
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    summary.mean = sum / static_cast<double>(values.size());
    summary.p50 = values[values.size() / 2];
    summary.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return summary;
}

// For google benchmark's ComputeStatistics: p50 and p99 of a case's repetitions.
inline double p50Statistic(const std::vector<double>& values) { return summarize(values).p50; }
inline double p99Statistic(const std::vector<double>& values) { return summarize(values).p99; }

// For Apply(): the case runs ten times and reports the mean, p50 and p99 of its repetitions (with google
// benchmark's median, standard deviation and variation), not each repetition.
inline void repeatedWithPercentiles(benchmark::internal::Benchmark* b) {
    b->Repetitions(10)
        ->ComputeStatistics("p50", p50Statistic)
        ->ComputeStatistics("p99", p99Statistic)
        ->ReportAggregatesOnly(true);
}

// CPU time a thread of this process has used so far, in seconds (0 when it cannot be read).
inline double threadCPUSeconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace jorvale::bench
