/*
 * Tests the per-bundle step of a conversion: sizing a bundle's tile from its source and grid, the
 * bandwidth figure derived from a byte length, listing one job per bundle and per reduced rung,
 * running those jobs to write containers, zarr stores and series stores, and folding their entries
 * into a report. The SmallBuild fixture supplies a gfs spec, three hours of planes, a ladder with
 * one half-resolution rung and a context whose zarr and container flags choose what a job writes.
 * Jobs are always listed with bundle_jobs first, then run all together with run_bundle_jobs or
 * singly with run_bundle_job, whose entries report_entries orders.
 */
#include "encode/driver/bundle_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/bundle.hpp"
#include "encode/catalog/codebooks.hpp"
#include "support/bundle_fixture.hpp"
#include "support/regular_grid.hpp"
#include "support/zarr_store.hpp"

namespace kiv {
namespace {

// Resolved once and shared by the ladder and every job context.
const CodebookSet kQuality = CodebookSet::resolve("quality").value();

namespace fs = std::filesystem;
using Codes = std::vector<std::uint8_t>;

// Every test grid differs only in width and height.
GridInfo small_grid(std::uint64_t width, std::uint64_t height) {
    return testing::regular_grid(width, height, 0, 40, 1, -1);
}

// Member names in stored order, so each check below fixes both which fields an entry has and their
// order.
std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> names;
    for (const auto& member : object.members()) names.push_back(member.key);
    return names;
}

TEST(BundleTile, ProductionTileDividedByTheFactorAndLimitedToTheGrid) {
    const SourceSpec& cfs = *find_source("cfs");
    const SourceSpec& gfs = *find_source("gfs");
    struct Case {
        const SourceSpec* spec;
        std::optional<std::string_view> family;
        std::uint64_t width, height, factor;
        std::uint32_t tile_width, tile_height;
    };
    const Case cases[] = {
        {&cfs, "pgb", 45, 23, 8, 12, 12},    // 90 x 91 tiles at an eighth
        {&cfs, "pgb", 360, 181, 1, 90, 91},  // the production tile
        {&gfs, std::nullopt, 1440, 721, 4, 12, 13},
        {&gfs, std::nullopt, 10, 6, 1, 10, 6},  // a grid smaller than one tile
    };
    for (const Case& c : cases) {
        const auto tile = bundle_tile(*c.spec, c.family, small_grid(c.width, c.height), c.factor);
        ASSERT_TRUE(tile.has_value());
        EXPECT_EQ(tile->width, c.tile_width);
        EXPECT_EQ(tile->height, c.tile_height);
    }
    // Asking for a family the source does not have is an error rather than a fallback to the
    // default grid.
    EXPECT_EQ(bundle_tile(gfs, "pgb", small_grid(4, 4), 1).error().message(),
              "GFS has no pgb grid family");
}

TEST(Bandwidth, FromTheContainerElseTheStore) {
    json::Value container = json::Value::object();
    container["byteLength"] = std::uint64_t{1'000'000};
    // The figures equal byteLength times 96 divided by the frames: 1,000,000 times 96 over 13 is
    // 7,384,615.38, given as 7,384,615.
    EXPECT_EQ(bandwidth(container, 13), 7384615u);

    json::Value store_only = json::Value::object();
    store_only["variable"] = "tmp2m";
    store_only["container"] = false;
    store_only["zarr"] = json::Value::object({{"byteLength", std::uint64_t{1'000}}});
    // With container false the length comes from the zarr member: 1,000 times 96 over 3 is 32,000.
    EXPECT_EQ(bandwidth(store_only, 3), 32000u);
    // Half-way values round away from zero: 1 byte over 64 frames is 1.5.
    store_only["zarr"]["byteLength"] = std::uint64_t{1};
    EXPECT_EQ(bandwidth(store_only, 64), 2u);
    // No length at all, or no frames, still gives a positive figure.
    EXPECT_EQ(bandwidth(json::Value::object(), 5), 1u);
    // Zero frames count as one, giving 1,000,000 times 96.
    EXPECT_EQ(bandwidth(container, 0), 96'000'000u);
}

// A small gfs-like build: tmp2m and orog (static) scalars and the wind10m
// vector on a 12 x 8 grid over hours 0, 1, 2, with one half-resolution rung.
struct SmallBuild {
    const SourceSpec& spec = *find_source("gfs");
    testing::ScratchDirectory output{"kiv-bundle-jobs"};
    // tmp2m and orog are listed as scalars and wind10m as a vector; the later tests rely on this
    // order.
    BundleSelection selection{{"tmp2m", "orog"}, {"wind10m"}, {}, {}};
    // A single grid under the default family key.
    FamilyGrids grids{{std::nullopt, small_grid(12, 8)}};
    std::vector<std::int64_t> offsets{0, 1, 2};
    PlaneTable planes;
    std::vector<Rung> rungs;
    VariableHours hours;
    std::vector<std::string> series{"tmp2m"};
    CompressionPool pool = compression_pool(2).value();

    // At every hour the planes are stored as tmp2m, ugrd10m, vgrd10m, orog, so index 0 is tmp2m
    // and index 2 is vgrd10m; orog is static and appears only at hour 0.
    SmallBuild() {
        const std::vector<std::string> ids = {"tmp2m", "ugrd10m", "vgrd10m", "orog"};
        for (std::size_t f = 0; f < offsets.size(); ++f) {
            for (std::size_t v = 0; v < ids.size(); ++v) {
                if (ids[v] == "orog" && f > 0) continue;
                planes[offsets[f]].emplace_back(ids[v], testing::smooth_plane(12, 8, f, v));
            }
        }
        for (const auto& id : ids) hours[id] = offsets;
        // orog's hours must match its single plane, or its store would expect frames that are not
        // there.
        hours["orog"] = {0};
        const std::uint64_t two[] = {2};
        // One reduction factor of 2 yields one rung, whose grid is 6 x 4 and whose jobs carry the
        // .half suffix.
        rungs = build_ladder(two, grids, planes, kQuality, spec).value();
    }

    // The output and staging folders are the same scratch directory, so every file a job writes is
    // checked under output.
    BundleJobContext context(bool zarr, bool container) {
        return BundleJobContext{.spec = spec,
                                .output_dir = output.path(),
                                .staging_dir = output.path(),
                                .run_time = std::chrono::sys_seconds(std::chrono::hours(490'000)),
                                .unit_seconds = 3600,
                                .codebooks = kQuality,
                                .stamps = {},
                                .variable_hours = hours,
                                .series_bundle_ids = series,
                                .zstd_level = 3,
                                .zarr = zarr,
                                .container = container,
                                .verbose = false,
                                .pool = pool};
    }
};

TEST(BundleJobs, ListedVolumesCompositesVectorsScalarsEachWithItsRungs) {
    SmallBuild build;
    const auto jobs =
        bundle_jobs(build.selection, build.spec, build.grids, build.planes, build.rungs);
    ASSERT_TRUE(jobs.has_value());
    std::vector<std::string> order;
    for (const BundleJob& job : *jobs) order.push_back(job.bundle + job.suffix);
    // Vectors are listed before scalars, each bundle's full job followed by its rung's, so index 2
    // is tmp2m at full resolution and index 1 is wind10m.half.
    EXPECT_EQ(order, (std::vector<std::string>{"wind10m", "wind10m.half", "tmp2m", "tmp2m.half",
                                               "orog", "orog.half"}));
    EXPECT_EQ((*jobs)[1].grid->width, 6u);
    // The job points at the rung's plane table instead of holding a copy, which the address
    // comparison proves.
    EXPECT_EQ((*jobs)[1].planes, &build.rungs[0].planes);
    EXPECT_EQ((*jobs)[1].factor, 2u);
}

TEST(BundleJobs, WriteStoresSeriesAndContainersThatReadBackToThePlanes) {
    SmallBuild build;
    const auto context = build.context(true, true);
    const auto jobs =
        bundle_jobs(build.selection, build.spec, build.grids, build.planes, build.rungs);
    const auto entries = run_bundle_jobs(context, *jobs);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();

    // Full-resolution entries are keyed by bundle id; reduced entries are a list per bundle, one
    // per rung.
    const json::Value& tmp2m = entries->full.at("tmp2m");
    EXPECT_EQ(keys(tmp2m), (std::vector<std::string>{"variable", "output", "byteLength", "crc32",
                                                     "zarr", "series"}));
    const json::Value& wind = entries->full.at("wind10m");
    EXPECT_EQ(keys(wind),
              (std::vector<std::string>{"variable", "output", "byteLength", "crc32", "zarr"}));
    // A reduced entry adds its own width and height, 12 / 2 and 8 / 2, and a bandwidth computed
    // from its byte length over the 3 frames.
    const json::Value& half = entries->reduced.at("tmp2m").at(0);
    EXPECT_EQ(keys(half), (std::vector<std::string>{"variable", "output", "byteLength", "crc32",
                                                    "zarr", "width", "height", "bandwidth"}));
    EXPECT_EQ(half["width"].as_uint64(), 6u);
    EXPECT_EQ(half["height"].as_uint64(), 4u);
    EXPECT_EQ(half["bandwidth"].as_uint64(), bandwidth(half, 3));

    // The container decodes to the planes it was given.
    const auto bytes = testing::read_bytes(build.output / "wind10m.kiv");
    auto container = decode::Bundle::open(bytes);
    ASSERT_TRUE(container.has_value()) << container.error();
    for (std::size_t f = 0; f < build.offsets.size(); ++f) {
        const auto offset = static_cast<std::uint16_t>(build.offsets[f]);
        const auto v = container->decode_frame(offset, 2);
        ASSERT_TRUE(v.has_value());
        // Frame index 2 is compared with the plane at index 2 of that hour, vgrd10m's codes.
        EXPECT_EQ(Codes(v->begin(), v->end()), build.planes.at(offset)[2].second);
    }

    // The stores decode to the same codes, the reduced one to the rung's.
    const auto store = testing::read_store(build.output / "tmp2m.zarr");
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_EQ(store->ids, std::vector<std::string>{"tmp2m"});
    ASSERT_EQ(store->codes[0].size(), 3u);
    EXPECT_EQ(store->codes[0][2], build.planes.at(2)[0].second);
    const auto reduced = testing::read_store(build.output / "tmp2m.half.zarr");
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    // The half store's frame at hour 1 matches the rung's tmp2m plane, not the full-resolution
    // one.
    EXPECT_EQ(reduced->codes[0][1], build.rungs[0].planes.at(1)[0].second);
    const auto orog = testing::read_store(build.output / "orog.zarr");
    ASSERT_TRUE(orog.has_value()) << orog.error();
    // orog has a single hour, so its store holds one frame.
    EXPECT_EQ(orog->codes[0].size(), 1u);

    // Only the full-resolution job of a listed bundle ships a series store.
    EXPECT_TRUE(fs::exists(build.output / "tmp2m.series.zarr"));
    EXPECT_FALSE(fs::exists(build.output / "tmp2m.half.series.zarr"));
    EXPECT_FALSE(fs::exists(build.output / "wind10m.series.zarr"));

    // Bundles come in selection order, scalars before vectors, while the variants are sorted by
    // id.
    const ReportEntries report = report_entries(build.selection, *entries);
    ASSERT_EQ(report.bundles.elements().size(), 3u);
    EXPECT_EQ(report.bundles[0]["variable"].as_string(), "tmp2m");
    EXPECT_EQ(report.bundles[1]["variable"].as_string(), "orog");
    EXPECT_EQ(report.bundles[2]["variable"].as_string(), "wind10m");
    ASSERT_EQ(report.variants.elements().size(), 3u);
    // Variants follow the byte order of their bundle ids.
    EXPECT_EQ(report.variants[0]["variable"].as_string(), "orog");
    EXPECT_EQ(report.variants[1]["variable"].as_string(), "tmp2m");
    EXPECT_EQ(report.variants[2]["variable"].as_string(), "wind10m");
}

TEST(BundleJobs, StoreOnlyAndContainerOnlyEntries) {
    SmallBuild build;
    auto jobs = bundle_jobs(build.selection, build.spec, build.grids, build.planes, build.rungs);
    // Job 2 is tmp2m at full resolution; without a container its entry records container false and
    // has no output, byteLength or crc32.
    const auto store_only = run_bundle_job(build.context(true, false), jobs->at(2));
    ASSERT_TRUE(store_only.has_value()) << store_only.error().message();
    EXPECT_EQ(keys(*store_only),
              (std::vector<std::string>{"variable", "container", "zarr", "series"}));
    EXPECT_FALSE((*store_only)["container"].as_bool());
    EXPECT_FALSE(fs::exists(build.output / "tmp2m.kiv"));

    // Without the store, a listed bundle gets no series store either.
    SmallBuild other;
    jobs = bundle_jobs(other.selection, other.spec, other.grids, other.planes, other.rungs);
    const auto container_only = run_bundle_job(other.context(false, true), jobs->at(2));
    ASSERT_TRUE(container_only.has_value()) << container_only.error().message();
    EXPECT_EQ(keys(*container_only),
              (std::vector<std::string>{"variable", "output", "byteLength", "crc32"}));
    // The output field holds the full path of the written container.
    EXPECT_EQ((*container_only)["output"].as_string(), (other.output / "tmp2m.kiv").string());
    EXPECT_FALSE(fs::exists(other.output / "tmp2m.series.zarr"));
    EXPECT_FALSE(fs::exists(other.output / "tmp2m.zarr"));
}

TEST(BundleJobs, AMissingPlaneFailsItsJobAndTheLowestFailureIsReported) {
    SmallBuild build;
    // The vector's v component is gone at hour 1, and tmp2m's at hour 2.
    auto& hour1 = build.planes.at(1);
    std::erase_if(hour1, [](const auto& plane) { return plane.first == "vgrd10m"; });
    auto& hour2 = build.planes.at(2);
    std::erase_if(hour2, [](const auto& plane) { return plane.first == "tmp2m"; });
    // With no rungs only the full jobs exist, in the order wind10m, tmp2m, orog.
    const auto jobs = bundle_jobs(build.selection, build.spec, build.grids, build.planes, {});
    const auto store = run_bundle_jobs(build.context(true, false), *jobs);
    ASSERT_FALSE(store.has_value());
    // Both wind10m at index 0 and tmp2m at index 1 fail; the error reported is wind10m's, from the
    // lower index.
    EXPECT_EQ(store.error().message(), "missing vgrd10m plane at offset 1");
    // The other jobs still ran.
    EXPECT_TRUE(fs::exists(build.output / "orog.zarr"));

    // Run alone, the tmp2m job reports its own missing plane.
    const auto container = run_bundle_job(build.context(false, true), jobs->at(1));
    ASSERT_FALSE(container.has_value());
    EXPECT_EQ(container.error().message(), "missing tmp2m plane at offset 2");
}

TEST(BundleJobs, AGridWithoutColumnsGetsNoTileAndWritesNoContainer) {
    // No catalogue tile is zero, so only an empty grid yields a zero tile.
    SmallBuild build;
    build.grids = {{std::nullopt, small_grid(0, 8)}};
    // The planes are emptied to match a grid with no columns.
    for (auto& [offset, planes] : build.planes)
        for (auto& [id, codes] : planes) codes.clear();
    EXPECT_EQ(bundle_tile(build.spec, std::nullopt, build.grids[0].second, 1).value().width, 0u);
    const auto jobs = bundle_jobs(build.selection, build.spec, build.grids, build.planes, {});
    const auto container = run_bundle_job(build.context(false, true), jobs->at(1));
    ASSERT_FALSE(container.has_value());
    // The zero tile fails the container writer's range check, so no container file is written.
    EXPECT_EQ(container.error().message(), "tile size must be between 1 and the grid dimensions");
    EXPECT_FALSE(fs::exists(build.output / "tmp2m.kiv"));
    const auto store = run_bundle_job(build.context(true, false), jobs->at(1));
    ASSERT_FALSE(store.has_value());
    // The store's own reader refuses the metadata first.
    EXPECT_EQ(store.error().message(), "metadata grid width is invalid");
}

}  // namespace
}  // namespace kiv
