// The per-frame quantizer against the work it cannot avoid, in one process:
//   quantize_file of a global quarter-degree frame of 20 variables (16 simple-packed,
//   4 PNG-packed) in one GRIB2 file
//   / opening the file through GDAL, reading the same bands and quantizing the planes.
// Each figure is the best of several interleaved runs, after a first call has settled
// the PNG decoder mode, in CPU time of the calling thread: both sides run on it alone, and
// wall time on a shared machine mostly measures the other processes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "encode/catalog/codebooks.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"
#include "input_fixtures.hpp"

namespace {

using namespace kiv;

struct Variable {
    const char* id;
    const char* unit;
};

// The order and units of BENCH_VARIABLES in tests/fixtures/quantfile_fixtures.py.
constexpr Variable kVariables[] = {
    {"tmp2m", "C"},     {"dpt2m", "C"},    {"prmsl", "Pa"},    {"ugrd10m", "m/s"},
    {"vgrd10m", "m/s"}, {"gust", "m/s"},   {"tcdc", "%"},      {"cape", "J/kg"},
    {"pwat", "kg/m^2"}, {"vis", "m"},      {"tmp500", "C"},    {"tmp850", "C"},
    {"rh500", "%"},     {"rh850", "%"},    {"ugrd500", "m/s"}, {"vgrd500", "m/s"},
    {"hgt500", "gpm"},  {"hgt850", "gpm"}, {"ugrd850", "m/s"}, {"vgrd850", "m/s"},
};

std::filesystem::path bench_frame(const char* argv0) {
    const auto path = std::filesystem::absolute(argv0).parent_path() / "quantfile_bench.grib2";
    if (!std::filesystem::exists(path))
        bench::run_python("'" KIV_SOURCE_DIR "/tests/fixtures/quantfile_fixtures.py' '" +
                          path.string() + "'");
    return path;
}

[[noreturn]] void fail(const EncodeError& error) {
    bench::fail(error.message());
}

// What any reader must do: read every band through GDAL and quantize it.
std::size_t gdal_and_quantize(const std::string& path) {
    auto dataset = Dataset::open(path);
    if (!dataset) fail(dataset.error());
    std::size_t codes_written = 0;
    for (std::size_t band = 1; band <= std::size(kVariables); ++band) {
        auto values = dataset->read_band_f64(band);
        if (!values) fail(values.error());
        auto book = codebook("balanced", kVariables[band - 1].id);
        if (!book) fail(book.error());
        std::vector<std::uint8_t> codes(values->size(), 0);
        if (auto done = book->quantize(*values, codes); !done) fail(done.error());
        codes_written += codes.size();
    }
    return codes_written;
}

}  // namespace

int main(int, char** argv) {
    const std::string path = bench_frame(argv[0]).string();
    Frame frame;
    std::vector<std::pair<std::string, GridInfo>> grids;
    GridInfo grid;
    grid.width = 1440;
    grid.height = 721;
    grid.first_latitude = 90;
    grid.longitude_step = 0.25;
    grid.latitude_step = -0.25;
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
        SourceFrame record;
        record.path = path;
        record.variable = kVariables[i].id;
        record.unit = kVariables[i].unit;
        record.band = static_cast<std::int64_t>(i + 1);
        record.lead = 6 * 3600;
        frame.emplace_back(kVariables[i].id, record);
        grids.emplace_back(kVariables[i].id, grid);
    }
    const CodebookSet balanced = CodebookSet::resolve("balanced").value();
    const PlaneSources plain = PlaneSource{};
    const FrameQuantization build{
        .grids = grids, .codebooks = balanced, .sources = plain, .bucket_hours = 6};
    std::size_t written = 0;
    auto run = [&] {
        auto result = quantize_file(frame, build);
        if (!result) fail(result.error());
        for (const auto& [id, codes] : result->codes) written += codes.size();
    };
    run();  // settles the PNG decoder mode
    const PngMode settled = png_mode();
    const auto [baseline, candidate] = bench::best_costs_of(
        9, CLOCK_THREAD_CPUTIME_ID, [&] { written += gdal_and_quantize(path); }, run);
    std::printf(
        "quantize_file, 20 variables of 1440x721: %.1f ms CPU; GDAL reads + quantize "
        "%.1f ms CPU\n",
        candidate.cpu * 1e3, baseline.cpu * 1e3);
    std::printf(
        "  quantize_file / (GDAL reads + quantize) = %.2f CPU, %.2f wall (target <= 1.25), "
        "PNG mode %s\n",
        candidate.cpu / baseline.cpu, candidate.wall / baseline.wall,
        settled == PngMode::gdal ? "gdal" : "native");
    if (settled == PngMode::gdal) {
        // Calibration kept GDAL for this file's PNG fields; time the native path too.
        settle(PngMode::fused);
        const auto [gdal_again, native] = bench::best_costs_of(
            9, CLOCK_THREAD_CPUTIME_ID, [&] { written += gdal_and_quantize(path); }, run);
        std::printf("  with the native PNG decoder forced: %.1f ms CPU, ratio %.2f CPU\n",
                    native.cpu * 1e3, native.cpu / gdal_again.cpu);
    }
    return written > 0 ? 0 : 1;
}
