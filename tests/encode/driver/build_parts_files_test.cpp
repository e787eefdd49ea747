// A build made in parts: each part's bundles staged into a folder of its own,
// the parts' reports merged and published once, against the same build in one
// process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "encode/driver/build.hpp"
#include "encode/driver/convert.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/output/publication.hpp"
#include "format/json_parse.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

ConvertOptions options_in(const fs::path& folder) {
    ConvertOptions options;
    options.bundle_ids = std::vector<std::string>{"tmp2m", "prmsl", "wind10m"};
    options.expected_hours = 3;
    options.extract_workers = 2;
    options.compress_workers = 2;
    options.zstd_level = 3;
    options.container = true;
    options.series_bundle_ids = {"tmp2m"};
    options.manifest_path = folder / "manifest.json";
    options.latest_path = folder / "latest.json";
    options.run_id = "2024050100";
    return options;
}

// Converts the same inputs twice, once whole with convert_bin and once as two staged parts that
// are merged and published, then requires the same report JSON and the same files, byte for byte.
TEST(BuildParts, PartsStagedApartPublishWhatOneProcessWrites) {
    testing::ScratchDirectory out("kiv-build-parts");
    const fs::path folder = out / "run";
    const ConvertOptions options = options_in(folder);
    const std::vector<fs::path> inputs = {testing::fixture_dir() / "convert" / "clean"};

    const auto whole = convert_bin(inputs, folder, options);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    // The snapshot covers the whole scratch directory, so the manifest and latest files written
    // into the run folder are compared too.
    const auto one_process = testing::read_tree(out.path());
    // The second build starts from an absent run folder, and the tree sizes must match at the end,
    // so anything the staging leaves behind after publishing would make the comparison fail.
    fs::remove_all(folder);

    // The parts in another order than the report's, the anchor's bundle last.
    const BuildPlan plan = plan_build(inputs, folder, options).value();
    fs::create_directories(folder);
    Staging staging = Staging::create(folder).value();
    BuildReport report;
    for (const std::vector<std::string>& bundles :
         {std::vector<std::string>{"wind10m"}, std::vector<std::string>{"prmsl", "tmp2m"}}) {
        BuildPlan part = plan;
        part.part = bundles;
        // Each part gets a fresh folder from the staging; adopt must succeed before publish_build
        // can gather that folder's bundles.
        const fs::path staged = staging.part_folder().value();
        auto made = stage_build(part, staged);
        ASSERT_TRUE(made.has_value()) << made.error().message();
        ASSERT_TRUE(staging.adopt(staged).has_value());
        // As a part made in another process hands its report back: as text.
        const auto text = json::parse(json::to_compact_json(part_json(*made)));
        ASSERT_TRUE(text.has_value());
        auto received = part_from_json(*text);
        ASSERT_TRUE(received.has_value()) << received.error().message();
        ASSERT_TRUE(merge_report(report, std::move(*received)).has_value());
    }
    const auto published = publish_build(plan, report, staging);
    ASSERT_TRUE(published.has_value()) << published.error().message();

    // The merged report must render exactly as the single-process report does, even though the
    // parts were merged in another order.
    EXPECT_EQ(json::to_pretty_json(report_json(plan, report)), json::to_pretty_json(*whole));
    const auto in_parts = testing::read_tree(out.path());
    ASSERT_EQ(in_parts.size(), one_process.size());
    // read_tree yields path and content pairs, compared index by index, so both trees must list
    // their files in the same order; the streamed path names any file whose bytes differ.
    for (std::size_t i = 0; i < in_parts.size(); ++i) {
        EXPECT_EQ(in_parts[i].first, one_process[i].first);
        EXPECT_TRUE(in_parts[i].second == one_process[i].second) << in_parts[i].first;
    }
}

// Checks the three refusals of a part: an unselected bundle, a bundle merged twice and a
// serialised part with a missing field.
TEST(BuildParts, APartMakesOnlySelectedBundlesAndEachBundleOnce) {
    testing::ScratchDirectory out("kiv-build-parts-refused");
    const fs::path folder = out / "run";
    const std::vector<fs::path> inputs = {testing::fixture_dir() / "convert" / "clean"};
    BuildPlan plan = plan_build(inputs, folder, options_in(folder)).value();
    fs::create_directories(out / "staged");

    // gust is not among the bundle ids in options_in, so stage_build refuses it.
    plan.part = std::vector<std::string>{"gust"};
    const auto unselected = stage_build(plan, out / "staged");
    ASSERT_FALSE(unselected.has_value());
    EXPECT_EQ(unselected.error().message(), "the gust bundle is not selected in this build");

    plan.part = std::vector<std::string>{"prmsl"};
    auto made = stage_build(plan, out / "staged");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    BuildReport report;
    ASSERT_TRUE(merge_report(report, *made).has_value());
    // The second merge carries the same prmsl bundle, and merge_report refuses it.
    const auto twice = merge_report(report, std::move(*made));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "the prmsl bundle was made by two parts of a build");

    // The merged report is serialised and its prmsl accuracy loses the clamped field;
    // part_from_json names the missing key in its error.
    json::Value damaged = part_json(report);
    damaged["accuracy"]["prmsl"].erase("clamped");
    const auto refused = part_from_json(damaged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "not a build report part: clamped");
}

}  // namespace
}  // namespace kiv
