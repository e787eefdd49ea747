// The process-wide PNG decoder mode under concurrent calibrations. Built into the
// race-detector run too, so it touches nothing of GDAL.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "encode/input/gribpng.hpp"

namespace {

using kiv::PngMode;

TEST(PngMode, ConcurrentCalibrationsLeaveOneOfTheirOutcomes) {
    const std::vector<double> gdal{1.0, 2.0, 3.0};
    const std::vector<double> other{1.0, 2.0, 3.5};
    kiv::settle(PngMode::undecided);
    std::vector<std::thread> threads;
    std::vector<PngMode> seen(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread reads the mode and, while undecided, calibrates as a frame does.
                if (kiv::png_mode() == PngMode::undecided) {
                    const bool fused_wins = t % 2 == 0;
                    seen[t] =
                        kiv::calibrate(gdal, fused_wins ? gdal : other, fused_wins ? other : gdal);
                } else {
                    seen[t] = kiv::png_mode();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const PngMode settled = kiv::png_mode();
    EXPECT_TRUE(settled == PngMode::fused || settled == PngMode::separate);
    for (PngMode mode : seen) EXPECT_TRUE(mode == PngMode::fused || mode == PngMode::separate);
    kiv::settle(PngMode::undecided);
}

}  // namespace
