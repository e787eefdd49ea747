// The native GRIB2 readers against the GDAL paths they replace, in one process:
//   (a) the header index finding 56 isobaric variables in a 333-field file
//       / the GDAL inspection of the same file for the same variables
//   (b) the native unpack of a 1440 x 721 PNG-packed field / GDAL's first read of its
//       band (and the same with the file read and indexed / the dataset opened)
//   (c) the same for the 10 m wind of the build benchmark's generator at 1440 x 721,
//       simple-packed and complex-packed with spatial differencing
// Each figure is the best of several interleaved runs.

#include <gdal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribindex.hpp"
#include "encode/input/gribpng.hpp"
#include "encode/input/inspect.hpp"
#include "input_fixtures.hpp"

namespace {

using namespace kiv;

using bench::fixture_file;

template <typename T>
T or_exit(EncodeResult<T> result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        std::exit(1);
    }
    return std::move(*result);
}

void inspection(const std::filesystem::path& path) {
    std::vector<std::string> ids;
    for (const char* prefix : {"tmp", "rh", "ugrd", "vgrd", "hgt", "spfh", "vvel"}) {
        for (const std::uint32_t level : kPressureLevels)
            ids.push_back(prefix + std::to_string(level));
    }
    std::size_t found = 0;
    const auto [gdal, fast] = bench::best_of(
        7, [&] { found += or_exit(inspect_grib_multi(path, ids, {})).size(); },
        [&] { found += or_exit(inspect_grib_fast(path, ids, {})).size(); });
    if (found != 2 * 7 * ids.size()) std::exit(1);
    std::printf("(a) inspection of 333 fields for %zu ids: header index %.2f ms, GDAL %.1f ms\n",
                ids.size(), fast * 1e3, gdal * 1e3);
    std::printf("    header index / GDAL inspection = %.4f (target <= 0.02)\n", fast / gdal);
}

void png_field(const std::filesystem::path& path) {
    const auto dataset = or_exit(Dataset::open(path));
    const auto index = GribPngFile::read(path);
    if (!index || !index->field(1) || !index->field(1)->decodable()) std::exit(1);
    const PngField& field = *index->field(1);
    // The arithmetic GDAL needs, checked before anything is timed.
    if (!same_bits(or_exit(dataset.read_band_f64(1)), or_exit(index->unpack(field, false))))
        std::exit(1);
    // GDAL keeps a band it has read in its block cache, so every GDAL read is timed on a
    // freshly opened dataset; the open itself is left out, as the native index is.
    double sum = 0;
    double read = 1e300, unpack = 1e300;
    for (int run = 0; run < 9; ++run) {
        const auto fresh = or_exit(Dataset::open(path));
        read = std::min(read, bench::seconds([&] { sum += or_exit(fresh.read_band_f64(1))[0]; }));
        unpack = std::min(unpack,
                          bench::seconds([&] { sum += or_exit(index->unpack(field, false))[0]; }));
    }
    std::printf("(b) 1440 x 721 PNG-packed field: native unpack %.1f ms, GDAL read %.1f ms\n",
                unpack * 1e3, read * 1e3);
    std::printf("    native unpack / GDAL read = %.3f (target <= 0.5)\n", unpack / read);

    const auto [opened, scanned] = bench::best_of(
        9,
        [&] {
            const auto fresh = or_exit(Dataset::open(path));
            sum += or_exit(fresh.read_band_f64(1))[0];
        },
        [&] {
            const auto fresh = GribPngFile::read(path);
            sum += or_exit(fresh->unpack(*fresh->field(1), false))[0];
        });
    std::printf("    with the file read and indexed / the dataset opened = %.3f\n",
                scanned / opened);
    const auto fused =
        bench::best_seconds(9, [&] { sum += or_exit(index->unpack(field, true))[0]; });
    std::printf("    fused arithmetic / separate = %.3f\n", fused / unpack);
    if (sum == 0) std::exit(1);
}

// One band's native unpack against GDAL's read of it on a fresh dataset, best of nine, in
// wall time and in CPU time of the calling thread.
struct Timing {
    bench::Cost unpack, read;
};
Timing unpack_against_gdal(const std::filesystem::path& path, std::size_t band) {
    const auto dataset = or_exit(Dataset::open(path));
    const auto index = GribPngFile::read(path);
    if (!index || !index->field(band) || !index->field(band)->decodable()) std::exit(1);
    const PngField& field = *index->field(band);
    if (!same_bits(or_exit(dataset.read_band_f64(band)), or_exit(index->unpack(field, false)))) {
        std::fprintf(stderr, "band %zu of %s: the native values are not GDAL's\n", band,
                     path.c_str());
        std::exit(1);
    }
    double sum = 0;
    Timing best;
    std::vector<double> values;
    for (int run = 0; run < 9; ++run) {
        const auto fresh = or_exit(Dataset::open(path));
        best.read = best.read.best(bench::cost_of(
            CLOCK_THREAD_CPUTIME_ID, [&] { sum += or_exit(fresh.read_band_f64(band))[0]; }));
        best.unpack = best.unpack.best(bench::cost_of(CLOCK_THREAD_CPUTIME_ID, [&] {
            if (!index->unpack(field, false, values)) std::exit(1);
            sum += values[0];
        }));
    }
    if (sum == 0) std::exit(1);
    return best;
}

void grid_point_fields(const std::filesystem::path& path) {
    const char* names[] = {"simple (5.0)", "complex with spatial differencing (5.3)"};
    for (std::size_t band = 1; band <= 2; ++band) {
        const Timing t = unpack_against_gdal(path, band);
        std::printf(
            "(c) 1440 x 721 %s: native unpack %.2f ms wall, %.2f ms CPU; GDAL read "
            "%.2f ms wall, %.2f ms CPU\n",
            names[band - 1], t.unpack.wall * 1e3, t.unpack.cpu * 1e3, t.read.wall * 1e3,
            t.read.cpu * 1e3);
        std::printf("    native unpack / GDAL read = %.3f wall, %.3f CPU (target <= 0.25)\n",
                    t.unpack.wall / t.read.wall, t.unpack.cpu / t.read.cpu);
    }
}

}  // namespace

int main(int, char** argv) {
    GDALAllRegister();
    inspection(fixture_file(argv[0], "many_fields.grib2"));
    png_field(fixture_file(argv[0], "png_global.grib2"));
    grid_point_fields(fixture_file(argv[0], "packed_quarter.grib2"));
    return 0;
}
