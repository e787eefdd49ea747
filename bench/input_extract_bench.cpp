// Extraction of the build benchmark's run (bench/convert_bench.py's generator: 8 leads at
// 1440 x 721, nine fields a lead, complex-packed with spatial differencing and PNG for
// sea-level pressure) with the native GRIB2 decoders, in one process:
//   (b) extraction with 2 workers / with 1 worker, wall and CPU time of the process
//       (also with every grid point field read through GDAL, as before the decoders)
//   (c) GDAL's decoding of every field of the run, the decoding part of today's floor,
//       against the native decoding of the same fields
//   (d) the native decode of a 1440 x 721 CCSDS field / ecCodes' decode of the same
//       message (timed by bench/_ccsds_eccodes.py, run from here)
// Each figure is the best of several interleaved runs.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"

namespace {

using namespace kiv;

// tools/gfs_run.py's FIELDS and MORE_FIELDS in file order, with the units the build's
// inspection gives them (GDAL reads the temperatures as Celsius).
constexpr std::pair<const char*, const char*> kFields[] = {
    {"tmp2m", "C"},  {"ugrd10m", "m/s"},    {"vgrd10m", "m/s"},
    {"prmsl", "Pa"}, {"prate", "kg/m^2/s"}, {"gust", "m/s"},
    {"dpt2m", "C"},  {"ugrd100m", "m/s"},   {"vgrd100m", "m/s"},
};
constexpr int kLeads = 8;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

std::string run_python(const std::string& script) {
    const std::string command = "'" KIV_SOURCE_DIR "/.venv/bin/python' " + script;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) fail("cannot run " + command);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) fail("failed: " + command);
    return out;
}

std::vector<std::filesystem::path> write_run(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    for (int hour = 0; hour < kLeads; ++hour) {
        char name[64];
        std::snprintf(name, sizeof name, "gfs.t00z.pgrb2.0p25.f%03d.grib2", hour);
        paths.push_back(folder / name);
    }
    if (!std::filesystem::exists(paths.back())) {
        run_python("-c 'import sys; sys.path.insert(0, \"" KIV_SOURCE_DIR
                   "/tools\"); import gfs_run; gfs_run.write_run(\"" +
                   folder.string() +
                   "\", width=1440, height=721, hours=range(8), "
                   "names=tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS))'");
    }
    return paths;
}

double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Cost {
    double wall = 1e300, cpu = 1e300;
};

// Every frame quantized, frame k by worker k mod `workers`, as the ordered executor
// deals them out.
Cost extract(const std::vector<Frame>& frames,
             const std::vector<std::pair<std::string, GridInfo>>& grids, unsigned workers) {
    const double cpu = process_seconds();
    const double wall = bench::seconds([&] {
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] {
                for (std::size_t k = w; k < frames.size(); k += workers) {
                    auto done = quantize_file(frames[k], grids, "balanced", PlaneSource{}, 6,
                                              std::nullopt, nullptr, {}, {}, {}, {});
                    if (!done) fail(done.error().message());
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    return {wall, process_seconds() - cpu};
}

void extraction(const std::vector<std::filesystem::path>& paths) {
    std::vector<Frame> frames;
    std::vector<std::pair<std::string, GridInfo>> grids;
    GridInfo grid;
    grid.width = 1440;
    grid.height = 721;
    grid.first_latitude = 90;
    grid.longitude_step = 0.25;
    grid.latitude_step = -0.25;
    for (const auto& [id, unit] : kFields) grids.emplace_back(id, grid);
    for (int hour = 0; hour < kLeads; ++hour) {
        Frame frame;
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            SourceFrame record;
            record.path = paths[static_cast<std::size_t>(hour)].string();
            record.variable = kFields[i].first;
            record.unit = kFields[i].second;
            record.band = static_cast<std::int64_t>(i + 1);
            record.lead = hour * 3600;
            frame.emplace_back(kFields[i].first, record);
        }
        frames.push_back(std::move(frame));
    }
    for (const bool native : {true, false}) {
        settle(PngMode::undecided, Decoder::grid);
        extract(frames, grids, 1);  // calibrates
        if (!native) settle(PngMode::gdal, Decoder::grid);
        Cost one, two;
        for (int run = 0; run < 3; ++run) {
            const Cost a = extract(frames, grids, 1), b = extract(frames, grids, 2);
            one = {std::min(one.wall, a.wall), std::min(one.cpu, a.cpu)};
            two = {std::min(two.wall, b.wall), std::min(two.cpu, b.cpu)};
        }
        std::printf("(b) extraction of %d leads x %zu fields, %s grid point decoding (mode %d):\n",
                    kLeads, std::size(kFields), native ? "native" : "GDAL",
                    static_cast<int>(png_mode(Decoder::grid)));
        std::printf("    1 worker %.2f s wall, %.2f s CPU; 2 workers %.2f s wall, %.2f s CPU\n",
                    one.wall, one.cpu, two.wall, two.cpu);
        std::printf("    2 workers / 1 worker = %.2f wall, %.2f CPU (target <= 0.55 wall)\n",
                    two.wall / one.wall, two.cpu / one.cpu);
    }
    settle(PngMode::undecided, Decoder::grid);
}

void decoding(const std::vector<std::filesystem::path>& paths) {
    double gdal = 0, native = 0, sum = 0;
    std::vector<double> values;
    for (const auto& path : paths) {
        const auto index = GribPngFile::read(path);
        if (!index) fail("no index for " + path.string());
        for (std::size_t band = 1; band <= std::size(kFields); ++band) {
            const PngField& field = *index->field(band);
            const auto [read, unpack] = bench::best_of(
                3,
                [&] {
                    auto dataset = Dataset::open(path);
                    if (!dataset) fail(dataset.error().message());
                    auto v = dataset->read_band_f64(band);
                    if (!v) fail(v.error().message());
                    sum += (*v)[0];
                },
                [&] {
                    if (!index->unpack(field, false, values)) fail("native decode failed");
                    sum += values[0];
                });
            gdal += read;
            native += unpack;
        }
    }
    std::printf(
        "(c) decoding every field of the run: GDAL %.2f s (with its opens), native %.2f s, "
        "native / GDAL = %.2f\n",
        gdal, native, native / gdal);
    if (sum == 0) fail("nothing decoded");
}

void ccsds(const std::filesystem::path& path) {
    const double eccodes = std::stod(
        run_python("'" KIV_SOURCE_DIR "/bench/_ccsds_eccodes.py' '" + path.string() + "'"));
    const auto index = GribPngFile::read(path);
    if (!index || !index->field(1)->ccsds()) fail("no CCSDS field in " + path.string());
    std::vector<double> values;
    const double native = bench::best_seconds(9, [&] {
        if (!index->unpack(*index->field(1), false, values)) fail("CCSDS decode failed");
    });
    std::printf(
        "(d) 1440 x 721 CCSDS field: native %.2f ms, ecCodes %.2f ms, native / ecCodes = "
        "%.2f (target <= 1.0)\n",
        native * 1e3, eccodes * 1e3, native / eccodes);
}

}  // namespace

int main(int, char** argv) {
    const auto dir = std::filesystem::absolute(argv[0]).parent_path() / "extract_bench_run";
    std::filesystem::create_directories(dir);
    const auto paths = write_run(dir);
    ccsds(dir / "ccsds_quarter.grib2");
    decoding(paths);
    extraction(paths);
    return 0;
}
