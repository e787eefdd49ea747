// GRIB2 band identification against the GDAL work it cannot avoid, in one process:
//   inspecting a 333-field pressure-level file for the 56 isobaric variables it carries
//   / opening it through GDAL and reading every band's metadata.
// Each figure is the best of several interleaved runs.

#include <gdal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "encode/input/inspect.hpp"
#include "input_fixtures.hpp"

namespace {

using namespace kiv;

using bench::fixture_file;

// What any reader of the file's metadata pays: the open and every band's metadata.
std::size_t bare_gdal(const std::string& path) {
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (dataset == nullptr) std::abort();
    std::size_t entries = 0;
    const int count = GDALGetRasterCount(dataset);
    for (int index = 1; index <= count; ++index) {
        GDALRasterBandH band = GDALGetRasterBand(dataset, index);
        for (char** item = GDALGetMetadata(band, ""); item != nullptr && *item != nullptr; ++item) {
            ++entries;
        }
        entries += GDALGetDescription(band)[0] != '\0';
    }
    GDALClose(dataset);
    return entries;
}

}  // namespace

int main(int, char** argv) {
    const auto path = fixture_file(argv[0], "many_fields.grib2");
    std::vector<std::string> ids;
    for (const char* prefix : {"tmp", "rh", "ugrd", "vgrd", "hgt", "spfh", "vvel"}) {
        for (const std::uint32_t level : kPressureLevels)
            ids.push_back(prefix + std::to_string(level));
    }
    GDALAllRegister();
    std::size_t found = 0;
    const auto [bare, inspection] = bench::best_of(
        7, [&] { found += bare_gdal(path.string()) > 0; },
        [&] {
            const auto frame = inspect_grib_multi(path, ids, {});
            if (!frame) {
                std::fprintf(stderr, "%s\n", frame.error().message().c_str());
                std::exit(1);
            }
            found += frame->size();
        });
    std::printf("GRIB2 inspection, 333 fields, %zu ids: %.1f ms; open + band metadata %.1f ms\n",
                ids.size(), inspection * 1e3, bare * 1e3);
    std::printf("  inspection / bare GDAL = %.2f (target <= 1.3)\n", inspection / bare);
    return found > 0 ? 0 : 1;
}
