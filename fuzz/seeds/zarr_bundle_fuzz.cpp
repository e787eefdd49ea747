// Writes store metadata documents with linear and log1p variables into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

#include "support/json_text.hpp"
#include "support/zarr_store.hpp"

// Two seeds, both compact JSON: seed0.json as built, and seed1.json with the second variable's
// quantization set to log1p and the grid's wrapLongitude removed.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    using kiv::zarr::Geometry;
    const auto spec = kiv::testing::pattern_store(1440, 2, 2, {"tmp2m", "apcp"},
                                                  Geometry::tiled(2, 2, 1440, 512, 256));
    kiv::json::Value linear = kiv::testing::store_metadata(spec);
    // Copied, so the edits below leave linear as it was built.
    kiv::json::Value log1p = linear;
    log1p["variables"][1]["quantization"] = kiv::testing::json_value(
        R"({"type":"log1p","trace":0.1,"scale":1.0,"maximum":500.0,"minimumCode":1,"maximumCode":250,)"
        R"("zeroCode":0,"overflowCode":251,"nodataCode":254})");
    log1p["grid"].erase("wrapLongitude");
    int index = 0;
    // Pointers avoid copying the documents; index numbers the files in this order.
    for (const auto* document : {&linear, &log1p})
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json",
                      std::ios::binary)
            << kiv::json::to_compact_json(*document);
    return 0;
}
