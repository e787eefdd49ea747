// Writes the root documents of small assembled stores into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

#include "support/zarr_store.hpp"

// One seed for each frame count, 1 and 3, each holding the bytes of an assembled store's root
// zarr.json unchanged.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    using kiv::zarr::Geometry;
    int index = 0;
    // frames sets both the store's axis length and the tiled geometry's time extent, so the two
    // agree.
    for (const std::uint32_t frames : {1u, 3u}) {
        const auto spec = kiv::testing::pattern_store(4, 3, frames, {"tmp2m", "ugrd10m"},
                                                      Geometry::tiled(frames, 3, 4, 2, 2));
        const auto files = kiv::testing::assemble_store(spec);
        // Only the root document is written; the store's other files are built and dropped.
        const auto& root = files.at("zarr.json");
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(root.data()),
                   static_cast<std::streamsize>(root.size()));
    }
    return 0;
}
