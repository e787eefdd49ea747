#pragma once

// Timing and synthetic planes shared by the benchmarks. Header-only: every
// bench/*.cpp is an executable of its own.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/bundle_fixture.hpp"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest of `runs` runs of `body`.
template <typename F>
double best_seconds(int runs, F&& body) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds(body));
    return best;
}

// Best times of the baseline and the candidate, measured alternately so that
// a change in machine load affects both alike.
template <typename Baseline, typename Candidate>
std::pair<double, double> best_of(int runs, Baseline&& baseline, Candidate&& candidate) {
    double best_baseline = 1e300, best_candidate = 1e300;
    for (int i = 0; i < runs; ++i) {
        best_baseline = std::min(best_baseline, seconds(baseline));
        best_candidate = std::min(best_candidate, seconds(candidate));
    }
    return {best_baseline, best_candidate};
}

// CPU seconds consumed so far by the calling thread (CLOCK_THREAD_CPUTIME_ID) or the
// whole process (CLOCK_PROCESS_CPUTIME_ID). On cores other work shares, CPU time compares
// the work itself; wall time also counts the waits for a core.
inline double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of a run; the default is worse than any run, for taking minima.
struct Cost {
    double wall = 1e300, cpu = 1e300;

    Cost best(Cost other) const { return {std::min(wall, other.wall), std::min(cpu, other.cpu)}; }
    Cost operator+(Cost other) const { return {wall + other.wall, cpu + other.cpu}; }
};

template <typename F>
Cost cost_of(clockid_t clock, F&& body) {
    const double cpu = cpu_seconds(clock);
    const double wall = seconds(body);
    return {wall, cpu_seconds(clock) - cpu};
}

// The best wall and CPU times of the baseline and the candidate, measured alternately so
// that a change in machine load affects both alike; CPU time on `clock`.
template <typename Baseline, typename Candidate>
std::pair<Cost, Cost> best_costs_of(int runs, clockid_t clock, Baseline&& baseline,
                                    Candidate&& candidate) {
    Cost best_baseline, best_candidate;
    for (int i = 0; i < runs; ++i) {
        best_baseline = best_baseline.best(cost_of(clock, baseline));
        best_candidate = best_candidate.best(cost_of(clock, candidate));
    }
    return {best_baseline, best_candidate};
}

// Frames 0 .. frames - 1 of one smooth drifting variable.
inline std::vector<std::vector<std::uint8_t>> smooth_frames(std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::size_t frames) {
    std::vector<std::vector<std::uint8_t>> planes;
    planes.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f)
        planes.push_back(testing::smooth_plane(width, height, f, 0));
    return planes;
}

}  // namespace kiv::bench
