/*
 * Tests the manifest helpers. These cover path rules for .kiv artifacts and zarr segments, and
 * turning output paths into paths relative to the manifest directory. They also cover naming the
 * manifest inside a latest pointer, and building one manifest entry from a writer's report, its
 * variants and a poster. The last group covers assembling the manifest and pointer documents and
 * every message validate_manifest gives. Entries from bundle_manifest_entry feed
 * build_bin_manifest, which validates what it builds; validation is also tested directly on
 * hand-written documents.
 */
#include "encode/output/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "encode/model/grid.hpp"
#include "support/json_text.hpp"
#include "support/regular_grid.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Turns inline JSON text into a json::Value for use as reports, descriptors or whole manifests.
json::Value parse(std::string_view text) {
    return testing::json_value(text);
}

// A fixed run time, so the serialised runTime text is the same on every run.
const sys_seconds kRunTime = sys_days{2025y / 3 / 1} + 6h;

// A 4 by 3 grid whose metadata is embedded in entries and compared as compact JSON.
GridInfo small_grid() {
    return testing::regular_grid(4, 3, -10, 50, 0.5, -0.5);
}

// Artifact paths must be relative, end in the given suffix with the same case, have no trailing
// slash and contain no ".." component; absolute paths, URLs and the empty string fail. "..b.kiv"
// passes because its component is not exactly "..".
TEST(ManifestPaths, ArtifactAndSegmentPathRules) {
    struct Case {
        std::string_view path;
        std::string_view suffix;
        bool relative;
    };
    const Case artifacts[] = {
        {"a/b.kiv", ".kiv", true},
        {"./b.kiv", ".kiv", true},
        {"b.kiv", ".kiv", true},
        {"a/..b.kiv", ".kiv", true},  // only a whole ".." component climbs
        {"/a/b.kiv", ".kiv", false},
        {"a/../b.kiv", ".kiv", false},
        {"../b.kiv", ".kiv", false},
        {"https://example.org/b.kiv", ".kiv", false},
        {"http://example.org/b.kiv", ".kiv", false},
        {"b.KIV", ".kiv", false},
        {"b.kiv/", ".kiv", false},
        {"tmp2m.zarr", ".kiv", false},
        {"tmp2m.zarr", ".zarr", true},
        {"", ".kiv", false},
    };
    for (const auto& c : artifacts)
        EXPECT_EQ(is_relative_artifact_path(c.path, c.suffix), c.relative) << c.path;

    // A segment path may begin with up to two ".." components but not three. It may not use ".."
    // after a real component, must end in ".zarr", and cannot be absolute or consist only of "..".
    const std::pair<std::string_view, bool> segments[] = {
        {"../../run1/tmp2m.zarr", true},
        {"run1/tmp2m.zarr", true},
        {"../tmp2m.zarr", true},
        {"../../../run1/tmp2m.zarr", false},
        {"../..", false},
        {"../../", false},
        {"../run1/../tmp2m.zarr", false},
        {"/../tmp2m.zarr", false},
        {"../../https://example.org/tmp2m.zarr", false},
        {"../../run1/tmp2m.kiv", false},
    };
    for (const auto& [path, accepted] : segments)
        EXPECT_EQ(is_segment_path(path), accepted) << path;
}

// Paths are compared component by component, so repeated slashes and a leading "./" make no
// difference, and a backslash in a name comes out as a slash. When the table mixes an absolute and
// a relative side, the result is rejected.
TEST(ManifestPaths, RelativeToTheManifestDirectoryComponentByComponent) {
    struct Case {
        fs::path directory;
        fs::path path;
        std::optional<std::string> relative;  // none: outside the directory
    };
    const std::vector<Case> cases = {
        {"out", "out/tmp2m.kiv", "tmp2m.kiv"},
        {"out", "out/sub/tmp2m.zarr", "sub/tmp2m.zarr"},
        {"out/", "out//tmp2m.kiv", "tmp2m.kiv"},
        {".", "./tmp2m.kiv", "tmp2m.kiv"},
        {".", "tmp2m.kiv", "tmp2m.kiv"},
        {".", "out/tmp2m.kiv", "out/tmp2m.kiv"},
        {"/srv/runs", "/srv/runs/r1/tmp2m.kiv", "r1/tmp2m.kiv"},
        {"out", "out/we\\ird.kiv", "we/ird.kiv"},
        {"out", "out/\xff\xfe.kiv", "\xEF\xBF\xBD\xEF\xBF\xBD.kiv"},
        {"/srv/runs", "/srv/runs2/tmp2m.kiv", std::nullopt},  // a text prefix is not a parent
        {"/srv/runs", "/srv/tmp2m.kiv", std::nullopt},
        {"runs", "/runs/tmp2m.kiv", std::nullopt},
        {"/runs", "runs/tmp2m.kiv", std::nullopt},
        {".", "/tmp2m.kiv", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto relative = manifest_relative_path(c.path, c.directory);
        if (c.relative) {
            ASSERT_TRUE(relative) << c.path << ": " << relative.error().message();
            EXPECT_EQ(*relative, *c.relative) << c.path;
        } else {
            ASSERT_FALSE(relative) << c.path;
            EXPECT_EQ(relative.error().message(),
                      fmt::format("\"{}\" is not inside the manifest directory \"{}\"",
                                  c.path.string(), c.directory.string()));
        }
    }
    // One side relative: it is read from the working directory.
    const fs::path here = fs::current_path();
    // Once the relative side is resolved against the working directory, an absolute and a relative
    // path can be compared.
    EXPECT_EQ(manifest_relative_path(here / "out" / "a.kiv", "out").value_or(""), "a.kiv");
    EXPECT_EQ(manifest_relative_path("out/a.kiv", here).value_or(""), "out/a.kiv");
    EXPECT_FALSE(manifest_relative_path("out/a.kiv", here / "elsewhere"));

    // A bare file name has the current directory "." as its manifest directory.
    EXPECT_EQ(manifest_directory("manifest.json"), fs::path("."));
    EXPECT_EQ(manifest_directory("runs/r1/manifest.json"), fs::path("runs/r1"));
}

// When the manifest lies beneath the pointer's directory, it is named relative to that directory;
// otherwise it is named by its whole path. A relative pointer such as "latest.json" has "." as its
// directory, and a backslash becomes a slash even in a path named whole.
TEST(ManifestPaths, PointerNamesTheManifestBeneathItsDirectoryOrWhole) {
    struct Case {
        fs::path manifest;
        fs::path pointer;
        std::string named;
    };
    const Case cases[] = {
        {"runs/r1/manifest.json", "latest.json", "runs/r1/manifest.json"},
        {"/srv/runs/r1/manifest.json", "/srv/latest.json", "runs/r1/manifest.json"},
        {"/srv/runs/r1/manifest.json", "/srv/runs/r1/latest.json", "manifest.json"},
        {"/elsewhere/manifest.json", "/srv/latest.json", "/elsewhere/manifest.json"},
        {"/elsewhere\\r1/manifest.json", "/srv/latest.json", "/elsewhere/r1/manifest.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(pointer_manifest_path(c.manifest, c.pointer), c.named);
    // A relative manifest outside an absolute pointer's folder is named whole, so
    // that the pointer reads the same from wherever the build ran.
    EXPECT_EQ(pointer_manifest_path("runs/../runs/manifest.json", "/srv/latest.json"),
              (fs::current_path() / "runs" / "manifest.json").string());
    EXPECT_EQ(pointer_manifest_path("runs/r1/manifest.json", fs::current_path() / "latest.json"),
              "runs/r1/manifest.json");
}

// Supplies the compact grid text that every entry embeds, so expected strings can be built around
// it.
class ManifestEntry : public ::testing::Test {
  protected:
    std::string grid_text() const { return json::to_compact_json(small_grid().metadata()); }
};

// The report's "output" becomes the relative "path". Extra store fields such as delta,
// indexLocation, arrays and chunkCount are dropped, as is the series delta. Top-level keys come
// out in a fixed order: variable, grid, path fields, variants, poster, zarr, series. Variants lose
// "variable" and "container", and a containerless variant carries no path, byteLength or crc32.
TEST_F(ManifestEntry, CarriesContainerVariantsPosterAndStoresWithRelativePaths) {
    const auto report = parse(R"({"variable":"tmp2m","output":"out/tmp2m.kiv","byteLength":900,
        "crc32":"0000abcd",
        "zarr":{"path":"out/tmp2m.zarr","byteLength":700,"crc32":"12345678","delta":false,
                "indexLocation":"end","arrays":{},"chunkCount":4},
        "series":{"path":"out/tmp2m.series.zarr","byteLength":650,"crc32":"87654321","delta":true}})");
    const std::vector<json::Value> variants = {
        parse(R"({"variable":"tmp2m","output":"out/tmp2m.half.kiv","byteLength":300,
            "crc32":"00000001","width":2,"height":2,"bandwidth":40,
            "zarr":{"path":"out/tmp2m.half.zarr","byteLength":200,"crc32":"00000002"}})"),
        parse(R"({"variable":"tmp2m","container":false,"width":1,"height":1,"bandwidth":9,
            "zarr":{"path":"out/tmp2m.quarter.zarr","byteLength":100,"crc32":"00000003"}})"),
    };
    const auto poster = parse(R"({"path":"out/tmp2m.poster.bin","width":2,"height":2,
        "byteLength":12,"crc32":"0000ffff","metadataJson":"{\"schemaVersion\": 3}"})");

    // The poster is passed by pointer, and nullptr means the bundle has none.
    const auto entry =
        bundle_manifest_entry(report, variants, &poster, "out", small_grid().metadata());
    ASSERT_TRUE(entry) << entry.error().message();
    const std::string expected =
        R"({"variable":"tmp2m","grid":)" + grid_text() +
        R"(,"path":"tmp2m.kiv","byteLength":900,"crc32":"0000abcd","variants":[)"
        R"({"path":"tmp2m.half.kiv","width":2,"height":2,"byteLength":300,"crc32":"00000001",)"
        R"("bandwidth":40,"zarr":{"path":"tmp2m.half.zarr","byteLength":200,"crc32":"00000002"}},)"
        R"({"width":1,"height":1,"bandwidth":9,)"
        R"("zarr":{"path":"tmp2m.quarter.zarr","byteLength":100,"crc32":"00000003"}}],)"
        R"("poster":{"path":"tmp2m.poster.bin","width":2,"height":2,"byteLength":12,)"
        R"("crc32":"0000ffff","metadataJson":"{\"schemaVersion\": 3}"},)"
        R"("zarr":{"path":"tmp2m.zarr","byteLength":700,"crc32":"12345678"},)"
        R"("series":{"path":"tmp2m.series.zarr","byteLength":650,"crc32":"87654321"}})";
    EXPECT_EQ(json::to_compact_json(*entry), expected);
}

// With "container":false the entry keeps only its store, and "./prate.zarr" is reduced to
// "prate.zarr" against ".". The entry then passes build_bin_manifest with full set to false.
TEST_F(ManifestEntry, ContainerlessBundleCarriesOnlyItsStoreAndValidates) {
    const auto report = parse(R"({"variable":"prate","container":false,
        "zarr":{"path":"./prate.zarr","byteLength":70,"crc32":"00c0ffee","delta":false}})");
    const auto entry = bundle_manifest_entry(report, {}, nullptr, ".", small_grid().metadata());
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(json::to_compact_json(*entry),
              R"({"variable":"prate","grid":)" + grid_text() +
                  R"(,"zarr":{"path":"prate.zarr","byteLength":70,"crc32":"00c0ffee"}})");
    const json::Value bundles[] = {*entry};
    // The arguments are the run time, the entries, 120 forecast hours, the model, the product and
    // the full flag.
    EXPECT_TRUE(build_bin_manifest(kRunTime, bundles, 120, "GFS", "pgrb2.0p25", false));
}

// The report's output lies inside "/srv/runs", so the error comes from the poster path and quotes
// it with the directory.
TEST_F(ManifestEntry, PathsOutsideTheManifestDirectoryFail) {
    const auto outside = parse(R"({"path":"/data/out/tmp2m.poster.bin","width":1,"height":1,
        "byteLength":1,"crc32":"00000000","metadataJson":"{}"})");
    const auto report = parse(R"({"variable":"tmp2m","output":"/srv/runs/tmp2m.kiv",
        "byteLength":9,"crc32":"00000000"})");
    const auto entry =
        bundle_manifest_entry(report, {}, &outside, "/srv/runs", small_grid().metadata());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message(),
              R"("/data/out/tmp2m.poster.bin" is not inside the manifest directory "/srv/runs")");
}

// The manifest keys follow the fixed order shown, runTime is written as UTC with a trailing Z, and
// the bundles keep their input order. GFS in full mode accepts the tmp2m and prate pair.
TEST(Manifest, DocumentKeysInOrder) {
    const json::Value bundles[] = {
        parse(R"({"variable":"tmp2m","path":"tmp2m.kiv","byteLength":9,"crc32":"00000000"})"),
        parse(R"({"variable":"prate","path":"prate.kiv","byteLength":9,"crc32":"00000000"})"),
    };
    const auto manifest = build_bin_manifest(kRunTime, bundles, 384, "GFS", "pgrb2.0p25", true);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(json::to_compact_json(*manifest),
              R"({"schemaVersion":5,"model":"GFS","product":"pgrb2.0p25",)"
              R"("runTime":"2025-03-01T06:00:00Z","forecastHours":384,"bundles":[)"
              R"({"variable":"tmp2m","path":"tmp2m.kiv","byteLength":9,"crc32":"00000000"},)"
              R"({"variable":"prate","path":"prate.kiv","byteLength":9,"crc32":"00000000"}]})");

    // The pointer carries its own schemaVersion of 1, the run id, the manifest path and that
    // manifest's crc32.
    EXPECT_EQ(json::to_compact_json(build_latest_pointer("r42", kRunTime, "runs/r1/manifest.json",
                                                         "0a1b2c3d", "GFS", "pgrb2.0p25")),
              R"({"schemaVersion":1,"model":"GFS","product":"pgrb2.0p25","run":"r42",)"
              R"("runTime":"2025-03-01T06:00:00Z","manifestPath":"runs/r1/manifest.json",)"
              R"("manifestCrc32":"0a1b2c3d"})");
}

// In full mode the model must be a registered dataset name, matched with case (so "gfs" fails),
// and every bundle it requires must be present. Without full mode neither check runs.
TEST(Manifest, FullBuildsNeedARegisteredDatasetAndItsRequiredBundles) {
    const auto tmp2m =
        parse(R"({"variable":"tmp2m","zarr":{"path":"t.zarr","byteLength":1,"crc32":"00000000"}})");
    const json::Value only_tmp2m[] = {tmp2m};
    struct Case {
        std::string_view dataset;
        bool full;
        std::string_view message;  // empty: valid
    };
    const Case cases[] = {
        {"GFS", true, "manifest is missing the required prate bundle"},
        {"GFS", false, ""},
        {"BRIN-WRF", true, ""},  // requires tmp2m alone
        {"NOPE", true, "manifest model is not a registered dataset: NOPE"},
        {"NOPE", false, ""},
        {"gfs", true, "manifest model is not a registered dataset: gfs"},
    };
    for (const auto& c : cases) {
        const auto manifest = build_bin_manifest(kRunTime, only_tmp2m, 6, c.dataset, "p", c.full);
        if (c.message.empty()) {
            EXPECT_TRUE(manifest) << c.dataset << ": " << manifest.error().message();
        } else {
            ASSERT_FALSE(manifest) << c.dataset;
            EXPECT_EQ(manifest.error().message(), c.message);
        }
    }
    // A model that is not text is reported as empty.
    EXPECT_EQ(validate_manifest(parse(R"({"model":5,"bundles":[]})"), true).error().message(),
              "manifest model is not a registered dataset: ");
}

// Each case wraps one bundles array in a GFS manifest and validates it without full mode, so only
// bundle checks apply. The expected message is the first failure found, and an empty message means
// the manifest must pass.
TEST(Manifest, ValidationMessagesForBundleEntries) {
    struct Case {
        std::string_view bundles;  // the text of the `bundles` array
        std::string_view message;  // empty: valid
    };
    const Case cases[] = {
        // bundle names
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000"}])", ""},
        {R"([{"variable":"Tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000"}])",
         R"(manifest bundle variable is not a bundle name: "Tmp2m")"},
        {R"([{"variable":"2m","path":"t.kiv","byteLength":1,"crc32":"00000000"}])",
         R"(manifest bundle variable is not a bundle name: "2m")"},
        {R"([{"variable":"tmp_2m"}])",
         R"(manifest bundle variable is not a bundle name: "tmp_2m")"},
        {R"([{"variable":"a\"b"}])", R"(manifest bundle variable is not a bundle name: "a\"b")"},
        {R"([{"variable":""}])", R"(manifest bundle variable is not a bundle name: "")"},
        {R"([{"variable":7}])", R"(manifest bundle variable is not a bundle name: "")"},
        {R"([5])", R"(manifest bundle variable is not a bundle name: "")"},
        // container fields
        {R"([{"variable":"tmp2m","byteLength":1}])",
         "manifest bundle carries container fields without a path for tmp2m"},
        {R"([{"variable":"tmp2m","path":null,"crc32":"00000000"}])",
         "manifest bundle carries container fields without a path for tmp2m"},
        {R"([{"variable":"tmp2m"}])",
         "manifest bundle must carry a .kiv path or a zarr store for tmp2m"},
        {R"([{"variable":"tmp2m","byteLength":null,"zarr":null}])",
         "manifest bundle must carry a .kiv path or a zarr store for tmp2m"},
        {R"([{"variable":"tmp2m","path":"/srv/t.kiv","byteLength":1,"crc32":"00000000"}])",
         "manifest bundle path must be a relative .kiv path for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.zarr","byteLength":1,"crc32":"00000000"}])",
         "manifest bundle path must be a relative .kiv path for tmp2m"},
        {R"([{"variable":"tmp2m","path":3,"byteLength":1,"crc32":"00000000"}])",
         "manifest bundle path must be a relative .kiv path for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":0,"crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":-4,"crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":4.0,"crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":"4","crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":9223372036854775808,
              "crc32":"00000000"}])",
         "manifest bundle byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":9223372036854775807,
              "crc32":"00000000"}])",
         ""},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"0A1B2C3D"}])",
         "manifest bundle crc32 must be 8 lowercase hex characters for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"0a1b2c3"}])",
         "manifest bundle crc32 must be 8 lowercase hex characters for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"0a1b2c3d0"}])",
         "manifest bundle crc32 must be 8 lowercase hex characters for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":12345678}])",
         "manifest bundle crc32 must be 8 lowercase hex characters for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"0a1b2c3d"}])", ""},
        // plain store descriptors
        {R"([{"variable":"tmp2m","zarr":{"path":"t.zarr","byteLength":5,"crc32":"00000000"}}])",
         ""},
        {R"([{"variable":"tmp2m","zarr":{"path":"../t.zarr","byteLength":5,"crc32":"00000000"}}])",
         "manifest bundle zarr path must be a relative .zarr path for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":"t.zarr"}])",
         "manifest bundle zarr path must be a relative .zarr path for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"path":"t.zarr","byteLength":0,"crc32":"00000000"}}])",
         "manifest bundle zarr byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"path":"t.zarr","byteLength":5,"crc32":"ABCDEF01"}}])",
         "manifest bundle zarr crc32 must be 8 lowercase hex characters for tmp2m"},
        // segmented store descriptors
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"../../r1/t.zarr","byteLength":3,"crc32":"00000000"},
              {"path":"r2/t.zarr","byteLength":4,"crc32":"00000001"}],"byteLength":7,
              "path":null}}])",
         ""},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"a.zarr","byteLength":18446744073709551615,"crc32":"00000000"},
              {"path":"b.zarr","byteLength":1,"crc32":"00000000"}],
              "byteLength":18446744073709551615}}])",
         ""},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"a.zarr","byteLength":3,"crc32":"00000000"}],"byteLength":3,
              "path":"t.zarr"}}])",
         "manifest bundle segmented zarr store carries a path or a crc32 for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"a.zarr","byteLength":3,"crc32":"00000000"}],"byteLength":3,
              "crc32":"00000000"}}])",
         "manifest bundle segmented zarr store carries a path or a crc32 for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":[],"byteLength":0}}])",
         "manifest bundle zarr segments must be a non-empty list for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":null,"byteLength":0}}])",
         "manifest bundle zarr segments must be a non-empty list for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":{"path":"a.zarr"},"byteLength":0}}])",
         "manifest bundle zarr segments must be a non-empty list for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"../../../a.zarr","byteLength":3,"crc32":"00000000"}],"byteLength":3}}])",
         "manifest bundle zarr path must be a relative .zarr path for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"a.zarr","byteLength":3,"crc32":"00000000"},
              {"path":"b.zarr","byteLength":4,"crc32":"00000000"}],"byteLength":8}}])",
         "manifest bundle segmented zarr byteLength must be the sum of its segments for tmp2m"},
        {R"([{"variable":"tmp2m","zarr":{"segments":[
              {"path":"a.zarr","byteLength":3,"crc32":"00000000"}]}}])",
         "manifest bundle segmented zarr byteLength must be the sum of its segments for tmp2m"},
        // variants
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"width":2,"height":2,"bandwidth":1,"byteLength":3}]}])",
         "manifest bundle variant carries container fields without a path for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"width":2,"height":2,"bandwidth":1}]}])",
         "manifest bundle variant must carry a .kiv path or a zarr store for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"path":"t.half.zarr","byteLength":3,"crc32":"00000000"}]}])",
         "manifest bundle variant path must be a relative .kiv path for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"path":"t.half.kiv","byteLength":-3,"crc32":"00000000"}]}])",
         "manifest bundle variant byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"path":"t.half.kiv","byteLength":3,"crc32":"x"}]}])",
         "manifest bundle variant crc32 must be 8 lowercase hex characters for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":[{"zarr":{"path":"t.half.zarr","byteLength":0,"crc32":"00000000"}}]}])",
         "manifest bundle zarr byteLength must be a positive integer for tmp2m"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "variants":{"width":2}}])",
         ""},
        // series stores are carried, not checked
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000",
              "series":{"path":"/abs","byteLength":-1}}])",
         ""},
        // duplicates, reported after the entry's own fields
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000"},
             {"variable":"tmp2m","path":"u.kiv","byteLength":1,"crc32":"00000000"}])",
         "manifest contains duplicate bundle variables"},
        {R"([{"variable":"tmp2m","path":"t.kiv","byteLength":1,"crc32":"00000000"},
             {"variable":"tmp2m","path":"u.kiv","byteLength":1,"crc32":"U"}])",
         "manifest bundle crc32 must be 8 lowercase hex characters for tmp2m"},
    };
    for (const auto& c : cases) {
        // The doubled braces are fmt escapes for the literal braces around the manifest object.
        const auto manifest = parse(fmt::format(R"({{"model":"GFS","bundles":{}}})", c.bundles));
        const auto valid = validate_manifest(manifest, false);
        if (c.message.empty()) {
            EXPECT_TRUE(valid) << c.bundles << "\n" << valid.error().message();
        } else {
            ASSERT_FALSE(valid) << c.bundles;
            EXPECT_EQ(valid.error().message(), c.message) << c.bundles;
        }
    }
    // A bundles object, a missing bundles key and a document that is itself an array all give the
    // same message.
    for (const std::string_view text : {R"({"bundles":{}})", R"({})", R"([])"})
        EXPECT_EQ(validate_manifest(parse(text), false).error().message(),
                  "manifest bundles must be a list");
}

}  // namespace
}  // namespace kiv
