// Extraction and the whole build of the build benchmark's run (bench/convert_bench.py's
// generator: 8 leads at 1440 x 721, nine fields a lead, complex-packed with spatial
// differencing and PNG for sea-level pressure) with the native GRIB2 decoders, in one
// process:
//   (b) extraction with 2 workers / with 1 worker, wall and CPU time of the process
//       (also with every grid point field read through GDAL, as before the decoders)
//   (c) the whole build (convert_bin, as bench/convert_bench.py runs it, on 2 workers)
//       / its floor: GDAL's decoding of every field of the run plus bare Zstandard at the
//       build's level, with checksums, of exactly the chunks the build compressed, both on
//       2 threads; and / the same floor with ecCodes' decoding (bench/_eccodes_decode.py,
//       CPU time only, as it decodes on one thread)
//   (d) the native decode of a 1440 x 721 CCSDS field / ecCodes' decode of the same
//       message (timed by bench/_ccsds_eccodes.py, run from here)
// Each figure is the best of several interleaved runs, in wall time and in the CPU time
// of the process: on a shared machine the CPU ratios compare the work, the wall ratios
// also how other processes left the cores free.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "encode/catalog/codebooks.hpp"
#include "encode/driver/convert.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"
#include "encode/output/compress.hpp"
#include "format/json_parse.hpp"
#include "format/whole_file.hpp"
#include "input_fixtures.hpp"
#include "support/zarr_store.hpp"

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

using bench::Cost;
using bench::fail;

// Calls body(k) for k in [0, count), item k on thread k mod `threads`.
template <typename Body>
void on_threads(unsigned threads, std::size_t count, Body&& body) {
    std::vector<std::thread> running;
    for (unsigned w = 0; w < threads; ++w)
        running.emplace_back([&, w] {
            for (std::size_t k = w; k < count; k += threads) body(k);
        });
    for (auto& thread : running) thread.join();
}

// The machine's load, as /proc/loadavg has it: the benchmark reports how shared it was.
std::string load_average() {
    const auto text = decode::read_whole_file("/proc/loadavg");
    return text ? std::string(text->begin(), text->end()) : "unknown\n";
}

std::vector<std::filesystem::path> write_run(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    for (int hour = 0; hour < kLeads; ++hour) {
        char name[64];
        std::snprintf(name, sizeof name, "gfs.t00z.pgrb2.0p25.f%03d.grib2", hour);
        paths.push_back(folder / name);
    }
    if (!std::filesystem::exists(paths.back())) {
        bench::run_python("-c 'import sys; sys.path.insert(0, \"" KIV_SOURCE_DIR
                          "/tools\"); import gfs_run; gfs_run.write_run(\"" +
                          folder.string() +
                          "\", width=1440, height=721, hours=range(8), "
                          "names=tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS))'");
    }
    return paths;
}

// Every frame quantized, frame k by worker k mod `workers`, as the ordered executor
// deals them out.
Cost extract(const std::vector<Frame>& frames,
             const std::vector<std::pair<std::string, GridInfo>>& grids, unsigned workers) {
    const CodebookSet balanced = CodebookSet::resolve("balanced").value();
    const PlaneSources plain = PlaneSource{};
    const FrameQuantization build{
        .grids = grids, .codebooks = balanced, .sources = plain, .bucket_hours = 6};
    return bench::cost_of(CLOCK_PROCESS_CPUTIME_ID, [&] {
        on_threads(workers, frames.size(), [&](std::size_t k) {
            auto done = quantize_file(frames[k], build);
            if (!done) fail(done.error().message());
        });
    });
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
            one = one.best(extract(frames, grids, 1));
            two = two.best(extract(frames, grids, 2));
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

// The bundles bench/convert_bench.py builds, and the build's Zstandard level.
const std::vector<std::string> kBundles = {"tmp2m", "prate",   "prmsl",   "gust",
                                           "dpt2m", "wind10m", "wind100m"};
constexpr int kLevel = 15;
constexpr unsigned kWorkers = 2;

Cost whole_build(const std::vector<std::filesystem::path>& paths,
                 const std::filesystem::path& out) {
    std::filesystem::remove_all(out);
    ConvertOptions options;
    options.bundle_ids = kBundles;
    options.expected_hours = kLeads - 1;
    options.skip_variants = true;
    options.zstd_level = kLevel;
    options.extract_workers = kWorkers;
    options.compress_workers = kWorkers;
    return bench::cost_of(CLOCK_PROCESS_CPUTIME_ID, [&] {
        if (auto built = convert_bin(paths, out, options); !built) fail(built.error().message());
    });
}

// Every field of the run read through GDAL, files dealt out to the threads.
Cost gdal_decoding(const std::vector<std::filesystem::path>& paths) {
    return bench::cost_of(CLOCK_PROCESS_CPUTIME_ID, [&] {
        on_threads(kWorkers, paths.size(), [&](std::size_t k) {
            auto dataset = Dataset::open(paths[k]);
            if (!dataset) fail(dataset.error().message());
            std::vector<double> values;
            for (std::size_t band = 1; band <= dataset->band_count(); ++band)
                if (!dataset->read_band_f64(band, values)) fail("GDAL cannot read a band");
        });
    });
}

// Every chunk of every variable array of the stores the build wrote, as the build
// compressed it: time x rows x columns of the array's inner chunk shape, full size, the
// cells beyond the grid and the axis set to the fill code.
std::vector<std::vector<std::uint8_t>> store_chunks(const std::filesystem::path& out) {
    std::vector<std::vector<std::uint8_t>> chunks;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        if (entry.path().extension() != ".zarr") continue;
        const auto content = testing::read_store(entry.path());
        if (!content) fail(content.error());
        for (std::size_t v = 0; v < content->ids.size(); ++v) {
            const auto text = decode::read_whole_file(entry.path() / content->ids[v] / "zarr.json");
            if (!text) fail(text.error().message());
            const auto document = json::parse(
                std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
            if (!document) fail(document.error());
            const auto& inner = (*document)["codecs"][0]["configuration"]["chunk_shape"];
            const auto& shape = (*document)["shape"];
            const auto fill = static_cast<std::uint8_t>((*document)["fill_value"].as_uint64());
            const std::size_t t = inner[0].as_uint64(), h = inner[1].as_uint64(),
                              w = inner[2].as_uint64();
            const std::size_t height = shape[1].as_uint64(), width = shape[2].as_uint64();
            const auto& planes = content->codes[v];
            for (std::size_t f0 = 0; f0 < planes.size(); f0 += t)
                for (std::size_t r0 = 0; r0 < height; r0 += h)
                    for (std::size_t c0 = 0; c0 < width; c0 += w) {
                        std::vector<std::uint8_t> chunk(t * h * w, fill);
                        for (std::size_t f = f0; f < std::min(f0 + t, planes.size()); ++f)
                            for (std::size_t r = r0; r < std::min(r0 + h, height); ++r)
                                for (std::size_t c = c0; c < std::min(c0 + w, width); ++c)
                                    chunk[((f - f0) * h + (r - r0)) * w + (c - c0)] =
                                        planes[f][r * width + c];
                        chunks.push_back(std::move(chunk));
                    }
        }
    }
    return chunks;
}

Cost compression(const std::vector<std::vector<std::uint8_t>>& chunks) {
    return bench::cost_of(CLOCK_PROCESS_CPUTIME_ID, [&] {
        on_threads(kWorkers, chunks.size(), [&](std::size_t k) {
            if (!zstd_compress(chunks[k], kLevel)) fail("zstd failed");
        });
    });
}

void build_against_floor(const std::vector<std::filesystem::path>& paths,
                         const std::filesystem::path& out) {
    settle(PngMode::undecided, Decoder::grid);
    whole_build(paths, out);  // calibrates, and writes the stores whose chunks are measured
    const auto chunks = store_chunks(out);
    Cost build, decode, compress;
    for (int run = 0; run < 2; ++run) {
        build = build.best(whole_build(paths, out));
        decode = decode.best(gdal_decoding(paths));
        compress = compress.best(compression(chunks));
    }
    const Cost floor = decode + compress;
    std::string files;
    for (const auto& path : paths) files += " '" + path.string() + "'";
    const double eccodes =
        std::stod(bench::run_python("'" KIV_SOURCE_DIR "/bench/_eccodes_decode.py'" + files));
    std::printf(
        "(c) whole build %.2f s wall, %.2f s CPU; floor: GDAL decoding %.2f s wall, "
        "%.2f s CPU + zstd-%d of %zu chunks %.2f s wall, %.2f s CPU\n",
        build.wall, build.cpu, decode.wall, decode.cpu, kLevel, chunks.size(), compress.wall,
        compress.cpu);
    std::printf("    build / GDAL floor = %.2f wall, %.2f CPU (target <= 0.9)\n",
                build.wall / floor.wall, build.cpu / floor.cpu);
    std::printf("    ecCodes decoding %.2f s CPU; build / ecCodes floor = %.2f CPU\n", eccodes,
                build.cpu / (eccodes + compress.cpu));
}

void ccsds(const std::filesystem::path& path) {
    const std::string timed =
        bench::run_python("'" KIV_SOURCE_DIR "/bench/_ccsds_eccodes.py' '" + path.string() + "'");
    double eccodes_wall = 0, eccodes_cpu = 0;
    if (std::sscanf(timed.c_str(), "%lf %lf", &eccodes_wall, &eccodes_cpu) != 2)
        fail("unexpected output of _ccsds_eccodes.py: " + timed);
    const auto index = GribPngFile::read(path);
    if (!index || !index->field(1)->ccsds()) fail("no CCSDS field in " + path.string());
    std::vector<double> values;
    Cost native;
    for (int run = 0; run < 9; ++run) {
        native = native.best(bench::cost_of(CLOCK_THREAD_CPUTIME_ID, [&] {
            if (!index->unpack(*index->field(1), false, values)) fail("CCSDS decode failed");
        }));
    }
    std::printf(
        "(d) 1440 x 721 CCSDS field: native %.2f ms wall, %.2f ms CPU; ecCodes %.2f ms "
        "wall, %.2f ms CPU\n",
        native.wall * 1e3, native.cpu * 1e3, eccodes_wall * 1e3, eccodes_cpu * 1e3);
    std::printf("    native / ecCodes = %.2f wall, %.2f CPU (target <= 1.0)\n",
                native.wall / eccodes_wall, native.cpu / eccodes_cpu);
}

}  // namespace

int main(int, char** argv) {
    const auto dir = std::filesystem::absolute(argv[0]).parent_path() / "extract_bench_run";
    std::filesystem::create_directories(dir);
    const auto paths = write_run(dir);
    std::printf("load average at the start: %s", load_average().c_str());
    ccsds(dir / "ccsds_quarter.grib2");
    build_against_floor(paths, dir / "build");
    extraction(paths);
    std::printf("load average at the end: %s", load_average().c_str());
    return 0;
}
