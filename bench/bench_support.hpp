#pragma once

// Timing and synthetic planes shared by the benchmarks. Header-only: every
// bench/*.cpp is an executable of its own.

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
