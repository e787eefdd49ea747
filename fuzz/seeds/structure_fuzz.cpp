// Writes valid version 1 and version 2 containers as the seed corpus of structure_fuzz.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/container_builder.hpp"

namespace {

using namespace kiv::testing;

// Only the container's bytes are written, in binary mode.
void write(const std::filesystem::path& dir, const std::string& name, const Container& c) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(c.bytes.data()),
              static_cast<std::streamsize>(c.bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // The directory is created if it is missing.
    std::filesystem::create_directories(dir);

    const Planes small = smooth_planes(5, 3, {0, 3, 6}, {1, 2});
    write(dir, "v1_raw", build_v1(small));

    V1Options chains;
    // The coding is picked per variable v and frame f. Frame 0 is raw, compressed with zstd only
    // for variable 0. Frame 1 is anchor without compression. Every later frame is previous with
    // zstd.
    chains.coding = [](std::size_t v, std::size_t f) {
        if (f == 0)
            return PlaneCoding{Predictor::raw, v == 0 ? Compression::zstd : Compression::none};
        if (f == 1) return PlaneCoding{Predictor::anchor, Compression::none, 0};
        return PlaneCoding{Predictor::previous, Compression::zstd};
    };
    write(dir, "v1_chains", build_v1(small, chains));

    // Every code is set to 0 so the planes agree with the zero predictor chosen for all of them.
    Planes zeros = small;
    for (auto& plane : zeros.codes) plane.assign(plane.size(), 0);
    V1Options zero;
    zero.coding = [](std::size_t, std::size_t) { return PlaneCoding{Predictor::zero}; };
    write(dir, "v1_zero", build_v1(zeros, zero));

    V2Options tiled;
    // Tiles of 2 x 2 over a 5 x 3 grid leave partial tiles at the edges: columns 2 + 2 + 1, rows 2
    // + 1.
    tiled.tile_width = 2;
    tiled.tile_height = 2;
    tiled.groups = {{0, 1}, {1, 2}};
    tiled.predictors = {Predictor::previous, Predictor::raw};
    write(dir, "v2_tiled", build_v2(smooth_planes(5, 3, {0, 1, 2}, {3, 4}), tiled));
    // Default options give the remaining single-tile case.
    write(dir, "v2_single_tile", build_v2(smooth_planes(4, 4, {0, 6, 12, 24}, {1})));
    return 0;
}
